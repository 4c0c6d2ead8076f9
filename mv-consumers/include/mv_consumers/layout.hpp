#pragma once

// Which catalogue entries an avatar is sent, to which addresses and in which
// encoding. A layout is built once per avatar (or per default-layout key),
// never changed, and shared by reference between the sender and every frame.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mv_consumers/avatar_config.hpp"

namespace mv_consumers {

inline constexpr std::string_view kAvatarParameterPrefix = "/avatar/parameters/";

// One binary-encoded parameter: its bit addresses, ascending by bit number
// (at most one per bit), and the optional sign parameter "<Name>Negative".
struct BinaryTarget {
    std::vector<std::pair<uint32_t, std::string>> bits;
    std::optional<std::string> negative;
};

// One driven catalogue entry and every address it is sent to.
struct LayoutEntry {
    std::vector<std::string> float_targets;
    std::vector<std::string> bool_targets;
    std::vector<BinaryTarget> binary_targets;
    uint64_t index = 0;  // catalogue index
};

enum class TrackingFlagKind : uint8_t { EyeTrackingActive = 0, LipTrackingActive = 1, ExpressionTrackingActive = 2 };

struct TrackingFlag {
    TrackingFlagKind kind = TrackingFlagKind::EyeTrackingActive;
    std::string address;
};

struct LayoutSummary {
    std::vector<uint32_t> bit_counts;  // distinct, ascending, of targets with at least one bit
    std::optional<std::string> avatar_id;
    std::optional<std::string> avatar_name;
    uint64_t declared = 0;
    uint64_t driven = 0;  // distinct driven addresses
    uint64_t v2_count = 0;
    uint64_t v1_count = 0;
    uint64_t flag_count = 0;
    bool is_default = false;
    bool full_face = false;
    bool native_gaze = false;
    bool native_lids = false;
};

struct AvatarLayout {
    std::vector<LayoutEntry> entries;
    std::vector<TrackingFlag> flags;
    LayoutSummary summary;
    bool native_gaze = false;
    bool native_lids = false;
    // VRChat's native full face tracking: the face blob is sent, no parameters.
    bool native_face = false;
};

enum class SendModeKind : uint8_t { FloatOnly = 0, BinaryOnly = 1, FloatAndBinary = 2 };

// How a sender encodes the default parameters. `bits` means nothing for
// FloatOnly.
struct SendMode {
    SendModeKind kind = SendModeKind::FloatOnly;
    uint8_t bits = 0;

    static constexpr SendMode float_only() { return {SendModeKind::FloatOnly, 0}; }
    static constexpr SendMode binary_only(uint8_t bits) { return {SendModeKind::BinaryOnly, bits}; }
    static constexpr SendMode float_and_binary(uint8_t bits) { return {SendModeKind::FloatAndBinary, bits}; }

    // Equal as encodings: the bit count counts only when bits are sent.
    bool same_encoding(const SendMode& other) const {
        return kind == other.kind && (kind == SendModeKind::FloatOnly || bits == other.bits);
    }
};

// A sender's one-slot cache of its default layout, shared by every copy of
// the sender. The lock is held while a missing layout is built.
struct LayoutCache {
    struct Slot {
        std::string prefix;
        std::string binary_prefix;
        SendMode mode;
        std::shared_ptr<const AvatarLayout> layout;
    };
    std::mutex mutex;
    std::optional<Slot> slot;
};

// Matches the avatar's declared parameters against the catalogue. Linear in
// the length of each declared name.
AvatarLayout build_layout_from_avatar(const AvatarConfig& config);

// Every v2 Unified Expression plus 21 eye and tongue parameters under
// `prefix` (floats) and `binary_prefix` (bits, at most 16), with the three
// tracking flags under `prefix`.
AvatarLayout build_default_layout(std::string_view prefix, std::string_view binary_prefix, SendMode mode);

// The default layout for this key from the cache, built on a miss. Without a
// binary prefix the prefix serves for both.
std::shared_ptr<const AvatarLayout> default_layout_cached(LayoutCache& cache, std::string_view prefix,
                                                          std::optional<std::string_view> binary_prefix,
                                                          SendMode mode);

// The one-line summary logged when an avatar is loaded.
void describe_layout(const AvatarLayout& layout, std::string& out);
std::string describe_layout(const AvatarLayout& layout);

}  // namespace mv_consumers

template <>
struct fmt::formatter<mv_consumers::AvatarLayout> : fmt::formatter<std::string_view> {
    auto format(const mv_consumers::AvatarLayout& layout, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(mv_consumers::describe_layout(layout), ctx);
    }
};
