#pragma once

// What the file system says of a path, without opening it, and the first
// bytes of a file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "mv_base/result.hpp"

namespace mv_platform {

enum class FileKind { Regular, Folder, Other };

struct FileStatus {
    FileKind kind = FileKind::Other;
    uint32_t mode = 0;          // the permission bits (07777)
    uint64_t size = 0;
    int64_t modified_ns = 0;    // last change of the contents, ns since the epoch
};

// The status of the file at `path` (a symbolic link is followed). Nothing
// when nothing is there (ENOENT); anything else that keeps the path from
// being reached (no permission, a symlink loop, a file where a folder
// should be, a NUL byte in the path) is an error with the system's code.
mv_base::Result<std::optional<FileStatus>> file_status(const std::filesystem::path& path);

// Whether `path` names something that can be reached.
bool path_exists(const std::filesystem::path& path);

// Up to `count` bytes from the start of a regular file, opened without
// blocking, so a FIFO or a device at the path never holds the caller; such
// a file is refused (EINVAL). Fewer bytes when the file is shorter.
mv_base::Result<std::string> read_file_start(const std::filesystem::path& path, size_t count);

}  // namespace mv_platform
