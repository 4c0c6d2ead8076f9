// Steam Link eyes: one bundle of 5 messages (a gaze point, two eyelids, the
// combined eyelid and a lower gaze form) through the reading and into one eye
// sample (target under 2 µs, no heap allocation once warm).

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "mirava_testing/osc_bytes.hpp"
#include "mv_providers/steamlink_eyes.hpp"

// Every heap allocation of this program is counted.
#include "counting_new.hpp"

namespace {

namespace osc = mirava_testing::osc_bytes;

std::vector<uint8_t> five_bundle() {
    return osc::bundle({osc::msg("/sl/eye/EyeTrackedGazePoint", {osc::f(0.1f), osc::f(-0.05f), osc::f(-1.0f)}),
                        osc::msg("/sl/eye/LeftEyeLid", {osc::f(0.8f)}), osc::msg("/sl/eye/RightEyeLid", {osc::f(0.7f)}),
                        osc::msg("/sl/eye/EyeOpenness", {osc::f(0.75f)}),
                        osc::msg("/sl/eye/CenterPitchYaw", {osc::f(2.0f), osc::f(3.0f)})});
}

void BM_FiveMessagesIntoOneEyeSample(benchmark::State& state) {
    const auto datagram = five_bundle();
    mv_providers::SteamlinkChannels channels;
    size_t count = 0;
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        count = mv_providers::steamlink_read_datagram(channels, datagram, 45.0f);
        auto eye = mv_providers::steamlink_eye_sample(channels);
        benchmark::DoNotOptimize(eye);
    }
    const uint64_t allocations = g_allocations.load() - before;
    state.counters["messages"] = static_cast<double>(count);
    state.counters["allocations"] = static_cast<double>(allocations);
    if (count != 5 || channels.gaze_rank != 3) state.SkipWithError("the bundle did not read whole");
}
BENCHMARK(BM_FiveMessagesIntoOneEyeSample);

}  // namespace
