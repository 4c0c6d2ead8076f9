#pragma once

// Reads of the two watches a provider's helpers share: the newest camera
// frame for a lip-engine thread, and a copy of an instance's live settings.

#include <chrono>
#include <cstdint>
#include <utility>

#include "mv_core/image.hpp"
#include "mv_core/module.hpp"

namespace mv_core {

struct FrameWaitResult {
    enum class Kind : uint8_t {
        TimedOut = 0,  // no newer version before the deadline
        Empty = 1,     // a newer version that holds no frame
        Frame = 2,     // a newer version and a copy of its frame
    };
    Kind kind = Kind::TimedOut;
    uint64_t version = 0;  // for Empty and Frame
    GrayFrame frame;       // for Frame: its own pixels
};

// Waits until the watch's version is greater than `seen_version`, for at most
// `timeout` from the call (a deadline fixed once: wake-ups that bring nothing
// newer do not extend it). A version already newer returns at once, even with
// a zero timeout. Frames published in between are skipped.
FrameWaitResult wait_newer_frame(const GrayFrameWatch& watch, uint64_t seen_version,
                                 std::chrono::nanoseconds timeout);

// A copy of the settings table and the version it belongs to; never waits.
std::pair<mv_formats::TomlTable, uint64_t> snapshot_table(const SettingsWatch& watch);

}  // namespace mv_core
