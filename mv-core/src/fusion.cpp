/*
 * Merges eye and lip data from the providers that own each capability into one TrackingSnapshot
 * and publishes it when its content changes. fusion_loop keeps a FusionState as a local, so the
 * state needs no lock: queued events go in through ingest and new settings through apply_params. A
 * tick then builds a snapshot with tick_into, compares it with the last one sent, and asks
 * next_change when the passing of time alone could alter the result. Between those moments the
 * loop sleeps on the event channel.
 */
#include "mv_core/fusion.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <type_traits>


#include "mv_base/log.hpp"
#include "mv_base/thread.hpp"

namespace mv_core {

using namespace mv_base;

namespace {

constexpr std::string_view kTarget = "mv_core::fusion";

// Without an owner no event can be accepted for the capability, so it begins inactive instead of
// waiting in Starting.
ModuleStatus initial_status(const std::optional<std::string>& owner) {
    return owner ? ModuleStatus::starting() : ModuleStatus::inactive();
}

// A new owner starts over; losing the owner makes the capability inactive.
void follow_owner(CapabilityTrack& track, const std::optional<std::string>& current,
                  const std::optional<std::string>& next) {
    if (next) {
        // An owner that stays the same keeps its status and sample time, so a change to other
        // params does not interrupt tracking.
        if (!current || *current != *next) {
            track.status = ModuleStatus::starting();
            track.last_sample.reset();
        }
    } else if (current) {
        track.status = ModuleStatus::inactive();
        track.last_sample.reset();
    }
}

// Not-a-number passes unchanged, as through every clamp of fusion.
float clamp_unit(float v) {
    if (v < 0.0f) v = 0.0f;
    if (v > 1.0f) v = 1.0f;
    return v;
}

}  // namespace

FusionState::FusionState(FusionParams params) : m_params(std::move(params)) {
    m_eye.status = initial_status(m_params.eye_owner);
    m_lip.status = initial_status(m_params.lip_owner);
}

// The owners are compared while m_params still holds the old set, so the move into m_params has to
// come last.
void FusionState::apply_params(FusionParams params) {
    follow_owner(m_eye, m_params.eye_owner, params.eye_owner);
    follow_owner(m_lip, m_params.lip_owner, params.lip_owner);
    // A changed generation throws away every learned range. Within one generation the ranges carry
    // over, subject to prune with the new rules.
    if (params.generation != m_params.generation) m_ranges.clear();
    else m_ranges.prune(params.rules);
    m_params = std::move(params);
}

void FusionState::ingest(const ProviderEvent& event) {
    // Metrics have to leave here: the capability below starts out as Eye, so they would otherwise
    // be checked against the eye owner.
    if (std::holds_alternative<ProviderEvent::Metrics>(event.value)) return;

    TrackingCapability capability = TrackingCapability::Eye;
    if (std::holds_alternative<ProviderEvent::Lip>(event.value)) capability = TrackingCapability::Lip;
    else if (const auto* status = std::get_if<ProviderEvent::Status>(&event.value)) capability = status->capability;

    const std::optional<std::string>& owner_id = owner(capability);
    // Ownership is checked per capability, so one provider can be heard for eyes and ignored for
    // lips. The check also drops events still queued from a previous owner after new params name
    // another one.
    if (!owner_id || *owner_id != event.provider_id()) {
        log::debug(kTarget, "fusion: ignoring {} event from non-owner {}", capability, event.provider_id());
        return;
    }

    CapabilityTrack& track = track_mut(capability);
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ProviderEvent::Status>) {
                track.status = e.status;
                // Values from before a status that shows none (a restart's
                // Starting, a Lost) never count for a later usable one: a
                // pairing prompt or a failing lip model would otherwise show
                // the old values, or zeros, as shut eyes and a slack mouth.
                if (!e.status.is_usable()) track.last_sample.reset();
            } else if constexpr (std::is_same_v<E, ProviderEvent::Eye>) {
                m_left = e.sample.left;
                m_right = e.sample.right;
                m_dilation = e.sample.dilation;
                // Both capabilities share one expression array. Indices below kEyeExpressionEnd
                // belong to the eye owner and the rest to the lip owner, so each kind of sample
                // must write its own part only.
                std::copy_n(e.sample.expressions.begin(), kEyeExpressionEnd, m_expressions.begin());
                track.last_sample = e.time;
                // A first sample shows that the provider is running, so Starting becomes Active
                // without a status event. Any other status is kept, and a sample cannot override
                // what the provider last reported.
                if (track.status.kind == ModuleStatus::Kind::Starting) track.status = ModuleStatus::active();
            } else if constexpr (std::is_same_v<E, ProviderEvent::Lip>) {
                std::copy(e.sample.expressions.begin() + kEyeExpressionEnd, e.sample.expressions.end(),
                          m_expressions.begin() + kEyeExpressionEnd);
                track.last_sample = e.time;
                if (track.status.kind == ModuleStatus::Kind::Starting) track.status = ModuleStatus::active();
            }
        },
        event.value);
}

