#pragma once

// The statuses of a stream whose eye and face values arrive apart (a Babble
// sender that tracks only the mouth sends face values and never an eye
// value): each capability turns Active only once its own values came, and
// goes Degraded when its values stop while the other's go on, or when the
// whole stream falls silent. A capability whose values never came keeps
// its Starting status, so an avatar's eyes are left alone.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mv_core/module.hpp"
#include "mv_core/tracking.hpp"

namespace mv_providers {

struct StatusChange {
    mv_core::TrackingCapability capability;
    mv_core::ModuleStatus status;
};

// At most one change per capability, eye first.
struct StatusChanges {
    std::array<StatusChange, 2> items{};
    size_t count = 0;

    const StatusChange* begin() const { return items.data(); }
    const StatusChange* end() const { return items.data() + count; }
    // Sends each change to `context`.
    void send(const mv_core::ProviderContext& context) const;
};

class ArrivalStatus {
public:
    // `silence_reason` is the Degraded reason when nothing at all arrives
    // for longer than `timeout`.
    ArrivalStatus(mv_core::CapabilitySet requested, std::chrono::nanoseconds timeout, std::string silence_reason);

    // A datagram came at `now` carrying the values of `carried` (of which
    // only the requested count; none at all still shows the stream alive).
    StatusChanges arrived(mv_core::CapabilitySet carried, mv_core::Instant now);
    // The statuses at `now` that differ from the last ones given.
    StatusChanges check(mv_core::Instant now);
    // Something arrived within the time-out.
    bool stream_alive(mv_core::Instant now) const;
    // Values of `capability` have come (and it was requested).
    bool has_arrived(mv_core::TrackingCapability capability) const {
        return m_tracks[static_cast<size_t>(capability)].last.has_value();
    }
    // Statuses sent by someone else in between: the next check gives every
    // capability whose values came its status again.
    void forget_reported();

    // The Degraded reason of a capability whose values stopped while the
    // other's go on.
    static std::string_view partial_reason(mv_core::TrackingCapability capability);

private:
    struct Track {
        std::optional<mv_core::Instant> last;
        std::optional<mv_core::ModuleStatus> reported;
    };
    bool fresh(const std::optional<mv_core::Instant>& last, mv_core::Instant now) const;

    mv_core::CapabilitySet m_requested;
    std::chrono::nanoseconds m_timeout;
    std::string m_silence_reason;
    std::optional<mv_core::Instant> m_last_any;
    std::array<Track, 2> m_tracks{};  // eye, lip
};

}  // namespace mv_providers
