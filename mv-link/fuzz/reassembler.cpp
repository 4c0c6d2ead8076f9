#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mv_link/frames.hpp"
#include "mv_link/protocol.hpp"

// Fragment sequences built from the input, eight bytes a step: the
// reassembler never crashes, keeps at most its limit of partial frames and a
// bounded pool, hands out frames of exactly `total_len` bytes holding what
// their fragments carried, and its counters never go down.
namespace {

using namespace mv_link;

uint8_t pattern(uint32_t id, size_t pos) { return uint8_t(id * 131 + pos * 7 + pos / 1352); }

constexpr uint32_t kTotals[] = {0, 1, 1351, 1352, 1353, 2704, 2705, 41'000, 100'000, 8 * 1024 * 1024};

bool not_below(const ReassemblyCounters& now, const ReassemblyCounters& before) {
    return now.frames_completed >= before.frames_completed && now.frames_dropped >= before.frames_dropped &&
           now.frames_late >= before.frames_late && now.frames_skipped >= before.frames_skipped &&
           now.fragments_received >= before.fragments_received &&
           now.fragments_missing >= before.fragments_missing &&
           now.fragments_duplicate >= before.fragments_duplicate && now.fragments_late >= before.fragments_late &&
           now.fragments_invalid >= before.fragments_invalid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reassembler r;
    std::vector<uint8_t> payload;
    std::vector<std::vector<uint8_t>> held;
    uint32_t id = 0;
    uint64_t now = 0;
    for (size_t at = 0; at + 8 <= size; at += 8) {
        const uint8_t* s = data + at;
        const ReassemblyCounters before = r.counters();
        now += uint64_t{s[5]} * 1000;
        if (s[0] >= 0xF0) {
            if (s[0] & 1) {
                r.expire(now);
            } else if (!held.empty()) {
                r.recycle(std::move(held.back()));
                held.pop_back();
            }
        } else {
            // Small steps around the current id, now and then a far jump back.
            id += static_cast<int8_t>(s[1]);
            if (s[0] & 0x80) id -= 1024u * (s[0] & 3);
            const size_t total_pick = (s[4] & 0x80) ? s[4] % std::size(kTotals) : (id * 7u) % (std::size(kTotals) - 1);
            const uint32_t total = kTotals[total_pick];
            const uint32_t count = total == 0 ? 1 : (total + kFragmentBytes - 1) / kFragmentBytes;
            const uint16_t index = uint16_t((s[2] | s[3] << 8) % (count + 1));
            const size_t start = size_t{index} * kFragmentBytes;
            size_t length = start < total ? std::min<size_t>(kFragmentBytes, total - start) : 0;
            if (s[0] & 0x40) length = (length + s[6]) % (kFragmentBytes + 2);
            payload.resize(length);
            for (size_t i = 0; i < length; ++i) payload[i] = pattern(id, start + i);

            FrameHeader h;
            h.kind = PacketKind::FrameFrag;
            h.flags = s[7];
            h.channel = 1;
            h.timestamp_us = now + (uint64_t{s[6]} << (s[7] & 63));
            h.payload = payload;
            const sub::FrameFrag frag{.frame_id = id,
                                      .frag_index = index,
                                      .frag_count = uint16_t((s[0] & 0x20) ? count + 1 : count),
                                      .total_len = total,
                                      .codec = mv_core::FrameFormat::Jpeg};
            const std::optional<int64_t> offset =
                (s[0] & 0x10) ? std::optional<int64_t>(static_cast<int64_t>(uint64_t{s[6]} << (s[5] & 63)))
                              : std::nullopt;
            if (auto out = r.reassemble_frame(h, frag, now, offset)) {
                if (out->data.size() != total) std::abort();
                for (size_t i = 0; i < out->data.size(); ++i)
                    if (out->data[i] != pattern(out->frame_id, i)) std::abort();
                if (s[7] & 1) held.push_back(std::move(out->data));
                else r.recycle(std::move(out->data));
            }
        }
        if (!not_below(r.counters(), before)) std::abort();
        if (r.partial_count() > 4) std::abort();
        // Buffers come from the pool before any new one is made, so what it
        // holds is bounded by the partial limit and the recycle limit.
        if (r.pool_size() > kReassemblyPoolLimit + 4) std::abort();
    }
    return 0;
}
