#pragma once

// Writing a whole file so that it is never seen half-written.

#include <cstdint>
#include <filesystem>
#include <span>

#include "mv_base/result.hpp"

namespace mv_base {

// Writes `bytes` to a new temporary file beside `path`, flushes it to the disk
// and renames it over `path`: readers see the old file or the new one, never a
// torn one, and a write that fails (a full disk) leaves the old file as it
// was. The temporary is removed on every failure. An existing regular file's
// permission bits are kept; a new file gets 0666 less the umask. The folder
// must exist. Errors carry no context naming the file.
Result<void> write_file_replacing(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace mv_base
