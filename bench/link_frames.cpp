/*
 * Times the fragment side of the link: encoding one fragment of a camera frame, reading a
 * datagram's header back, and rebuilding frames from their fragments. The header and reassembly
 * benchmarks prepare their datagrams with fragment_datagrams before the loop; the other two encode
 * inside it. A Reassembler lives for one benchmark run, so its pool and counters carry over
 * between frames. The reassembly figures are therefore differences between readings taken after a
 * warm-up and at the end.
 */
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "mv_link/frames.hpp"
#include "mv_link/protocol.hpp"
#include "mv_link/wire.hpp"

// Every heap allocation of this program is counted, so the figures show
// whether a warm reassembler allocates per frame.
#include "counting_new.hpp"

namespace {

using namespace mv_link;

// A camera frame about the size of an 800×400 JPEG at quality 80: 31 fragments.
constexpr uint32_t kFrameBytes = 41'000;

// Cuts a patterned frame of `total` bytes into encoded datagrams in index order, all under frame
// id 0. The count is a uint16_t, so `total` must need at most 65,535 fragments. A total of 0 gives
// an empty vector, on which a caller must not use front().
std::vector<std::vector<uint8_t>> fragment_datagrams(uint32_t total) {
    std::vector<uint8_t> frame(total);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 13);
    // Rounds up: exactly kFragmentBytes gives 1 fragment, one byte more gives 2.
    const uint16_t count = uint16_t((total + kFragmentBytes - 1) / kFragmentBytes);
    std::vector<std::vector<uint8_t>> out;
    for (uint16_t i = 0; i < count; ++i) {
        const size_t start = size_t{i} * kFragmentBytes;
        // The last fragment takes what is left: with 31 fragments, 41,000 less 30 *
        // kFragmentBytes.
        const size_t length = std::min<size_t>(kFragmentBytes, total - start);
        std::vector<uint8_t> datagram;
        (void)encode_link_frame({.sequence = i, .timestamp_us = 1000, .session_id = 7, .channel = 1,
                                 .kind = PacketKind::FrameFrag},
                                sub::FrameFrag{.frame_id = 0,
                                               .frag_index = i,
                                               .frag_count = count,
                                               .total_len = total,
                                               .codec = mv_core::FrameFormat::Jpeg},
                                std::span(frame).subspan(start, length), datagram);
        out.push_back(std::move(datagram));
    }
    return out;
}

void BM_DecodeFrameHeader(benchmark::State& bench) {
    const auto datagrams = fragment_datagrams(kFrameBytes);
    const auto& datagram = datagrams.front();
    for (auto _ : bench) {
        // The input doesn't change between iterations; making its pointer opaque keeps the
        // compiler from decoding once and reusing the result.
        benchmark::DoNotOptimize(datagram.data());
        auto decoded = decode_frame_header(datagram);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_DecodeFrameHeader);

void BM_EncodeFrameFragment(benchmark::State& bench) {
    const std::vector<uint8_t> payload(kFragmentBytes, 0x55);
    std::vector<uint8_t> out;
    out.reserve(kMaxFrameBytes);
    const FrameHeaderFields fields{.session_id = 7, .channel = 1, .kind = PacketKind::FrameFrag};
    const SubHeader sub = sub::FrameFrag{.frag_count = 1, .total_len = uint32_t(kFragmentBytes)};
    for (auto _ : bench) {
        auto r = encode_link_frame(fields, sub, payload, out);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_EncodeFrameFragment);

// One whole frame per iteration: decoding each fragment, copying it into
// place, handing the frame out and giving its buffer back, as the receive
// thread does.
void BM_ReassembleFrame(benchmark::State& bench) {
    auto datagrams = fragment_datagrams(kFrameBytes);
    Reassembler r;
    uint32_t frame_id = 0;
    uint64_t now = 0;
    const auto one_frame = [&] {
        ++frame_id;
        now += 16'000;
        std::optional<ReassembledFrame> done;
        for (auto& datagram : datagrams) {
            // Patches the little-endian frame id into the ready datagrams, which keeps encoding
            // out of the figure. Id 258 becomes the bytes 2, 1, 0, 0. The fragments of one pass
            // share an id, and the next pass starts a new frame with the next one.
            datagram[32] = uint8_t(frame_id);
            datagram[33] = uint8_t(frame_id >> 8);
            datagram[34] = uint8_t(frame_id >> 16);
            datagram[35] = uint8_t(frame_id >> 24);
            for (int b = 0; b < 8; ++b) datagram[20 + b] = uint8_t(now >> (8 * b));  // captured just now
            const auto decoded = decode_frame_header(datagram);
            const auto& h = std::get<FrameHeader>(decoded);
            if (auto out = r.reassemble_frame(h, std::get<sub::FrameFrag>(h.sub), now, int64_t{0})) done = std::move(out);
        }
        // Moving the data back lets the next frame reuse the buffer; without this the allocation
        // figure would no longer show the warm state.
        if (done) r.recycle(std::move(done->data));
        return done.has_value();
    };
    for (int i = 0; i < 4; ++i) one_frame();  // warm: the pool holds a buffer
    // Read after the warm-up, so the allocations of the first frames stay out of the average.
    const uint64_t before = g_allocations.load();
    const uint64_t completed_before = r.counters().frames_completed;
    for (auto _ : bench) benchmark::DoNotOptimize(one_frame());
    const uint64_t allocations = g_allocations.load() - before;
    bench.counters["allocs/frame"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    // Equals the iteration count when each pass yields a whole frame; a lower figure means the
    // time covers unfinished frames too.
    bench.counters["completed"] = static_cast<double>(r.counters().frames_completed - completed_before);
    bench.counters["fragments"] = static_cast<double>(datagrams.size());
}
BENCHMARK(BM_ReassembleFrame);

// A flood of first fragments, each of a new frame that claims the largest
// size allowed and never completes: what one such datagram costs the receive
// thread (before, every new frame cleared a whole 8 MiB buffer).
void BM_FragmentFlood(benchmark::State& bench) {
    const uint32_t total = uint32_t(ReassemblerLimits{}.max_frame_bytes);
    const uint16_t count = uint16_t((total + kFragmentBytes - 1) / kFragmentBytes);
    const std::vector<uint8_t> payload(kFragmentBytes, 0x5a);
    std::vector<uint8_t> datagram;
    Reassembler r;
    uint32_t frame_id = 0;
    for (auto _ : bench) {
        // A new id each time, with index 0 alone sent, leaves each frame waiting for its other
        // fragments.
        ++frame_id;
        (void)encode_link_frame({.sequence = frame_id, .timestamp_us = 1000, .session_id = 7, .channel = 1,
                                 .kind = PacketKind::FrameFrag},
                                sub::FrameFrag{.frame_id = frame_id,
                                               .frag_index = 0,
                                               .frag_count = count,
                                               .total_len = total,
                                               .codec = mv_core::FrameFormat::Jpeg},
                                payload, datagram);
        const auto decoded = decode_frame_header(datagram);
        const auto& h = std::get<FrameHeader>(decoded);
        auto out = r.reassemble_frame(h, std::get<sub::FrameFrag>(h.sub), 1000, std::nullopt);
        benchmark::DoNotOptimize(out);
    }
    bench.counters["dropped"] = static_cast<double>(r.counters().frames_dropped);
}
BENCHMARK(BM_FragmentFlood);

}  // namespace
