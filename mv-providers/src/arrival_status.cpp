/*
 * Turns the arrival times of eye and lip values into Active or Degraded statuses and hands back
 * just the ones that changed. arrived() stamps the stream and the capabilities a reading carried,
 * then runs check(); check() is also called on its own as time passes, so that silence is noticed.
 * A caller passes the result to send() for it to reach the context.
 */
#include "mv_providers/arrival_status.hpp"

namespace mv_providers {

using namespace mv_core;

void StatusChanges::send(const ProviderContext& context) const {
    for (const StatusChange& change : *this) context.send_status(change.capability, change.status);
}

ArrivalStatus::ArrivalStatus(CapabilitySet requested, std::chrono::nanoseconds timeout, std::string silence_reason)
    : m_requested(requested), m_timeout(timeout), m_silence_reason(std::move(silence_reason)) {}

std::string_view ArrivalStatus::partial_reason(TrackingCapability capability) {
    return capability == TrackingCapability::Eye ? "no eye values (face values still arrive)"
                                                 : "no face values (eye values still arrive)";
}

bool ArrivalStatus::fresh(const std::optional<Instant>& last, Instant now) const {
    if (!last) return false;
    // A clock reading before the stamp counts as no time passed; an age of exactly the timeout is
    // still fresh.
    const auto elapsed = now > *last ? now - *last : Instant::duration::zero();
    return elapsed <= m_timeout;
}

bool ArrivalStatus::stream_alive(Instant now) const { return fresh(m_last_any, now); }

StatusChanges ArrivalStatus::arrived(CapabilitySet carried, Instant now) {
    m_last_any = now;
    for (TrackingCapability c : {TrackingCapability::Eye, TrackingCapability::Lip})
        if (m_requested.contains(c) && carried.contains(c)) m_tracks[static_cast<size_t>(c)].last = now;
    return check(now);
}

StatusChanges ArrivalStatus::check(Instant now) {
    StatusChanges changes;
    const bool alive = stream_alive(now);
    for (TrackingCapability c : {TrackingCapability::Eye, TrackingCapability::Lip}) {
        Track& track = m_tracks[static_cast<size_t>(c)];
        // A capability whose values never came gets no status from here.
        if (!track.last) continue;
        ModuleStatus status = fresh(track.last, now) ? ModuleStatus::active()
                              : alive                ? ModuleStatus::degraded(std::string(partial_reason(c)))
                                                     : ModuleStatus::degraded(m_silence_reason);
        if (track.reported && *track.reported == status) continue;
        track.reported = status;
        changes.items[changes.count++] = StatusChange{c, std::move(status)};
    }
    return changes;
}

// Makes the next check() report every capability that has arrived, even if its status is
// unchanged.
void ArrivalStatus::forget_reported() {
    for (Track& track : m_tracks) track.reported.reset();
}

}  // namespace mv_providers
