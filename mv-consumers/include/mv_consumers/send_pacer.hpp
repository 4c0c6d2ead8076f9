#pragma once

// When a VRChat consumer sends: at most one frame per interval, always the
// newest snapshot, snapshots within one interval merged into one frame, and
// a frame with every value once per full period even when nothing arrives.
// The pacer only decides; the caller owns the clock, the waits and the
// socket, so every timeline can be played without a thread or a sleep.

#include <chrono>
#include <optional>

#include "mv_core/tracking.hpp"
#include "mv_formats/osc_write.hpp"

namespace mv_consumers {

// The send loop's fixed periods; tests shorten them.
struct VrchatTiming {
    std::chrono::nanoseconds full_period = std::chrono::seconds(1);  // every value, this often
    std::chrono::nanoseconds max_wait = std::chrono::milliseconds(100);  // longest single wait
};

class SendPacer {
public:
    // A frame with every value is due at `start`.
    SendPacer(mv_core::Instant start, std::chrono::nanoseconds interval, VrchatTiming timing)
        : m_interval(interval), m_timing(timing), m_next_full(start) {}

    std::chrono::nanoseconds interval() const { return m_interval; }
    void set_interval(std::chrono::nanoseconds interval) { m_interval = interval; }

    // Something new must go out as soon as the interval allows (a new
    // target, whose slots were cleared).
    void mark_pending() { m_pending = true; }
    bool pending() const { return m_pending; }

    // What the caller waits for next. Never longer than `max_wait`, so a
    // stop, new settings or a new target are seen within it.
    struct Wait {
        bool for_snapshot;      // a newer snapshot, or just the time
        mv_core::Instant until;
    };
    Wait next_wait(mv_core::Instant now) const;

    // After the wait: whether a frame goes out now and as which kind.
    // `new_snapshot` says whether the wait brought a newer snapshot.
    std::optional<mv_formats::OscFrameKind> decide(mv_core::Instant now, bool new_snapshot);

    // The frame decided at `now` went out. `spent` says whether it put
    // anything on the wire (or failed): a frame with nothing changed does not
    // spend the interval, so the next real change is not held back by it.
    void sent(mv_core::Instant now, mv_formats::OscFrameKind kind, bool spent);

private:
    mv_core::Instant due(mv_core::Instant now) const { return m_last_send ? *m_last_send + m_interval : now; }

    std::chrono::nanoseconds m_interval;
    VrchatTiming m_timing;
    std::optional<mv_core::Instant> m_last_send;
    mv_core::Instant m_next_full;
    bool m_pending = true;
};

}  // namespace mv_consumers