// An Active status reads as Degraded once the last sample is older than stale, but the stored
// status stays Active, so the next sample restores it without a status event. With stale at 100
// ms, a sample exactly 100 ms old still counts as Active and one 101 ms old does not. Writing into
// out lets a caller reuse the storage of its reason string.
void FusionState::effective_status_into(TrackingCapability capability, Instant now, ModuleStatus& out) const {
    const CapabilityTrack& t = track(capability);
    if (t.status.kind == ModuleStatus::Kind::Active && t.last_sample) {
        // A sample time at or after now gives an age of zero, not a negative one.
        const auto elapsed = now > *t.last_sample ? now - *t.last_sample : Instant::duration::zero();
        if (elapsed > m_params.stale) {
            out.kind = ModuleStatus::Kind::Degraded;
            out.reason.assign(kStaleReason);
            return;
        }
    }
    out.kind = t.status.kind;
    out.reason.assign(t.status.reason);
}

ModuleStatus FusionState::effective_status(TrackingCapability capability, Instant now) const {
    ModuleStatus status;
    effective_status_into(capability, now, status);
    return status;
}

// Measures against release_age() instead of stale and ignores the status. A capability with no
// sample is not fresh.
bool FusionState::has_fresh_sample(TrackingCapability capability, Instant now) const {
    const CapabilityTrack& t = track(capability);
    if (!t.last_sample) return false;
    const auto elapsed = now > *t.last_sample ? now - *t.last_sample : Instant::duration::zero();
    return elapsed <= release_age();
}

void FusionState::tick_into(Instant now, TrackingSnapshot& out) {
    effective_status_into(TrackingCapability::Eye, now, out.eye_status);
    effective_status_into(TrackingCapability::Lip, now, out.lip_status);
    // Released means a usable status without a recent enough sample, which includes a usable
    // status that has had no sample since the last reset.
    out.eye_released = out.eye_status.is_usable() && !has_fresh_sample(TrackingCapability::Eye, now);
    out.lip_released = out.lip_status.is_usable() && !has_fresh_sample(TrackingCapability::Lip, now);
    // is_on is asked of out itself, which may still hold the previous tick's values, so the
    // statuses and released flags have to be written first.
    const bool eye_usable = out.is_on(TrackingCapability::Eye);
    const bool lip_usable = out.is_on(TrackingCapability::Lip);

    out.expressions = m_expressions;
    // Only the copy in out is zeroed; m_expressions keeps its values.
    if (!eye_usable) std::fill_n(out.expressions.begin(), kEyeExpressionEnd, 0.0f);
    if (!lip_usable) std::fill(out.expressions.begin() + kEyeExpressionEnd, out.expressions.end(), 0.0f);

    out.left = eye_usable ? m_left : EyeState{};
    out.right = eye_usable ? m_right : EyeState{};

    // Dilation comes from the first source that applies: a neutral 0.5 when the eyes are off, the
    // provider's own value limited to 0..1, or an estimate from the pupil sizes.
    if (!eye_usable) out.pupil_dilation = 0.5f;
    else if (m_dilation) out.pupil_dilation = clamp_unit(*m_dilation);
    else
        out.pupil_dilation = pupil_dilation_fallback(
            m_ranges, m_left.pupil, m_right.pupil,
            m_params.eye_owner ? std::string_view(*m_params.eye_owner) : std::string_view());

    out.time = now;
    apply_rules(m_params, m_ranges, out);
    // The list is taken last, after the pupil estimate and the rules have both worked with
    // m_ranges.
    out.ranges = m_ranges.ranges_list();
}

