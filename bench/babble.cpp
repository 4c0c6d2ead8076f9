// Babble OSC: one bundle of all 66 values the samples read, through the
// reading and into both samples (target under 10 µs, no heap allocation once
// warm).

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mirava_testing/osc_bytes.hpp"
#include "mv_providers/babble/osc_values.hpp"

// Every heap allocation of this program is counted.
#include "counting_new.hpp"

namespace {

namespace osc = mirava_testing::osc_bytes;

// Baballonia's addresses: every eye key and face name, in its own case.
std::vector<uint8_t> full_bundle() {
    std::vector<std::string> names;
    for (const char* p : {"LeftEye", "RightEye", "CombinedEye"})
        for (const char* x : {"X", "Y", "Lid", "PupilDiameter", "Widen", "Squint", "Dilation"})
            names.push_back(std::string(p) + x);
    std::string last;
    for (const auto& row : mv_providers::babble_face_map)
        if (row.name != last) names.push_back(std::string(last = row.name));
    std::vector<osc::Bytes> messages;
    float v = 0.01f;
    for (const auto& name : names) messages.push_back(osc::msg("/avatar/parameters/" + name, {osc::f(v += 0.01f)}));
    return osc::bundle(messages);
}

void BM_BundleIntoBothSamples(benchmark::State& state) {
    const auto datagram = full_bundle();
    mv_providers::BabbleOscValues values;
    size_t count = 0;
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        count = mv_providers::babble_read_datagram(values, datagram);
        auto eye = mv_providers::babble_eye_sample(values);
        auto lip = mv_providers::babble_lip_sample(values);
        benchmark::DoNotOptimize(eye);
        benchmark::DoNotOptimize(lip);
    }
    const uint64_t allocations = g_allocations.load() - before;
    state.counters["values"] = static_cast<double>(count);
    state.counters["allocations"] = static_cast<double>(allocations);
    if (count != 66 || values.stored() != 66) state.SkipWithError("the bundle did not read whole");
}
BENCHMARK(BM_BundleIntoBothSamples);

}  // namespace
