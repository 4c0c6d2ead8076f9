#pragma once

// An avatar's declared OSC inputs, from VRChat's avatar OSC JSON file (or,
// filled by the OSCQuery reader, from the network).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mv_base/result.hpp"

namespace mv_consumers {

enum class ParamType : uint8_t { Float = 0, Int = 1, Bool = 2 };

struct AvatarConfig {
    // Parameter name (the input address after "/avatar/parameters/") to its
    // declared type, in byte-wise name order.
    std::map<std::string, ParamType> parameters;
    std::optional<std::string> id;
    std::optional<std::string> name;
    // The avatar is driven by VRChat's native full face tracking.
    bool full_face_tracking = false;

    bool operator==(const AvatarConfig&) const = default;
};

// Files larger than this are refused: a real avatar file is a few hundred
// kilobytes at most, and the parsed tree takes many times the file's size.
inline constexpr uint64_t kAvatarConfigMaxBytes = 4 * 1024 * 1024;

// Reads and parses the file at `path` (UTF-8 or UTF-16, with or without a
// byte-order mark). Refuses anything that is not a regular file, so a FIFO or
// device named by the setting cannot block the caller.
mv_base::Result<AvatarConfig> read_avatar_config(const std::filesystem::path& path);

// Parses already decoded text; one leading U+FEFF is skipped.
mv_base::Result<AvatarConfig> parse_avatar_config(std::string_view text);

}  // namespace mv_consumers
