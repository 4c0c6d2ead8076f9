// OSC writing and decoding: our writer against liblo and oscpack building the
// same bundles of at most 1200 bytes, change detection on an unchanged frame,
// decoding a full bundle, and heap allocations per frame.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "mv_consumers/frame_encode.hpp"
#include "mv_formats/osc_decode.hpp"
#include "mv_formats/osc_write.hpp"
#include "mv_core/tracking.hpp"

#ifdef MIRAVA_HAVE_LIBLO
#include <lo/lo.h>
#endif
#ifdef MIRAVA_HAVE_OSCPACK
#include <osc/OscOutboundPacketStream.h>
#include <osc/OscReceivedElements.h>
#endif

namespace {

std::atomic<size_t> g_allocations{0};

}  // namespace

// noinline keeps g++ from pairing the inlined malloc with a sized delete and
// warning about a mismatch that is not there.
[[gnu::noinline]] void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

// A few hundred float parameters, as the default avatar set sends them.
struct FrameSet {
    std::vector<std::string> addresses;
    std::vector<float> values;

    FrameSet() {
        for (const char* suffix : {"", "Raw", "Smooth"})
            for (auto e : mv_core::Expression::ALL)
                addresses.push_back(fmt::format("/avatar/parameters/FT/v2/{}{}", e.name(), suffix));
        values.resize(addresses.size());
        step(0);
    }
    void step(unsigned frame) {
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<float>((i * 37 + frame * 11) % 1000) / 1000.0f;
    }
};

const FrameSet& frame_set() {
    static const FrameSet set;
    return set;
}

// allocations: operator new calls, or none for a C library that uses malloc.
void set_counters(benchmark::State& state, std::optional<size_t> allocations, size_t bytes) {
    state.counters["messages/frame"] = static_cast<double>(frame_set().addresses.size());
    if (allocations)
        state.counters["allocs/frame"] =
            benchmark::Counter(static_cast<double>(*allocations), benchmark::Counter::kAvgIterations);
    state.counters["bytes/frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_FullFrame_Mirava(benchmark::State& state) {
    FrameSet set = frame_set();
    mv_formats::OscPacketBuffers packets;
    mv_formats::OscChangeSlots slots;
    unsigned frame = 0;
    size_t allocations = 0, bytes = 0;
    for (auto _ : state) {
        set.step(++frame);
        const size_t before = g_allocations.load(std::memory_order_relaxed);
        mv_formats::OscBundleWriter w(packets, slots, mv_formats::OscFrameKind::Forced);
        for (size_t i = 0; i < set.addresses.size(); ++i)
            w.push_message(set.addresses[i], {mv_formats::OscOutArg::from_float(set.values[i])});
        for (const auto& p : w.finish()) bytes += p.size();
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(packets.buffers.data());
    }
    set_counters(state, allocations, bytes);
}
BENCHMARK(BM_FullFrame_Mirava);

void BM_UnchangedFrame_Mirava(benchmark::State& state) {
    const FrameSet& set = frame_set();
    mv_formats::OscPacketBuffers packets;
    mv_formats::OscChangeSlots slots;
    auto frame = [&] {
        mv_formats::OscBundleWriter w(packets, slots, mv_formats::OscFrameKind::Changes);
        for (size_t i = 0; i < set.addresses.size(); ++i)
            w.push_message(set.addresses[i], {mv_formats::OscOutArg::from_float(set.values[i])});
        return w.finish().size();
    };
    frame();
    size_t allocations = 0, sent = 0;
    for (auto _ : state) {
        const size_t before = g_allocations.load(std::memory_order_relaxed);
        sent += frame();
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    }
    if (sent != 0) state.SkipWithError("an unchanged frame wrote packets");
    set_counters(state, allocations, 0);
}
BENCHMARK(BM_UnchangedFrame_Mirava);

#ifdef MIRAVA_HAVE_LIBLO
void BM_FullFrame_Liblo(benchmark::State& state) {
    FrameSet set = frame_set();
    std::vector<std::vector<uint8_t>> out(8, std::vector<uint8_t>(mv_formats::kOscBufferCapacity * 2));
    unsigned frame = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        set.step(++frame);
        size_t packet = 0;
        lo_bundle bundle = lo_bundle_new(LO_TT_IMMEDIATE);
        size_t length = 16;
        auto flush = [&] {
            size_t size = out[packet].size();
            lo_bundle_serialise(bundle, out[packet].data(), &size);
            bytes += size;
            packet = (packet + 1) % out.size();
            lo_bundle_free_recursive(bundle);
        };
        for (size_t i = 0; i < set.addresses.size(); ++i) {
            lo_message m = lo_message_new();
            lo_message_add_float(m, set.values[i]);
            const size_t size = lo_message_length(m, set.addresses[i].c_str());
            if (length > 16 && length + 4 + size > mv_formats::kOscMaxPacket) {
                flush();
                bundle = lo_bundle_new(LO_TT_IMMEDIATE);
                length = 16;
            }
            lo_bundle_add_message(bundle, set.addresses[i].c_str(), m);
            length += 4 + size;
        }
        flush();
    }
    set_counters(state, std::nullopt, bytes);
}
BENCHMARK(BM_FullFrame_Liblo);
#endif

