#pragma once

// Writing a whole file so that it is never seen half-written: the one road
// by which the program replaces a file of its own (the configuration, the
// pairing store, the view settings, a converted model).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mv_base/result.hpp"

namespace mv_base {

struct ReplaceOptions {
    // The written file's permission bits, whatever the old file had (a file
    // holding secrets is always private).
    std::optional<uint32_t> mode;
    // Without `mode`: the bits of the file being replaced are kept; a new
    // file gets these, less the umask when they are the default 0666.
    uint32_t new_file_mode = 0666;
    // Copy the file being replaced first to its name with this extension
    // ("toml.bak"), with the same bits. A missing file is an error then.
    std::optional<std::string> backup_extension;
    // Write through its name with this extension ("toml.tmp"); such a
    // temporary stays on disk when the final rename fails. Without one a
    // fresh hidden name is used and removed on every failure.
    std::optional<std::string> temporary_extension;
    // Create the missing folders above the file with these bits.
    std::optional<uint32_t> create_folders_mode;
};

// The file that replacing `path` writes: `path` itself, or the end of its
// chain of symlinks, so that a link stays a link and the sibling copies lie
// beside the real file. A dangling link gives the path it points at.
Result<std::filesystem::path> replace_target(const std::filesystem::path& path);

// `path` (its target) with its extension replaced by `extension`, as the
// backup and temporary names are made: "a.toml" and "a" give "a.toml.bak".
std::filesystem::path sibling_with_extension(const std::filesystem::path& path, std::string_view extension);

// Writes `bytes` to a temporary beside the target of `path`, flushes it to
// the disk, renames it over the target and flushes the folder: readers see
// the old file or the new one, never a torn one, and a failed write (a full
// disk) leaves the old file as it was. Whatever lies at the temporary or
// backup name (a stale copy, a planted symlink) is removed, never written
// through. Errors name the step and the file: "creating {folder}",
// "backing up to {backup}", "writing {temporary or path}", "replacing
// {path}".
Result<void> write_file_replacing(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                  const ReplaceOptions& options = {});
Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view text,
                                  const ReplaceOptions& options = {});

}  // namespace mv_base
