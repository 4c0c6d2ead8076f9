#pragma once

// The Steam Frame's eye values (eye `Params`, schema 2) turned into eye
// samples: gaze angles from the eye service's direction vectors, eyelid
// openness re-ranged per eye by what it learns of the eye's open and closed
// levels, blinks held for 60 ms, optional One Euro smoothing and Eye Wide.
// All arithmetic is in 32-bit floats in a fixed order (and this file is built
// without fused multiply-add), so a given input gives the same bits on every
// build. Never reads a clock: the caller passes the time in.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mv_core/tracking.hpp"

namespace mv_providers::mvruntime {

// What the provider's settings say about eye processing; fixed for a run.
struct EyeSettings {
    float gaze_fov_deg = 45.0f;    // degrees that map to ±1; 0, negative or NaN gives gaze 0
    float smoothing = 0.5f;        // 0..1; 0 switches smoothing off
    float blink_threshold = 0.15f; // 0..0.5; 0 switches the threshold off
    bool raw_gaze = false;         // each eye's own vector, before stereo fusion
    bool auto_range = true;
    bool widen = false;            // Eye Wide; needs auto_range
    bool operator==(const EyeSettings&) const = default;
};

using Vec3 = std::array<float, 3>;

// Values 0 to 19 of an eye `Params` datagram.
struct EyeParams {
    bool tracked = false;
    Vec3 fused_left{};
    Vec3 fused_right{};
    Vec3 raw_left{};
    Vec3 raw_right{};
    float openness_left = 0.0f;
    float openness_right = 0.0f;
    int8_t gaze_mode = 0;  // -1, 0 or 1

    // The datagram needs at least 20 values; further ones are ignored.
    static constexpr size_t kValueCount = 20;
    static EyeParams from_values(std::span<const float> values);
};

struct Gaze {
    bool valid = false;
    float x = 0.0f;
    float y = 0.0f;
    bool operator==(const Gaze&) const = default;
};

struct GazePair {
    Gaze left;
    Gaze right;
};

GazePair gaze_from_params(const EyeParams& params, const EyeSettings& settings);

class OneEuroFilter {
public:
    struct Params {
        float min_cutoff = 1.0f;
        float beta = 0.0f;
        float d_cutoff = 1.0f;
    };
    // In reset the next value re-initialises the filter with `params`;
    // while running the parameters it was first given stay.
    float filter(float value, float dt, const Params& params);
    void reset() { m_running = false; }
    bool running() const { return m_running; }

private:
    Params m_params;
    float m_prev = 0.0f;
    float m_dprev = 0.0f;
    bool m_running = false;
};

// The gaze filters' parameters for a smoothing strength above 0: smoothing
// 0.5 gives min_cutoff 1.5491934 and beta 0.3, smoothing 1 gives 0.8 and 0.1.
OneEuroFilter::Params gaze_filter_params(float smoothing);

// One eye's learnt open level, Eye Wide bounds and closed level.
class EyelidRange {
public:
    enum class DipState : uint8_t { Dipping = 0, Shut = 1, Open = 2 };
    static constexpr size_t kMaxSamples = 1350;
    static constexpr size_t kMaxDips = 9;

    EyelidRange();
    // Feeds one raw openness value, taken only while the eye is tracked.
    void update(float raw);

    bool calibrated() const { return m_calibrated; }
    float open_level() const { return m_open_level; }
    float wide_lo() const { return m_wide_lo; }
    float wide_hi() const { return m_wide_hi; }
    float floor() const { return m_floor; }
    DipState dip_state() const { return m_dip_state; }
    size_t sample_count() const { return m_samples.size(); }
    // Oldest first.
    std::vector<float> dips() const;

private:
    void take_sample(float raw);
    void recompute();

    // A ring: once full, `m_next` is the oldest entry and is overwritten.
    std::vector<float> m_samples;
    size_t m_next = 0;
    std::vector<float> m_sorted;  // scratch for the percentiles
    std::array<float, kMaxDips> m_dips{};
    size_t m_dip_count = 0;
    size_t m_dip_next = 0;
    bool m_calibrated = false;
    float m_open_level = 1.0f;
    float m_dip_min = 0.0f;
    DipState m_dip_state = DipState::Open;
    float m_wide_lo = 1.1f;
    float m_wide_hi = 1.2f;
    uint32_t m_sample_skip = 0;
    uint32_t m_since_recompute = 0;
    float m_floor = 0.3f;
    std::array<float, 3> m_recent{1.0f, 1.0f, 1.0f};  // oldest first
};

struct EyeChannel {
    bool blink_active = false;
    uint64_t blink_until_us = 0;
    EyelidRange range;
    OneEuroFilter gaze_x_filter;
    OneEuroFilter gaze_y_filter;
    OneEuroFilter openness_filter;
    Gaze held;  // the gaze shown while blinking, untracked or without a usable vector
};

// One per session; one step per eye datagram.
class EyeProcessor {
public:
    mv_core::EyeSample step(const EyeParams& params, const EyeSettings& settings, uint64_t now_us);

    const EyeChannel& left() const { return m_left; }
    const EyeChannel& right() const { return m_right; }

private:
    EyeChannel m_left;
    EyeChannel m_right;
    std::optional<uint64_t> m_last_step_us;
    std::optional<uint64_t> m_untracked_since_us;
};

inline constexpr const char* kNoEyeData = "no eye data from the headset (is SteamVR's eye service running?)";
inline constexpr const char* kEyesNotTracked = "eyes not tracked";

// The eye stream's health from the receive thread's figures; none while
// streaming has only just begun (the caller then reports Starting).
std::optional<mv_core::ModuleStatus> eye_stream_status(uint64_t stream_start_us, uint64_t last_eye_us,
                                                       uint64_t last_tracked_us, bool eye_tracked, uint64_t now_us,
                                                       std::chrono::nanoseconds timeout);

}  // namespace mv_providers::mvruntime
