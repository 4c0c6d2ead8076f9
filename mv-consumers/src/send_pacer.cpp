/*
 * Paces a send loop against the clock: next_wait bounds how long to sleep, decide picks a full
 * frame, a changes frame or nothing, and sent records the outcome. Nothing here sends, so both
 * send times move only when the caller reports back through sent.
 */
#include "mv_consumers/send_pacer.hpp"

#include <algorithm>

namespace mv_consumers {

using mv_core::Instant;
using mv_formats::OscFrameKind;

SendPacer::Wait SendPacer::next_wait(Instant now) const {
    const Instant cap = now + m_timing.max_wait;
    if (m_pending) return {false, std::clamp(due(now), now, cap)};
    return {true, std::clamp(m_next_full, now, cap)};
}

std::optional<OscFrameKind> SendPacer::decide(Instant now, bool new_snapshot) {
    bool new_frame = new_snapshot;
    if (m_pending) {
        // A wait cut short by `max_wait`: the frame stays pending.
        if (now < due(now)) return std::nullopt;
        new_frame = true;
    }
    const bool forced = now >= m_next_full;
    if (!forced) {
        if (!new_frame) {
            m_pending = false;
            return std::nullopt;
        }
        // A snapshot that comes too early is held as pending, not dropped, until the interval
        // since the last send has passed.
        if (m_last_send && now < *m_last_send + m_interval) {
            m_pending = true;
            return std::nullopt;
        }
    }
    return forced ? OscFrameKind::Forced : OscFrameKind::Changes;
}

void SendPacer::sent(Instant now, OscFrameKind kind, bool spent) {
    if (kind == OscFrameKind::Forced) m_next_full = now + m_timing.full_period;
    if (spent) m_last_send = now;
    m_pending = false;
}

}  // namespace mv_consumers
