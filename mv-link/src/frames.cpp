#include "mv_link/frames.hpp"

#include <algorithm>
#include <cstring>

#include "mv_link/protocol.hpp"

namespace mv_link {

namespace {

// Frame ids wrap: `id` is newer than `other` when this is positive.
int32_t id_difference(uint32_t id, uint32_t other) { return static_cast<int32_t>(id - other); }

constexpr int32_t kLateWindow = 1023;

// Wide enough for the sum of any three 64-bit values.
__extension__ typedef __int128 Wide;

// Room reserved up front; a larger limit still works, growing once.
constexpr size_t kReservedPartials = 16;

}  // namespace

Reassembler::Reassembler(ReassemblerLimits limits) : m_limits(limits) {
    const size_t reserved = std::min(partial_limit(), kReservedPartials);
    m_partials.reserve(reserved);
    m_flag_pool.reserve(reserved + 1);
    m_scratch.reserve(reserved + 1);
    m_pool.reserve(kReassemblyPoolLimit);
}

size_t Reassembler::partial_limit() const {
    return static_cast<size_t>(std::max<uint64_t>(m_limits.max_partials, 1));
}

bool Reassembler::is_late(uint64_t now_us, uint64_t timestamp_us, std::optional<int64_t> offset_us) const {
    if (!offset_us) return false;
    // The times are read as the signed values both clocks' owners write, and
    // summed in 128 bits: the headset chooses its timestamp and the offset
    // follows its clock, so no value may overflow the sum.
    const Wide age = Wide{*offset_us} + static_cast<int64_t>(now_us) - static_cast<int64_t>(timestamp_us);
    return age > Wide{static_cast<int64_t>(m_limits.max_latency_us)};
}

Reassembler::PartialFrame Reassembler::take(size_t index) {
    PartialFrame out = std::move(m_partials[index]);
    if (index + 1 != m_partials.size()) m_partials[index] = std::move(m_partials.back());
    m_partials.pop_back();
    return out;
}

// A finished frame's storage goes back for the next frames; the frame buffer
// only when it is not handed out.
void Reassembler::release(PartialFrame&& partial) {
    if (m_flag_pool.size() < partial_limit() + 1) m_flag_pool.push_back(std::move(partial.received));
    if (m_scratch.size() < partial_limit() + 1) m_scratch.push_back(std::move(partial.data));
}

void Reassembler::abandon(size_t index) {
    PartialFrame partial = take(index);
    ++m_counters.frames_dropped;
    m_counters.fragments_missing += partial.frag_count - partial.received_count;
    move_cursor(partial.frame_id);
    release(std::move(partial));
}

void Reassembler::move_cursor(uint32_t frame_id) {
    if (!m_last_settled) {
        m_last_settled = frame_id;
        return;
    }
    const int32_t d = id_difference(frame_id, *m_last_settled);
    if (d <= 0) return;
    if (d <= kLateWindow) {
        // Ids strictly between that never had a fragment.
        uint64_t skipped = static_cast<uint64_t>(d - 1);
        for (const auto& p : m_partials) {
            const int32_t e = id_difference(p.frame_id, *m_last_settled);
            if (e >= 1 && e < d) --skipped;
        }
        m_counters.frames_skipped += skipped;
        m_counters.frames_dropped += skipped;
    }
    m_last_settled = frame_id;
}

void Reassembler::settle(uint32_t frame_id, bool dropped) {
    if (dropped) ++m_counters.frames_dropped;
    for (size_t i = 0; i < m_partials.size();) {
        if (id_difference(m_partials[i].frame_id, frame_id) < 0) {
            abandon(i);  // the entry moved into place i is looked at next
        } else {
            ++i;
        }
    }
    move_cursor(frame_id);
}

void Reassembler::reset() {
    while (!m_partials.empty()) {
        PartialFrame partial = take(m_partials.size() - 1);
        release(std::move(partial));
    }
    m_last_settled.reset();
}

void Reassembler::expire(uint64_t now_us) {
    for (size_t i = 0; i < m_partials.size();) {
        const uint64_t first = m_partials[i].first_seen_us;
        const uint64_t age = now_us > first ? now_us - first : 0;
        if (age > m_limits.max_age_us) {
            abandon(i);
        } else {
            ++i;
        }
    }
}

void Reassembler::recycle(std::vector<uint8_t> buffer) {
    if (m_pool.size() < kReassemblyPoolLimit) m_pool.push_back(std::move(buffer));
}

std::optional<ReassembledFrame> Reassembler::reassemble_frame(const FrameHeader& header, const sub::FrameFrag& frag,
                                                              uint64_t now_us, std::optional<int64_t> clock_offset_us) {
    expire(now_us);

    // Shape: the fragment must be one of exactly the fragments its frame cuts
    // into, with exactly its share of the bytes.
    const uint64_t total = frag.total_len;
    const uint64_t expected_count = total == 0 ? 1 : (total + kFragmentBytes - 1) / kFragmentBytes;
    const uint64_t offset = uint64_t{frag.frag_index} * kFragmentBytes;
    if (frag.frag_index >= frag.frag_count || total > m_limits.max_frame_bytes || frag.frag_count != expected_count ||
        header.payload.size() != std::min<uint64_t>(kFragmentBytes, total - offset)) {
        ++m_counters.fragments_invalid;
        return std::nullopt;
    }

    if (m_last_settled) {
        const int32_t d = id_difference(frag.frame_id, *m_last_settled);
        if (d <= 0 && d >= -kLateWindow) {
            ++m_counters.fragments_late;
            return std::nullopt;
        }
        // Far behind: the headset restarted its count.
        if (d < -kLateWindow) reset();
    }

    size_t index = m_partials.size();
    for (size_t i = 0; i < m_partials.size(); ++i) {
        if (m_partials[i].frame_id == frag.frame_id) {
            index = i;
            break;
        }
    }
    if (index < m_partials.size()) {
        const PartialFrame& known = m_partials[index];
        if (known.frag_count != frag.frag_count || known.total_len != frag.total_len) {
            ++m_counters.fragments_invalid;
            return std::nullopt;
        }
    } else {
        if (is_late(now_us, header.timestamp_us, clock_offset_us)) {
            ++m_counters.fragments_received;
            ++m_counters.frames_late;
            settle(frag.frame_id, true);
            return std::nullopt;
        }
        while (m_partials.size() >= partial_limit()) {
            // The entry furthest behind the new frame makes room.
            size_t victim = 0;
            for (size_t i = 1; i < m_partials.size(); ++i) {
                if (id_difference(m_partials[i].frame_id, frag.frame_id) <
                    id_difference(m_partials[victim].frame_id, frag.frame_id))
                    victim = i;
            }
            abandon(victim);
        }
        PartialFrame partial;
        if (!m_scratch.empty()) {
            // The largest first: a buffer that must grow costs an allocation.
            auto largest = std::max_element(m_scratch.begin(), m_scratch.end(),
                                            [](const Scratch& a, const Scratch& b) { return a.size < b.size; });
            partial.data = std::move(*largest);
            *largest = std::move(m_scratch.back());
            m_scratch.pop_back();
        }
        // Grown, never shrunk, and never cleared: only the fragments' bytes
        // are written, and a frame is handed out once all of them are.
        partial.data.grow_to(frag.total_len);
        if (!m_flag_pool.empty()) {
            partial.received = std::move(m_flag_pool.back());
            m_flag_pool.pop_back();
        }
        partial.received.assign(frag.frag_count, 0);
        partial.timestamp_us = header.timestamp_us;
        partial.first_seen_us = now_us;
        partial.frame_id = frag.frame_id;
        partial.total_len = frag.total_len;
        partial.codec = frag.codec;
        partial.frag_aux = frag.frag_aux;
        partial.frag_count = frag.frag_count;
        partial.flags_bit2 = (header.flags & kFragFlagBit2) != 0;
        partial.channel = header.channel;
        m_partials.push_back(std::move(partial));
        index = m_partials.size() - 1;
    }

    PartialFrame& partial = m_partials[index];
    uint8_t& seen = partial.received[frag.frag_index];
    if (seen) {
        ++m_counters.fragments_duplicate;
        return std::nullopt;
    }
    seen = 1;
    ++partial.received_count;
    if (!header.payload.empty())
        std::memcpy(partial.data.bytes.get() + offset, header.payload.data(), header.payload.size());
    ++m_counters.fragments_received;
    if (partial.received_count < partial.frag_count) return std::nullopt;

    PartialFrame done = take(index);
    if (is_late(now_us, done.timestamp_us, clock_offset_us)) {
        ++m_counters.frames_late;
        settle(done.frame_id, true);
        release(std::move(done));
        return std::nullopt;
    }
    settle(done.frame_id, false);
    ++m_counters.frames_completed;
    // The frame's bytes, copied once into a buffer given back earlier.
    std::vector<uint8_t> bytes;
    if (!m_pool.empty()) {
        bytes = std::move(m_pool.back());
        m_pool.pop_back();
    }
    // Resized, not assigned: only a size beyond the buffer's last frame is
    // cleared, and the copy is one block move.
    bytes.resize(done.total_len);
    if (done.total_len > 0) std::memcpy(bytes.data(), done.data.bytes.get(), done.total_len);
    ReassembledFrame out{.data = std::move(bytes),
                         .timestamp_us = done.timestamp_us,
                         .frame_id = done.frame_id,
                         .codec = done.codec,
                         .frag_aux = done.frag_aux,
                         .flags_bit2 = done.flags_bit2,
                         .channel = done.channel};
    release(std::move(done));
    return out;
}

}  // namespace mv_link
