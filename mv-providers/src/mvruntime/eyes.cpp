/*
 * Turns raw eye values from the headset into smoothed gaze, openness and widening. EyeParams
 * unpacks the values, and EyeProcessor::step then runs each eye through range calibration, blink
 * detection, gaze holding and filtering, in that order. Each eye keeps its own calibration, blink
 * and filter state between calls, so steps must arrive in time order. eye_stream_status separately
 * judges from timestamps whether the stream is healthy.
 */
#include "mv_providers/mvruntime/eyes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mv_providers::mvruntime {

using mv_core::EyeSample;
using mv_core::EyeState;
using mv_core::ModuleStatus;

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kDegreesPerRadian = 57.29578f;
constexpr float kRawClosed = 0.01f;
constexpr uint64_t kBlinkHoldUs = 60'000;
constexpr uint64_t kLostAfterUs = 500'000;

// Clamped to lo..hi, and 0 for a value that is not a number, so that no
// overflowing intermediate reaches fusion.
float clamp_or_zero(float v, float lo, float hi) {
    if (std::isnan(v)) return 0.0f;
    return std::clamp(v, lo, hi);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    const uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

// Gives 0 when the clock appears to run backwards, where plain unsigned subtraction would give a
// huge age and trigger timeouts.
uint64_t elapsed(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

bool usable(const Vec3& v) {
    for (float c : v)
        if (!std::isfinite(c)) return false;
    return v[0] != 0.0f || v[1] != 0.0f || v[2] != 0.0f;
}

// Converts a direction to -1..1 per axis, with -z as straight ahead. For (1, 0, -1) the horizontal
// angle is 45 degrees, so a fov of 90 gives x = 0.5. A zero or non-finite vector gives an invalid
// gaze; a fov that is not positive gives a valid, centred one.
Gaze gaze_of(const Vec3& v, float fov) {
    if (!usable(v)) return {};
    if (!(fov > 0.0f)) return {true, 0.0f, 0.0f};
    const float x = std::atan2(v[0], -v[2]) * kDegreesPerRadian / fov;
    const float y = std::atan2(v[1], -v[2]) * kDegreesPerRadian / fov;
    return {true, clamp_or_zero(x, -1.0f, 1.0f), clamp_or_zero(y, -1.0f, 1.0f)};
}

Vec3 vec3(std::span<const float> values, size_t first) { return {values[first], values[first + 1], values[first + 2]}; }

}  // namespace

// Too few values give the defaults instead of a partial read; kValueCount must therefore cover
// index 19, the highest one used.
EyeParams EyeParams::from_values(std::span<const float> values) {
    EyeParams p;
    if (values.size() < kValueCount) return p;
    p.tracked = values[0] >= 0.5f;
    p.fused_left = vec3(values, 2);
    p.fused_right = vec3(values, 5);
    p.raw_left = vec3(values, 8);
    p.raw_right = vec3(values, 11);
    p.openness_left = values[17];
    p.openness_right = values[18];
    const float mode = values[19];
    // NaN is handled first because converting it to an integer is undefined. Other values are
    // rounded and clamped, so 0.4 becomes 0 and 7 becomes 1.
    p.gaze_mode = std::isnan(mode) ? 0 : static_cast<int8_t>(std::clamp(std::round(mode), -1.0f, 1.0f));
    return p;
}

// Mode 0 uses the left fused vector for both eyes and mode 1 the right one. Only in the remaining
// mode, -1, do the eyes differ, and only there does raw_gaze have an effect.
GazePair gaze_from_params(const EyeParams& params, const EyeSettings& settings) {
    const Vec3* left = &params.fused_left;
    const Vec3* right = &params.fused_right;
    if (params.gaze_mode == 0) {
        right = &params.fused_left;
    } else if (params.gaze_mode == 1) {
        left = &params.fused_right;
    } else if (settings.raw_gaze) {
        left = &params.raw_left;
        right = &params.raw_right;
    }
    return {gaze_of(*left, settings.gaze_fov_deg), gaze_of(*right, settings.gaze_fov_deg)};
}

// Low-pass filter whose cutoff rises with the speed of the signal, so slow jitter is smoothed
// strongly while quick moves pass with little lag. The first value after a start passes unchanged
// and fixes the parameters used while the filter runs. A dt that is not positive passes the value
// through and clears the speed estimate.
float OneEuroFilter::filter(float value, float dt, const Params& params) {
    if (!m_running) {
        m_params = params;
        m_prev = value;
        m_dprev = 0.0f;
        m_running = true;
        return value;
    }
    if (dt > 0.0f) {
        const float rd = kTwoPi * m_params.d_cutoff * dt;
        const float ad = rd / (1.0f + rd);
        const float dv = (value - m_prev) / dt;
        m_dprev = ad * dv + (1.0f - ad) * m_dprev;
        const float fc = m_params.min_cutoff + m_params.beta * std::fabs(m_dprev);
        const float r = kTwoPi * fc * dt;
        const float a = r / (1.0f + r);
        m_prev = a * value + (1.0f - a) * m_prev;
        return m_prev;
    }
    m_prev = value;
    m_dprev = 0.0f;
    return value;
}

// From smoothing 0 to 1 the first value falls from 3.0 to 0.8 and the second from 0.5 to 0.1;
// anything above 1 counts as 1.
OneEuroFilter::Params gaze_filter_params(float smoothing) {
    const float p = std::min(smoothing, 1.0f);
    return {3.0f * std::pow(0.26666668f, p), 0.5f - 0.4f * p, 1.0f};
}

EyelidRange::EyelidRange() {
    m_samples.reserve(kMaxSamples);
    m_sorted.reserve(kMaxSamples);
}

std::vector<float> EyelidRange::dips() const {
    std::vector<float> out;
    // Until the ring is full, the oldest entry is at index 0; after that it is the slot to be
    // overwritten next.
    const size_t oldest = m_dip_count < kMaxDips ? 0 : m_dip_next;
    for (size_t i = 0; i < m_dip_count; ++i) out.push_back(m_dips[(oldest + i) % kMaxDips]);
    return out;
}

// Learns the open level and how far partial blinks close. Before calibration it only collects
// samples above 0.15. Afterwards it tracks dips relative to the open level: with ratios 1.0, 0.5,
// 0.4, 0.4, 0.9 the dip is recorded as 0.5, the smallest three-value maximum. A dip lasting just
// two datagrams stays at 0.6 and is dropped.
void EyelidRange::update(float raw) {
    if (!std::isfinite(raw)) return;
    if (raw <= kRawClosed) {
        // The eye service saw the eye shut: this dip says nothing about how
        // far a partial blink closes.
        if (m_dip_state == DipState::Open) m_dip_min = 0.6f;
        m_dip_state = DipState::Shut;
        return;
    }
    if (!m_calibrated) {
        if (raw > 0.15f) take_sample(raw);
        return;
    }
    const float r = raw / m_open_level;
    m_recent = {m_recent[1], m_recent[2], r};
    if (m_dip_state == DipState::Open && r < 0.6f) {
        m_dip_min = 0.6f;
        m_dip_state = DipState::Dipping;
    }
    if (m_dip_state != DipState::Open) {
        // The largest of the last three: a dip counts only as deep as it
        // stayed for three datagrams.
        const float largest = std::max({m_recent[0], m_recent[1], m_recent[2]});
        if (!std::isnan(largest)) m_dip_min = std::min(m_dip_min, largest);
        if (r > 0.8f) {
            const bool was_dipping = m_dip_state == DipState::Dipping;
            m_dip_state = DipState::Open;
            if (was_dipping && m_dip_min < 0.6f) {
                m_dips[m_dip_next] = m_dip_min;
                m_dip_next = (m_dip_next + 1) % kMaxDips;
                m_dip_count = std::min(m_dip_count + 1, kMaxDips);
                std::array<float, kMaxDips> sorted = m_dips;
                std::sort(sorted.begin(), sorted.begin() + ptrdiff_t(m_dip_count));
                // The median keeps one odd blink from moving the floor: dips of 0.2, 0.3 and 0.5
                // give 0.3. The cap of 0.8 keeps the divisor 1 - m_floor at 0.2 or more.
                m_floor = clamp_or_zero(sorted[m_dip_count / 2], 0.0f, 0.8f);
            }
        }
    }
    const float n = clamp_or_zero((r - m_floor) / (1.0f - m_floor), 0.0f, 1.0f);
    // A lid less than half open is not sampled, so squinting does not drag the open level down.
    // With a floor of 0.3, a ratio of 0.6 gives about 0.43 and is skipped.
    if (n < 0.5f) return;
    take_sample(raw);
}

void EyelidRange::take_sample(float raw) {
    // Keeps every second accepted value, so the ring spans twice the time.
    if (++m_sample_skip < 2) return;
    m_sample_skip = 0;
    if (m_samples.size() < kMaxSamples) {
        m_samples.push_back(raw);
    } else {
        m_samples[m_next] = raw;
        m_next = (m_next + 1) % kMaxSamples;
    }
    ++m_since_recompute;
    // The first calibration needs 45 kept samples, so kMaxSamples must not be smaller; later ones
    // follow after every 23.
    if ((m_calibrated && m_since_recompute >= 23) || (!m_calibrated && m_samples.size() >= 45)) recompute();
}

void EyelidRange::recompute() {
    m_since_recompute = 0;
    // Samples are finite (non-finite values never get here), so `<` is a
    // total order over them.
    m_sorted.assign(m_samples.begin(), m_samples.end());
    std::sort(m_sorted.begin(), m_sorted.end());
    // Needs at least one sample, which take_sample ensures. With 45 samples k is 44, so the
    // fractions 0.4, 0.9 and 0.995 pick indexes 18, 40 and 44. The minimums below keep the
    // divisions by open level and by the wide range away from zero.
    const float k = static_cast<float>(m_sorted.size() - 1);
    auto at = [&](float fraction) { return m_sorted[static_cast<size_t>(std::round(fraction * k))]; };
    m_open_level = std::max(at(0.4f), 0.05f);
    m_wide_lo = std::max(at(0.9f) / m_open_level, 1.02f);
    m_wide_hi = std::max(at(0.995f) / m_open_level, m_wide_lo + 0.05f);
    m_calibrated = true;
}

EyeSample EyeProcessor::step(const EyeParams& params, const EyeSettings& settings, uint64_t now_us) {
    float dt = 0.0f;
    if (m_last_step_us) {
        const double seconds = static_cast<double>(elapsed(now_us, *m_last_step_us)) * 1e-6;
        // The first step has dt 0. Later ones are clamped, so a repeated timestamp or a long gap
        // cannot upset the filters.
        dt = std::clamp(static_cast<float>(seconds), 0.002f, 0.1f);
    }
    m_last_step_us = now_us;

    bool lost = false;
    if (params.tracked) {
        m_untracked_since_us.reset();
    } else if (m_untracked_since_us) {
        lost = elapsed(now_us, *m_untracked_since_us) >= kLostAfterUs;
    } else {
        m_untracked_since_us = now_us;
    }

    const bool smoothing = settings.smoothing > 0.0f && std::isfinite(settings.smoothing);
    const OneEuroFilter::Params gaze_filter = gaze_filter_params(smoothing ? settings.smoothing : 0.0f);
    constexpr OneEuroFilter::Params kOpennessFilter{1.0f, 5.0f, 3.0f};

    const GazePair gaze = gaze_from_params(params, settings);
    EyeSample sample;

    auto one_eye = [&](EyeChannel& eye, float openness, const Gaze& fresh, EyeState& out, size_t wide_index) {
        const float raw = std::isfinite(openness) ? openness : 0.0f;
        const bool raw_closed = raw <= kRawClosed;
        // Untracked values must not shape the calibration.
        if (settings.auto_range && params.tracked) eye.range.update(raw);
        float m = raw;
        // With an open level of 0.8 and a floor of 0.2, raw 0.48 gives (0.6 - 0.2) / 0.8 = 0.5.
        if (settings.auto_range && eye.range.calibrated())
            m = (raw / eye.range.open_level() - eye.range.floor()) / (1.0f - eye.range.floor());
        const float h = clamp_or_zero(m, 0.0f, 1.0f);
        const float threshold = settings.blink_threshold;
        // The release point lies 0.1 higher than the start, so a value hovering at the threshold
        // does not flicker. With 0.2, a blink starts below 0.2 and persists until 0.3 is reached.
        const bool below = threshold > 0.0f && (eye.blink_active ? h < threshold + 0.1f : h < threshold);

        bool blinks;
        float value;
        if (raw_closed || below) {
            eye.blink_active = true;
            // Each closed datagram renews the hold, so the eye stays shut for 60 ms after the last
            // one.
            eye.blink_until_us = saturating_add(now_us, kBlinkHoldUs);
            blinks = true;
            value = 0.0f;
        } else if (eye.blink_active && now_us < eye.blink_until_us) {
            blinks = true;
            value = 0.0f;
        } else {
            eye.blink_active = false;
            blinks = false;
            value = h;
        }

        float filtered = value;
        if (smoothing) {
            // The filter is fed 0 during a blink, so the lid reopens gradually from shut.
            filtered = eye.openness_filter.filter(value, dt, kOpennessFilter);
        } else {
            eye.openness_filter.reset();
        }
        const float open = blinks ? 0.0f : clamp_or_zero(filtered, 0.0f, 1.0f);

        // A blink, lost tracking or an invalid vector keeps the last good gaze; only after 500 ms
        // untracked does it return to centre.
        if (lost) {
            eye.held = {true, 0.0f, 0.0f};
        } else if (!blinks && params.tracked && fresh.valid) {
            eye.held = fresh;
        }
        float gx = eye.held.valid ? eye.held.x : 0.0f;
        float gy = eye.held.valid ? eye.held.y : 0.0f;
        if (smoothing) {
            gx = clamp_or_zero(eye.gaze_x_filter.filter(gx, dt, gaze_filter), -1.0f, 1.0f);
            gy = clamp_or_zero(eye.gaze_y_filter.filter(gy, dt, gaze_filter), -1.0f, 1.0f);
        } else {
            eye.gaze_x_filter.reset();
            eye.gaze_y_filter.reset();
        }
        out = {gx, gy, open, 0.5f};

        if (settings.auto_range && settings.widen && !blinks) {
            float wide = 0.0f;
            // With an open level of 0.8 and a wide range of 1.1 to 1.3, raw 0.96 is a ratio of 1.2
            // and gives 0.5.
            if (eye.range.calibrated())
                wide = clamp_or_zero((raw / eye.range.open_level() - eye.range.wide_lo()) /
                                         (eye.range.wide_hi() - eye.range.wide_lo()),
                                     0.0f, 1.0f);
            sample.expressions[wide_index] = wide;
        }
    };
    one_eye(m_left, params.openness_left, gaze.left, sample.left, mv_core::Expression::EyeWideLeft.index());
    one_eye(m_right, params.openness_right, gaze.right, sample.right, mv_core::Expression::EyeWideRight.index());
    return sample;
}

// No result means it is too early to judge: no eye data yet, but the timeout has not passed.
// Missing data is checked before tracking, so a stale tracked flag cannot report active.
std::optional<ModuleStatus> eye_stream_status(uint64_t stream_start_us, uint64_t last_eye_us, uint64_t last_tracked_us,
                                              bool eye_tracked, uint64_t now_us, std::chrono::nanoseconds timeout) {
    const auto ns = timeout.count() > 0 ? static_cast<uint64_t>(timeout.count()) : 0;
    const uint64_t timeout_us = ns / 1'000'000'000 * 1'000'000 + ns % 1'000'000'000 / 1000;
    if (last_eye_us == 0) {
        if (elapsed(now_us, stream_start_us) < timeout_us) return std::nullopt;
        return ModuleStatus::degraded(kNoEyeData);
    }
    if (elapsed(now_us, last_eye_us) >= timeout_us) return ModuleStatus::degraded(kNoEyeData);
    if (eye_tracked) return ModuleStatus::active();
    // Untracked eyes still count as active for just under 500 ms, counted from the stream start or
    // the last tracked moment, whichever is later.
    if (elapsed(now_us, std::max(stream_start_us, last_tracked_us)) <= 499'999) return ModuleStatus::active();
    return ModuleStatus::degraded(kEyesNotTracked);
}

}  // namespace mv_providers::mvruntime
