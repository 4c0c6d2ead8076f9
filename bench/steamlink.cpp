// Steam Link eyes: one bundle of 5 messages (a gaze point, two eyelids, the
// combined eyelid and a lower gaze form) through the reading and into one eye
// sample (target under 2 µs, no heap allocation once warm).

// Allocations are counted by replacing the global operator new and delete
// below; g++ cannot see that they pair and warns at every inlined delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <atomic>
#include <bit>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mv_providers/steamlink_eyes.hpp"

namespace {
std::atomic<size_t> g_allocations{0};
}

void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

void put_string(std::vector<uint8_t>& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    do b.push_back(0);
    while (b.size() % 4);
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

std::vector<uint8_t> message(const std::string& address, const std::vector<float>& values) {
    std::vector<uint8_t> m;
    put_string(m, address);
    put_string(m, "," + std::string(values.size(), 'f'));
    for (float v : values) put32(m, std::bit_cast<uint32_t>(v));
    return m;
}

std::vector<uint8_t> five_bundle() {
    std::vector<uint8_t> b;
    put_string(b, "#bundle");
    put32(b, 0);
    put32(b, 1);
    for (const auto& m : {message("/sl/eye/EyeTrackedGazePoint", {0.1f, -0.05f, -1.0f}),
                          message("/sl/eye/LeftEyeLid", {0.8f}), message("/sl/eye/RightEyeLid", {0.7f}),
                          message("/sl/eye/EyeOpenness", {0.75f}), message("/sl/eye/CenterPitchYaw", {2.0f, 3.0f})}) {
        put32(b, static_cast<uint32_t>(m.size()));
        b.insert(b.end(), m.begin(), m.end());
    }
    return b;
}

void BM_FiveMessagesIntoOneEyeSample(benchmark::State& state) {
    const auto datagram = five_bundle();
    mv_providers::SteamlinkChannels channels;
    size_t count = 0;
    const size_t before = g_allocations.load();
    for (auto _ : state) {
        count = mv_providers::steamlink_read_datagram(channels, datagram, 45.0f);
        auto eye = mv_providers::steamlink_eye_sample(channels);
        benchmark::DoNotOptimize(eye);
    }
    const size_t allocations = g_allocations.load() - before;
    state.counters["messages"] = static_cast<double>(count);
    state.counters["allocations"] = static_cast<double>(allocations);
    if (count != 5 || channels.gaze_rank != 3) state.SkipWithError("the bundle did not read whole");
}
BENCHMARK(BM_FiveMessagesIntoOneEyeSample);

}  // namespace
