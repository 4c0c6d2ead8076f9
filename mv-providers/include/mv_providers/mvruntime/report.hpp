#pragma once

// What a streaming headset session shows: once a second the link report (a
// Ping for the clock, the loss and rates of the last interval as metrics for
// the window, a `stats` message for the headset), and in every pass the eye
// and face statuses worked out from what the headset offers, configured and
// last sent.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mv_core/module.hpp"
#include "mv_core/tracking.hpp"
#include "mv_link/messages.hpp"
#include "mv_link/records.hpp"
#include "mv_providers/mvruntime/stream.hpp"

namespace mv_providers::mvruntime {

inline constexpr std::string_view kEyesRefused = "the headset refused the eyes stream";
inline constexpr std::string_view kNoEyeTracking =
    "the headset offers no eye tracking (is SteamVR's eye service running?)";
inline constexpr std::string_view kNoFaceTracker = "no face tracker on the headset (tracker: no device)";
inline constexpr std::string_view kNoFaceData = "no face data from the headset";
inline constexpr std::string_view kNoFrames = "no frames from the headset";
inline constexpr std::string_view kFaceRefused = "the headset refused the face stream";
inline constexpr std::string_view kSetLipModel = "set a lip model (lip.model) for the headset's camera frames";
inline constexpr std::string_view kNoFaceStream =
    "the headset offers no face stream (is the VIVE Facial Tracker plugged in?)";

// The figures of one report interval, taken from `LinkStats` in one locked
// step that also starts the next interval.
struct IntervalFigures {
    uint32_t loss_permille = 0;
    std::optional<float> rtt_ms;
    std::optional<float> latency_ms;
    uint64_t bytes = 0;
    uint64_t frames_decoded = 0;
    uint64_t eye_params = 0;
    uint64_t face_params = 0;
    uint64_t frames_completed = 0;
    uint64_t frames_dropped = 0;  // dropped and late
};

// Lost datagrams in per mille of those expected from `base` to `highest`,
// rounded to nearest and capped at 1000. The sequence numbers are the
// headset's, so the product is formed in 128 bits.
uint32_t loss_permille(uint64_t base, uint64_t highest, uint64_t received);

// Reads and resets the interval counters; the caller holds the stats lock.
IntervalFigures take_interval(LinkStats& stats);

struct LinkReport {
    std::vector<mv_core::Metric> metrics;
    mv_link::to_headset::Stats stats;
};

// Metrics and the headset's `stats` for an interval of `dt_s` seconds (at
// least 0.001). `face` and `eyes`: the configured streams hold an entry of
// that name, refused or not.
LinkReport build_link_report(const IntervalFigures& figures, float dt_s, bool face, bool eyes);

// One `Metrics` event; dropped without a word when the relay has gone.
void send_link_metrics(const mv_core::ProviderContext& context, std::vector<mv_core::Metric> metrics);

// What the statuses look at besides the stats.
struct StreamView {
    const std::vector<mv_link::ConfiguredStream>& configured;
    const std::vector<std::string>& offered;
    bool tracker_missing = false;
    uint64_t stream_start_us = 0;
    bool has_lip_engine = false;
    bool source_params = false;
    std::chrono::nanoseconds timeout{};
};

// The times the statuses read from `LinkStats`.
struct StreamTimes {
    uint64_t last_eye_us = 0;
    uint64_t last_tracked_us = 0;
    bool eye_tracked = false;
    uint64_t last_frame_us = 0;
    uint64_t last_face_us = 0;
};

// The eye status the streams call for.
mv_core::ModuleStatus eye_status(const StreamView& view, const StreamTimes& times, uint64_t now_us);
// The face status the streams call for; none when the camera-frame rule
// keeps what was reported before (`last_lip` is that).
std::optional<mv_core::ModuleStatus> face_status(const StreamView& view, const StreamTimes& times, uint64_t now_us,
                                                 const std::optional<mv_core::ModuleStatus>& last_lip);

bool has_stream(const std::vector<mv_link::ConfiguredStream>& streams, std::string_view name);

}  // namespace mv_providers::mvruntime
