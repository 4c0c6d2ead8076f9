#pragma once

// Fusion: provider events in, one TrackingSnapshot per tick out. Keeps per
// capability only what its owner sends, reports a quiet owner as stale,
// applies the adjustment rules and publishes on a mv_base::Watch.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mv_core/adjust.hpp"
#include "mv_base/cancel.hpp"
#include "mv_base/channel.hpp"
#include "mv_base/result.hpp"
#include "mv_base/thread.hpp"
#include "mv_core/tracking.hpp"
#include "mv_base/watch.hpp"

namespace mv_core {

// What fusion runs with.
struct FusionParams {
    std::vector<FusionRule> rules;  // sorted by name, bytewise
    std::optional<std::string> eye_owner;
    std::optional<std::string> lip_owner;
    // An Active capability whose last sample is older than this reports
    // Degraded("stale").
    std::chrono::nanoseconds stale{std::chrono::milliseconds(500)};
    // The longest time between two snapshots.
    std::chrono::nanoseconds tick{std::chrono::milliseconds(10)};
    // A change forgets every learned range.
    uint64_t generation = 0;

    bool operator==(const FusionParams&) const = default;
};

struct CapabilityTrack {
    ModuleStatus status;
    // Send time of the last accepted sample; cleared by a status that is not
    // usable (Starting, Inactive, Lost) and by a change of owner, so a usable
    // status with no sample since shows nothing.
    std::optional<Instant> last_sample;
};

// The reason fusion gives an Active capability whose owner went quiet.
inline constexpr std::string_view kStaleReason = "stale";

// How long a usable capability's last values still reach the avatar after
// its owner's last sample (or the stale limit, when that is longer). Past a
// hiccup, a tracker that went away lets VRChat animate the avatar itself;
// the next sample takes it back at once.
inline constexpr std::chrono::seconds kReleaseAfter{5};

// Fusion's state, owned by one thread. `tick` is pure in time: the caller
// gives the instant, so tests need no clock.
class FusionState {
public:
    explicit FusionState(FusionParams params);

    // Owner changes restart a capability's track; the range table is pruned
    // (same generation) or cleared (new generation). Stored values stay.
    void apply_params(FusionParams params);

    // Keeps a sample or status only from the capability's owner.
    void ingest(const ProviderEvent& event);

    // The stored status, or Degraded("stale") for an Active one whose last
    // sample is older than the stale limit at `now`; never written back.
    ModuleStatus effective_status(TrackingCapability capability, Instant now) const;

    // Whether a usable capability has a sample to show at `now`: one since
    // its status was set, no older than the release age.
    bool has_fresh_sample(TrackingCapability capability, Instant now) const;

    // The first instant after `now` at which a tick, with no event between,
    // could give anything but what a tick at `now` gives: an active
    // capability turning stale, or a capability being released. None when
    // only an event can change it.
    std::optional<Instant> next_change(Instant now) const;

    TrackingSnapshot tick(Instant now);
    // As `tick`, into a snapshot the caller keeps, reusing its storage.
    void tick_into(Instant now, TrackingSnapshot& out);

    const FusionParams& params() const { return m_params; }
    const CapabilityTrack& track(TrackingCapability capability) const {
        return capability == TrackingCapability::Eye ? m_eye : m_lip;
    }
    RangeState& ranges() { return m_ranges; }

private:
    CapabilityTrack& track_mut(TrackingCapability capability) {
        return capability == TrackingCapability::Eye ? m_eye : m_lip;
    }
    const std::optional<std::string>& owner(TrackingCapability capability) const {
        return capability == TrackingCapability::Eye ? m_params.eye_owner : m_params.lip_owner;
    }
    void effective_status_into(TrackingCapability capability, Instant now, ModuleStatus& out) const;
    std::chrono::nanoseconds release_age() const { return std::max<std::chrono::nanoseconds>(kReleaseAfter, m_params.stale); }

    CapabilityTrack m_eye;
    CapabilityTrack m_lip;
    FusionParams m_params;
    std::optional<float> m_dilation;
    EyeState m_left;
    EyeState m_right;
    ExpressionWeights m_expressions{};
    RangeState m_ranges;
};

// Pupil dilation from the pupil sizes when the eye owner measures none:
// their mean placed within the "(built-in)" range learned for the owner
// (at least 0.05 wide); 0.5 when neither pupil is finite and positive.
float pupil_dilation_fallback(RangeState& ranges, float left_pupil, float right_pupil, std::string_view eye_owner);

inline void apply_rules(const FusionParams& params, RangeState& ranges, TrackingSnapshot& snapshot) {
    apply_rules(params.rules, params.eye_owner, params.lip_owner, ranges, snapshot);
}

// Whether two snapshots tell a reader the same, whatever their times: the
// statuses, equal range lists, and every value bit for bit (so a value that
// is not a number equals itself). Fusion publishes only a snapshot that
// differs so; the window's refresh uses it too.
bool same_content(const TrackingSnapshot& a, const TrackingSnapshot& b);

// The fusion thread's body: ticks after every batch of events, within one
// tick period of new params, and when an active capability turns stale;
// publishes a tick only when its snapshot differs from the last one
// published in more than its time. Nothing else wakes it: a cancel
// interrupts its wait. Returns when the token is cancelled or every event
// sender is gone.
void fusion_loop(mv_base::Watch<FusionParams> params, mv_base::Receiver<ProviderEvent> events, mv_base::Watch<TrackingSnapshot> snapshots,
                 mv_base::CancelToken token);

// Starts `fusion_loop` on a thread named "fusion" that stops on `token`; the
// handle cancels it and joins when dropped. Fails with "spawn fusion: <system
// error>".
mv_base::Result<mv_base::Thread> spawn_fusion(mv_base::Watch<FusionParams> params, mv_base::Receiver<ProviderEvent> events,
                                 mv_base::Watch<TrackingSnapshot> snapshots, mv_base::CancelToken token);

}  // namespace mv_core