// Gives the next moment at which a snapshot could differ without new input, or nothing when only
// an event or new params can change it. With a sample at 0 ms, stale at 100 ms and a release age
// of 500 ms, asking at 50 ms gives just past 100 ms, asking at 200 ms gives just past 500 ms, and
// asking later gives nothing.
std::optional<Instant> FusionState::next_change(Instant now) const {
    std::optional<Instant> earliest;
    const auto consider = [&](Instant at) {
        if (at > now && (!earliest || at < *earliest)) earliest = at;
    };
    for (const CapabilityTrack* t : {&m_eye, &m_lip}) {
        if (!t->status.is_usable() || !t->last_sample) continue;
        // Each happens once the elapsed time is strictly greater than its limit.
        if (t->status.kind == ModuleStatus::Kind::Active) consider(*t->last_sample + m_params.stale + Instant::duration(1));
        consider(*t->last_sample + release_age() + Instant::duration(1));
    }
    return earliest;
}

namespace {

// Comparing bits makes a not-a-number equal to an identical one, so a steady one does not look
// like a change on each tick. In return, 0.0 and -0.0 count as different.
bool same_bits(std::span<const float> a, std::span<const float> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

// A member added to EyeState has to be listed here too, or a change in it alone would not be
// published.
bool same_eye(const EyeState& a, const EyeState& b) {
    const float x[] = {a.gaze_x, a.gaze_y, a.openness, a.pupil};
    const float y[] = {b.gaze_x, b.gaze_y, b.openness, b.pupil};
    return same_bits(x, y);
}

}  // namespace

// The time member is not compared: it differs from tick to tick and would make every snapshot look
// new.
bool same_content(const TrackingSnapshot& a, const TrackingSnapshot& b) {
    // A range list is shared until a range changes; a new one that is equal
    // tells a reader nothing new either.
    const bool same_ranges = a.ranges == b.ranges || (a.ranges && b.ranges && *a.ranges == *b.ranges);
    return a.eye_status == b.eye_status && a.lip_status == b.lip_status && a.eye_released == b.eye_released &&
           a.lip_released == b.lip_released && same_ranges &&
           same_eye(a.left, b.left) && same_eye(a.right, b.right) && same_bits(a.expressions, b.expressions) &&
           same_bits(std::span(&a.pupil_dilation, 1), std::span(&b.pupil_dilation, 1));
}

TrackingSnapshot FusionState::tick(Instant now) {
    TrackingSnapshot out;
    tick_into(now, out);
    return out;
}

// Averages the pupils that are finite and above zero, so one missing eye leaves the other to
// decide, then places the mean within the range learned for this owner. With a range of 2 to 6 and
// a mean of 3, span is 4 and mid is 4, which gives (3 - 2) / 4 = 0.25.
float pupil_dilation_fallback(RangeState& ranges, float left_pupil, float right_pupil, std::string_view eye_owner) {
    const auto usable = [](float p) { return std::isfinite(p) && p > 0.0f; };
    double sum = 0.0;
    int kept = 0;
    for (const float p : {left_pupil, right_pupil}) {
        if (!usable(p)) continue;
        sum += p;
        ++kept;
    }
    if (kept == 0) return 0.5f;
    // Summed in double so that two huge pupils cannot overflow to infinity.
    const auto b = static_cast<float>(sum / kept);

    const RangeState::Bounds r = ranges.learn(kBuiltInRule, AdjustChannel::pupil_dilation(), eye_owner, b);
    // The minimum span prevents a division by zero while the range is still a single point. With
    // min, max and b all 3, the window becomes 2.975 to 3.025 and the result is 0.5.
    const float span = std::max(r.max - r.min, 0.05f);
    const float mid = (r.max + r.min) / 2.0f;
    return clamp_unit((b - (mid - span / 2.0f)) / span);
}

void fusion_loop(Watch<FusionParams> params, Receiver<ProviderEvent> events, Watch<TrackingSnapshot> snapshots,
                 CancelToken token) {
    // Value and version are read together, so params sent after this point show up as a version
    // difference in the loop.
    auto [initial, version] = params.current();
    auto period = initial.tick;
    FusionState state(std::move(initial));
    // The first tick comes after one period; later ones only when something
    // may have changed.
    std::optional<Instant> deadline = MonotonicClock::now() + period;
    // Nothing but an event, new params or a cancel wakes the wait.
    const CancelToken::Registration interrupt = token.on_cancel(events.nudge());
    const Callbacks::Registration params_wake = params.on_send(events.nudge());
    TrackingSnapshot next;
    // Holds the content readers were last sent; it means nothing until published is true.
    TrackingSnapshot last;
    bool published = false;

    const auto tick = [&] {
        const Instant now = MonotonicClock::now();
        state.tick_into(now, next);
        // A tick that changes nothing wakes no reader.
        if (!published || !same_content(next, last)) {
            last = next;
            snapshots.send(next);
            published = true;
        }
        // Recomputed even when nothing was sent. An empty deadline leaves the loop waiting for an
        // event or a nudge.
        deadline = state.next_change(now);
    };

    while (!token.is_cancelled()) {
        if (params.version() != version) {
            auto changed = params.current();
            version = changed.version;
            period = changed.value.tick;
            const Instant soon = MonotonicClock::now() + period;
            // New params bring the tick to within one period but do not push back an earlier
            // deadline. With a 16 ms period, a deadline 10 ms away stays, while one 50 ms away, or
            // none at all, becomes 16 ms.
            deadline = deadline ? std::min(*deadline, soon) : soon;
            state.apply_params(std::move(changed.value));
        }

        const auto wait = deadline ? std::chrono::nanoseconds(*deadline - MonotonicClock::now())
                                   : std::chrono::nanoseconds::max();
        auto received = events.recv_timeout(wait);
        if (received.has_value()) {
            state.ingest(*received.value);
            // Drains the queue first, so a burst of events costs one tick that shows the latest
            // values, not one tick per event.
            for (;;) {
                auto more = events.try_recv();
                if (!more.has_value()) break;
                state.ingest(*more.value);
            }
            tick();
        } else if (received.timed_out()) {
            // A nudge (new params, a cancel) ends the wait early: the next
            // pass reads the params; only a deadline reached means a tick.
            if (token.is_cancelled()) break;
            if (deadline && MonotonicClock::now() >= *deadline) tick();
        } else {
            break;
        }
    }
    log::info(kTarget, "fusion stopped");
}

// The channels are moved into the closure and from there into fusion_loop, so the thread body can
// run only once. The lambda has to be mutable for that second move.
Result<Thread> spawn_fusion(Watch<FusionParams> params, Receiver<ProviderEvent> events,
                            Watch<TrackingSnapshot> snapshots, CancelToken token) {
    return with_static_context(
        spawn_thread(
            "fusion",
            [params = std::move(params), events = std::move(events),
             snapshots = std::move(snapshots)](const CancelToken& stop) mutable {
                fusion_loop(std::move(params), std::move(events), std::move(snapshots), stop);
            },
            std::move(token)),
        "spawn fusion");
}

}  // namespace mv_core
