#include "mv_providers/varjo/gaze.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mv_base/error.hpp"

namespace mv_providers::varjo {

using mv_core::EyeSample;
using mv_core::ModuleStatus;

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// A runtime value as a 32-bit float. Beyond float's range it becomes an
// infinity (a plain conversion would be undefined), which is then refused
// like any other value that is not finite.
float narrow(double value) {
    if (std::isfinite(value) && std::fabs(value) > double(std::numeric_limits<float>::max()))
        return value > 0 ? kInfinity : -kInfinity;
    return static_cast<float>(value);
}

// A value that is not finite leaves the slot as it was for this sample, so a
// glitch in the runtime never reaches fusion.
void store(float& slot, float value) {
    if (std::isfinite(value)) slot = value;
}

struct Vec2 {
    float x;
    float y;
};

Vec2 direction(VarjoGazeRecord::Direction d) { return {narrow(d.x), narrow(d.y)}; }

void set_gaze(EyeTrack& eye, float x, float y) {
    store(eye.gaze_x, x);
    store(eye.gaze_y, y);
}

// A trackable eye is usable once its countdown has run out; an eye below
// the minimum starts the countdown again.
void check_usable(EyeTrack& eye, int64_t status, int64_t minimum, uint32_t cycles) {
    eye.usable = false;
    if (status >= minimum) {
        if (eye.countdown == 0) eye.usable = true;
        else --eye.countdown;
    } else {
        eye.countdown = cycles;
    }
}

void update_pupil(EyeTrack& eye, float diameter) {
    if (std::isfinite(diameter) && diameter > 0) store(eye.pupil, diameter * 0.1f);
}

// The other eye moves by as much as the usable one has moved since both were
// last usable.
void follow(EyeTrack& follower, const EyeTrack& leader, Vec2 leader_direction) {
    set_gaze(follower, leader_direction.x - leader.reference_x + follower.reference_x,
             leader_direction.y - leader.reference_y + follower.reference_y);
}

std::string_view status_name(int64_t status) {
    switch (status) {
    case 1: return "visible";
    case 2: return "compensated";
    case 3: return "tracked";
    default: return "invalid";
    }
}

}  // namespace

mv_base::Result<OpennessStrategy> parse_openness_strategy(std::string_view name) {
    if (name == "bool") return OpennessStrategy::Bool;
    if (name == "stepped") return OpennessStrategy::Stepped;
    if (name == "raw") return OpennessStrategy::Raw;
    if (name == "restricted_speed") return OpennessStrategy::RestrictedSpeed;
    if (name == "hybrid") return OpennessStrategy::Hybrid;
    return mv_base::Error::format("unknown openness strategy '{}' (bool, stepped, raw, restricted_speed, hybrid)",
                                  name);
}

void VarjoGazeMapper::update_eyelid(EyeTrack& eye, int64_t status, float measured) const {
    switch (m_settings.openness) {
    case OpennessStrategy::Bool:
        eye.openness = status > 1 ? 1.0f : 0.0f;
        return;
    case OpennessStrategy::Stepped:
        eye.openness = static_cast<float>(status) / 3.0f;
        return;
    case OpennessStrategy::Raw:
    case OpennessStrategy::RestrictedSpeed:
    case OpennessStrategy::Hybrid:
        break;
    }
    if (!std::isfinite(measured)) return;

    const float r = measured;
    const float s = m_settings.squeeze_threshold;
    const float w = m_settings.widen_threshold;
    float openness = 0, squint = 0, wide = 0;
    if (s > 0 && r <= s) {
        squint = 1 - r / s;
    } else if (w < 1 && r >= w) {
        openness = 1;
        wide = (r - w) / (1 - w);
    } else if (w > s) {
        openness = (r - s) / (w - s);
    }

    if (m_settings.openness == OpennessStrategy::RestrictedSpeed) {
        // A closing lid always passes; while the eye is not tracked an opening
        // lid rises by less than the limit per sample, or not at all.
        const bool tracked = status >= 2 && eye.countdown == 0;
        if (!tracked && !(openness < eye.openness + m_settings.max_open_speed)) return;
    } else if (m_settings.openness == OpennessStrategy::Hybrid) {
        const float cap = status == 0 ? 0.25f : status == 1 ? 0.5f : status == 2 ? 0.75f : 1.0f;
        if (openness > cap) {
            openness = cap;
            wide = 0;
        }
    }
    store(eye.openness, openness);
    store(eye.squint, squint);
    store(eye.wide, wide);
}

