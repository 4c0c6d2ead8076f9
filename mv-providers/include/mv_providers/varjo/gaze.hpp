#pragma once

// Turns each gaze sample of Varjo Base's runtime into one eye sample. The
// mapper keeps state across the samples of one provider run so that an eye
// that loses tracking does not jump: it must stay trackable for a few samples
// before its gaze is trusted again, and meanwhile it is held, moved with the
// other eye, or moved with the runtime's combined gaze.

#include <cstdint>
#include <string_view>

#include "mv_base/result.hpp"
#include "mv_core/tracking.hpp"
#include "mv_providers/varjo/ffi.hpp"

namespace mv_providers::varjo {

// How the runtime's eye openness becomes eyelid openness; the values are
// those of the settings names.
enum class OpennessStrategy : uint8_t { Bool = 0, Stepped = 1, Raw = 2, RestrictedSpeed = 3, Hybrid = 4 };

// "bool", "stepped", "raw", "restricted_speed" or "hybrid", compared exactly;
// anything else is refused with the accepted names.
mv_base::Result<OpennessStrategy> parse_openness_strategy(std::string_view name);

// What the mapping reads of a provider's settings.
struct GazeMapping {
    uint32_t stabilizing_cycles = 1;
    float squeeze_threshold = 0.15f;
    float widen_threshold = 0.9f;
    float max_open_speed = 0.1f;
    bool hz200 = false;
    bool picky_tracking = true;
    bool untracked_eye_follows = true;
    bool follow_combined_gaze = true;
    OpennessStrategy openness = OpennessStrategy::RestrictedSpeed;
};

// One eye's state between samples.
struct EyeTrack {
    float gaze_x = 0, gaze_y = 0;            // the gaze sent
    float reference_x = 0, reference_y = 0;  // its direction when both eyes were last usable
    float offset_x = 0, offset_y = 0;        // its direction minus the combined one, then
    float pupil = 0;
    float openness = 0;  // also the previous value for the speed limit
    float squint = 0, wide = 0;
    uint32_t countdown = 0;  // trackable samples still needed before it is usable
    bool usable = false;     // in the current sample
};

// Lives for one run of the provider and starts zeroed. Used on one thread.
// Values the runtime gives that are not finite never reach a sample: the
// eye keeps what it had for that sample.
class VarjoGazeMapper {
public:
    explicit VarjoGazeMapper(const GazeMapping& settings) : m_settings(settings) {}

    // The eye sample for one delivered sample; updates the state.
    mv_core::EyeSample map_gaze(const VarjoGazeRecord& gaze, const VarjoMeasurementRecord& measurement);
    // The eye capability's status for the sample just mapped. Allocates only
    // for the text of a Degraded status.
    mv_core::ModuleStatus gaze_status(const VarjoGazeRecord& gaze) const;

    const EyeTrack& left() const { return m_left; }
    const EyeTrack& right() const { return m_right; }
    bool combined_follow() const { return m_combined_follow; }
    uint32_t unusable_run() const { return m_unusable_run; }

private:
    void update_eyelid(EyeTrack& eye, int64_t status, float measured) const;

    GazeMapping m_settings;
    EyeTrack m_left;
    EyeTrack m_right;
    bool m_combined_follow = false;
    uint32_t m_unusable_run = 0;
};

}  // namespace mv_providers::varjo