#ifdef MIRAVA_HAVE_OSCPACK
void BM_FullFrame_Oscpack(benchmark::State& state) {
    FrameSet set = frame_set();
    std::vector<char> buffer(mv_formats::kOscBufferCapacity);
    unsigned frame = 0;
    size_t allocations = 0, bytes = 0;
    for (auto _ : state) {
        set.step(++frame);
        const size_t before = g_allocations.load(std::memory_order_relaxed);
        osc::OutboundPacketStream p(buffer.data(), buffer.size());
        p << osc::BeginBundle(1);
        const mv_formats::OscOutArg arg = mv_formats::OscOutArg::from_float(0);
        for (size_t i = 0; i < set.addresses.size(); ++i) {
            // oscpack cannot size a message before writing it; ours computes it.
            const size_t size = mv_formats::osc_message_size(set.addresses[i].size(), std::span(&arg, 1));
            if (p.Size() > 16 && p.Size() + 4 + size > mv_formats::kOscMaxPacket) {
                p << osc::EndBundle;
                bytes += p.Size();
                benchmark::DoNotOptimize(p.Data());
                p.Clear();
                p << osc::BeginBundle(1);
            }
            p << osc::BeginMessage(set.addresses[i].c_str()) << set.values[i] << osc::EndMessage;
        }
        p << osc::EndBundle;
        bytes += p.Size();
        benchmark::DoNotOptimize(p.Data());
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    }
    set_counters(state, allocations, bytes);
}
BENCHMARK(BM_FullFrame_Oscpack);
#endif

// The default layout's whole frame (flags, 109 floats, native eye) through
// encode_frame, every value changing, then unchanged.
void BM_DefaultLayoutFrame(benchmark::State& state) {
    const bool unchanged = state.range(0) != 0;
    auto layout = mv_consumers::OscSender{}.frame_layout();
    mv_core::TrackingSnapshot snapshot;
    mv_formats::OscPacketBuffers packets;
    mv_formats::OscChangeSlots slots;
    auto frame = [&](mv_formats::OscFrameKind kind) {
        mv_formats::OscBundleWriter w(packets, slots, kind);
        mv_consumers::encode_frame(layout, snapshot, true, true, true, w);
        return w.finish().size();
    };
    frame(mv_formats::OscFrameKind::Forced);
    unsigned step = 0;
    size_t allocations = 0;
    for (auto _ : state) {
        if (!unchanged) {
            ++step;
            for (size_t i = 0; i < snapshot.expressions.size(); ++i)
                snapshot.expressions[i] = static_cast<float>((i * 13 + step) % 100) / 100.0f;
            snapshot.left.gaze_x = static_cast<float>(step % 7) / 10.0f;
        }
        const size_t before = g_allocations.load(std::memory_order_relaxed);
        benchmark::DoNotOptimize(frame(mv_formats::OscFrameKind::Changes));
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    }
    state.counters["allocs/frame"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DefaultLayoutFrame)->ArgName("unchanged")->Arg(0)->Arg(1);

// One packet of about 1200 bytes from our writer, for every decoder.
const std::vector<uint8_t>& full_bundle() {
    static const std::vector<uint8_t> bytes = [] {
        const FrameSet& set = frame_set();
        mv_formats::OscPacketBuffers packets;
        for (size_t i = 0; i < set.addresses.size(); ++i) {
            const mv_formats::OscOutArg arg = mv_formats::OscOutArg::from_float(set.values[i]);
            encode_bundle_message(packets, set.addresses[i], std::span(&arg, 1));
            if (packets.in_use > 1) break;
        }
        return packets.buffers[0];
    }();
    return bytes;
}

void BM_DecodeBundle_Mirava(benchmark::State& state) {
    const auto& bytes = full_bundle();
    float sum = 0;
    for (auto _ : state) {
        auto r = mv_formats::decode_osc_packet(bytes);
        for (const auto& p : r.value().packet.bundle().content) sum += std::get<float>(p.message().args[0].value);
    }
    benchmark::DoNotOptimize(sum);
    state.counters["bundle bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeBundle_Mirava);

#ifdef MIRAVA_HAVE_LIBLO
int liblo_handler(const char*, const char*, lo_arg** argv, int, lo_message, void* user) {
    *static_cast<float*>(user) += argv[0]->f;
    return 0;
}

void BM_DecodeBundle_Liblo(benchmark::State& state) {
    std::vector<uint8_t> bytes = full_bundle();
    float sum = 0;
    lo_server server = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
    if (!server) {
        state.SkipWithError("liblo server");
        return;
    }
    lo_server_add_method(server, nullptr, nullptr, liblo_handler, &sum);
    for (auto _ : state) lo_server_dispatch_data(server, bytes.data(), bytes.size());
    lo_server_free(server);
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_DecodeBundle_Liblo);
#endif

#ifdef MIRAVA_HAVE_OSCPACK
void BM_DecodeBundle_Oscpack(benchmark::State& state) {
    const auto& bytes = full_bundle();
    float sum = 0;
    for (auto _ : state) {
        osc::ReceivedPacket packet(reinterpret_cast<const char*>(bytes.data()), static_cast<osc::osc_bundle_element_size_t>(bytes.size()));
        osc::ReceivedBundle bundle(packet);
        for (auto e = bundle.ElementsBegin(); e != bundle.ElementsEnd(); ++e) {
            osc::ReceivedMessage m(*e);
            benchmark::DoNotOptimize(m.AddressPattern());
            sum += m.ArgumentsBegin()->AsFloat();
        }
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_DecodeBundle_Oscpack);
#endif

}  // namespace
