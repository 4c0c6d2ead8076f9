// Babble OSC: one bundle of all 66 values the samples read, through the
// reading and into both samples (target under 10 µs, no heap allocation once
// warm).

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

#include "mv_providers/babble/osc_values.hpp"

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

// Baballonia's addresses: every eye key and face name, in its own case.
std::vector<uint8_t> full_bundle() {
    std::vector<std::string> names;
    for (const char* p : {"LeftEye", "RightEye", "CombinedEye"})
        for (const char* x : {"X", "Y", "Lid", "PupilDiameter", "Widen", "Squint", "Dilation"})
            names.push_back(std::string(p) + x);
    std::string last;
    for (const auto& row : mv_providers::babble_face_map)
        if (row.name != last) names.push_back(std::string(last = row.name));
    std::vector<uint8_t> b;
    put_string(b, "#bundle");
    put32(b, 0);
    put32(b, 1);
    float v = 0.01f;
    for (const auto& name : names) {
        std::vector<uint8_t> m;
        put_string(m, "/avatar/parameters/" + name);
        put_string(m, ",f");
        put32(m, std::bit_cast<uint32_t>(v += 0.01f));
        put32(b, static_cast<uint32_t>(m.size()));
        b.insert(b.end(), m.begin(), m.end());
    }
    return b;
}

void BM_BundleIntoBothSamples(benchmark::State& state) {
    const auto datagram = full_bundle();
    mv_providers::BabbleOscValues values;
    size_t count = 0;
    const size_t before = g_allocations.load();
    for (auto _ : state) {
        count = mv_providers::babble_read_datagram(values, datagram);
        auto eye = mv_providers::babble_eye_sample(values);
        auto lip = mv_providers::babble_lip_sample(values);
        benchmark::DoNotOptimize(eye);
        benchmark::DoNotOptimize(lip);
    }
    const size_t allocations = g_allocations.load() - before;
    state.counters["values"] = static_cast<double>(count);
    state.counters["allocations"] = static_cast<double>(allocations);
    if (count != 66 || values.stored() != 66) state.SkipWithError("the bundle did not read whole");
}
BENCHMARK(BM_BundleIntoBothSamples);

}  // namespace
