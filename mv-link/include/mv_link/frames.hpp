#pragma once

// Camera frames put back together from their `FrameFrag` fragments. The
// reassembler hands a frame out as soon as its last fragment is in, gives up
// frames overtaken by newer ones, frames whose fragments stop coming and
// frames older than the latency limit, and counts every fragment and frame
// it accepts, refuses or gives up. It never reads a clock: the caller passes
// the time in. Frame buffers (and the per-frame fragment flags) are reused,
// so steady streaming allocates nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mv_core/image.hpp"
#include "mv_link/wire.hpp"

namespace mv_link {

struct ReassemblerLimits {
    // A partial frame whose first fragment arrived longer ago is given up.
    uint64_t max_age_us = 50'000;
    // A frame captured further back than this, by the clock offset, is
    // dropped; compared as a signed value.
    uint64_t max_latency_us = 100'000;
    uint64_t max_frame_bytes = 8 * 1024 * 1024;
    // Frames under reassembly at once; 0 acts as 1.
    uint64_t max_partials = 4;
};

// Buffers given back through `recycle` are kept up to this many.
inline constexpr size_t kReassemblyPoolLimit = 8;

struct ReassemblyCounters {
    uint64_t frames_completed = 0;
    // Abandoned partial frames, frames dropped as late, and frame ids skipped
    // without a single fragment.
    uint64_t frames_dropped = 0;
    uint64_t frames_late = 0;
    uint64_t frames_skipped = 0;
    uint64_t fragments_received = 0;
    uint64_t fragments_missing = 0;
    uint64_t fragments_duplicate = 0;
    // Fragments of a frame at or up to 1023 ids behind the newest settled one.
    uint64_t fragments_late = 0;
    uint64_t fragments_invalid = 0;
    bool operator==(const ReassemblyCounters&) const = default;
};

struct ReassembledFrame {
    // Exactly `total_len` bytes; give it back through `recycle` when done.
    std::vector<uint8_t> data;
    uint64_t timestamp_us = 0;
    uint32_t frame_id = 0;
    mv_core::FrameFormat codec{};
    uint8_t frag_aux = 0;
    bool flags_bit2 = false;
    uint8_t channel = 0;
};

class Reassembler {
public:
    explicit Reassembler(ReassemblerLimits limits = {});

    // Takes one fragment (`header.payload` is its payload) received at
    // `now_us`. `clock_offset_us` is the headset's clock minus ours, once
    // known. Returns the frame this fragment completes; anything else shows
    // only in the counters.
    std::optional<ReassembledFrame> reassemble_frame(const FrameHeader& header, const sub::FrameFrag& frag,
                                                     uint64_t now_us, std::optional<int64_t> clock_offset_us);
    // Gives up every partial frame whose first fragment came more than
    // `max_age_us` before `now_us`.
    void expire(uint64_t now_us);
    // Keeps a finished frame's buffer for a later frame while the pool holds
    // fewer than `kReassemblyPoolLimit`; frees it otherwise.
    void recycle(std::vector<uint8_t> buffer);

    const ReassemblyCounters& counters() const { return m_counters; }
    std::optional<uint32_t> last_settled() const { return m_last_settled; }
    size_t partial_count() const { return m_partials.size(); }
    size_t pool_size() const { return m_pool.size(); }
    // Assembly buffers of finished and given-up frames, kept for the next.
    size_t scratch_count() const { return m_scratch.size(); }

private:
    // An assembly buffer whose bytes are never cleared, on allocation or
    // after: a frame's buffer is written whole by its fragments before anyone
    // reads it, so clearing it would only cost a frame's worth of writes per
    // fragment that starts one.
    struct Scratch {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size = 0;
        Scratch() = default;
        // A moved-from buffer is empty, its size too.
        Scratch(Scratch&& other) noexcept : bytes(std::move(other.bytes)), size(std::exchange(other.size, 0)) {}
        Scratch& operator=(Scratch&& other) noexcept {
            if (this != &other) {
                bytes = std::move(other.bytes);
                size = std::exchange(other.size, 0);
            }
            return *this;
        }
        // At least `n` bytes; what was there is not kept when it grows.
        void grow_to(size_t n) {
            if (n <= size) return;
            bytes = std::make_unique_for_overwrite<uint8_t[]>(n);
            size = n;
        }
    };

    struct PartialFrame {
        std::vector<uint8_t> received;  // one byte per fragment: 1 once stored
        Scratch data;                   // the first `total_len` bytes in use
        uint64_t timestamp_us = 0;
        uint64_t first_seen_us = 0;
        uint32_t frame_id = 0;
        uint32_t total_len = 0;
        mv_core::FrameFormat codec{};
        uint8_t frag_aux = 0;
        uint16_t frag_count = 0;
        uint16_t received_count = 0;
        bool flags_bit2 = false;
        uint8_t channel = 0;
    };

    bool is_late(uint64_t now_us, uint64_t timestamp_us, std::optional<int64_t> offset_us) const;
    // Removes entry `index`, moving the last entry into its place; returns it.
    PartialFrame take(size_t index);
    void release(PartialFrame&& partial);
    void abandon(size_t index);
    void settle(uint32_t frame_id, bool dropped);
    void move_cursor(uint32_t frame_id);
    void reset();
    size_t partial_limit() const;

    ReassemblerLimits m_limits;
    std::vector<PartialFrame> m_partials;
    // Buffers handed out with frames and given back through `recycle`.
    std::vector<std::vector<uint8_t>> m_pool;
    // Assembly buffers at the largest size they had, at most one per partial
    // frame and one more.
    std::vector<Scratch> m_scratch;
    // Fragment-flag lists of finished frames, reused by the next ones.
    std::vector<std::vector<uint8_t>> m_flag_pool;
    std::optional<uint32_t> m_last_settled;
    ReassemblyCounters m_counters;
};

}  // namespace mv_link