EyeSample VarjoGazeMapper::map_gaze(const VarjoGazeRecord& gaze, const VarjoMeasurementRecord& measurement) {
    const int64_t left_status = gaze.left_status();
    const int64_t right_status = gaze.right_status();
    const int64_t gaze_status = gaze.gaze_status();
    const int64_t minimum = m_settings.picky_tracking ? 3 : 2;

    check_usable(m_right, right_status, minimum, m_settings.stabilizing_cycles);
    check_usable(m_left, left_status, minimum, m_settings.stabilizing_cycles);
    m_combined_follow = false;

    const Vec2 left_dir = direction(gaze.left_direction());
    const Vec2 right_dir = direction(gaze.right_direction());
    const Vec2 combined = direction(gaze.combined_direction());

    if (m_left.usable && m_right.usable) {
        for (auto [eye, dir] : {std::pair{&m_left, left_dir}, std::pair{&m_right, right_dir}}) {
            set_gaze(*eye, dir.x, dir.y);
            store(eye->reference_x, dir.x);
            store(eye->reference_y, dir.y);
            if (gaze_status == 2) {
                store(eye->offset_x, dir.x - combined.x);
                store(eye->offset_y, dir.y - combined.y);
            }
        }
        update_pupil(m_right, measurement.right_pupil_diameter());
        update_pupil(m_left, measurement.left_pupil_diameter());
    } else if (m_left.usable) {
        set_gaze(m_left, left_dir.x, left_dir.y);
        if (m_settings.untracked_eye_follows) follow(m_right, m_left, left_dir);
        update_pupil(m_left, measurement.left_pupil_diameter());
    } else if (m_right.usable) {
        set_gaze(m_right, right_dir.x, right_dir.y);
        if (m_settings.untracked_eye_follows) follow(m_left, m_right, right_dir);
        update_pupil(m_right, measurement.right_pupil_diameter());
    } else if (left_status < minimum && right_status < minimum && m_settings.follow_combined_gaze &&
               gaze_status == 2) {
        // An eye still counting down is trackable and blocks this case.
        set_gaze(m_left, combined.x + m_left.offset_x, combined.y + m_left.offset_y);
        set_gaze(m_right, combined.x + m_right.offset_x, combined.y + m_right.offset_y);
        m_combined_follow = true;
    }

    update_eyelid(m_right, right_status, measurement.right_openness());
    update_eyelid(m_left, left_status, measurement.left_openness());

    const bool moved = m_left.usable || m_right.usable || m_combined_follow;
    if (moved && gaze_status != 0) m_unusable_run = 0;
    else if (m_unusable_run < std::numeric_limits<uint32_t>::max()) ++m_unusable_run;

    EyeSample sample;
    sample.left = {m_left.gaze_x, m_left.gaze_y, m_left.openness, m_left.pupil};
    sample.right = {m_right.gaze_x, m_right.gaze_y, m_right.openness, m_right.pupil};
    const float values[mv_core::kEyeExpressionEnd] = {
        m_right.squint, m_left.squint,  // EyeSquint
        m_right.wide,   m_left.wide,    // EyeWide
        m_right.squint, m_left.squint,  // BrowPinch
        m_right.squint, m_left.squint,  // BrowLowerer
        m_right.wide,   m_left.wide,    // BrowInnerUp
        m_right.wide,   m_left.wide,    // BrowOuterUp
    };
    for (size_t i = 0; i < mv_core::kEyeExpressionEnd; ++i) sample.expressions[i] = values[i];
    return sample;
}

ModuleStatus VarjoGazeMapper::gaze_status(const VarjoGazeRecord& gaze) const {
    // Half a second of samples at either rate.
    const uint32_t limit = m_settings.hz200 ? 100 : 50;
    if (m_unusable_run < limit) return ModuleStatus::active();
    if (gaze.gaze_status() == 0) return ModuleStatus::degraded("gaze status invalid (calibrate in Varjo Base?)");
    if (m_left.usable || m_right.usable || m_combined_follow) return ModuleStatus::active();
    return ModuleStatus::degraded(fmt::format("eyes not tracked (left {}, right {})", status_name(gaze.left_status()),
                                              status_name(gaze.right_status())));
}

}  // namespace mv_providers::varjo
