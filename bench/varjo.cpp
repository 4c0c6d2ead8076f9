/*
 * Builds one hundred synthetic gaze samples by writing values at fixed byte offsets, then replays
 * them in a loop through one mapper, timing a mapping and a status query per sample. The shared
 * allocation counter is read before and after the loop, and the run is marked as failed if it grew
 * while every status was Active.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "mv_providers/varjo/gaze.hpp"

// Every heap allocation of this program is counted: the mapping of a tracked
// sample must not allocate (the target is well under 0.5 µs a sample).
#include "counting_new.hpp"

namespace {

using namespace mv_providers::varjo;

// The width written follows the type of `value`: 4.0 instead of 4.0f at offset 28 would write
// eight bytes and run over the field at 32.
template <class T>
void put(std::byte* bytes, size_t offset, T value) {
    std::memcpy(bytes + offset, &value, sizeof value);
}

struct Sample {
    VarjoGazeRecord gaze;
    VarjoMeasurementRecord measurement;
};

// A second of 100 Hz samples: both eyes tracked with a blink and a one-eyed
// stretch, so every branch of a normal stream runs.
std::vector<Sample> stream() {
    std::vector<Sample> out(100);
    for (size_t i = 0; i < out.size(); ++i) {
        Sample& s = out[i];
        const double t = double(i) / 100;
        put(s.gaze.bytes.data(), 24, 0.2 * t);
        put(s.gaze.bytes.data(), 32, -0.1 * t);
        put(s.gaze.bytes.data(), 72, 0.25 * t);
        put(s.gaze.bytes.data(), 80, -0.1 * t);
        put(s.gaze.bytes.data(), 120, 0.22 * t);
        put(s.gaze.bytes.data(), 128, -0.1 * t);
        // Samples 40 to 43 put 1 in both status fields; 70 to 74 put it only in the one at 176.
        const bool blink = i >= 40 && i < 44;
        const bool one_eyed = i >= 70 && i < 75;
        put(s.gaze.bytes.data(), 168, int64_t{blink ? 1 : 3});
        put(s.gaze.bytes.data(), 176, int64_t{blink || one_eyed ? 1 : 3});
        put(s.gaze.bytes.data(), 184, int64_t{2});
        put(s.measurement.bytes.data(), 28, 4.0f);
        put(s.measurement.bytes.data(), 32, 4.2f);
        // Outside the blink this rises with time: sample 50 has t = 0.5 and gets 0.875.
        put(s.measurement.bytes.data(), 44, blink ? 0.05f : 0.8f + 0.15f * float(t));
        put(s.measurement.bytes.data(), 48, blink ? 0.05f : 0.8f);
    }
    return out;
}

void BM_MapGazeThenStatus(benchmark::State& state) {
    GazeMapping settings;
    settings.openness = OpennessStrategy(state.range(0));
    VarjoGazeMapper mapper(settings);
    const std::vector<Sample> samples = stream();
    size_t i = 0;
    uint64_t active = 0;
    // Read after the samples and mapper exist, so their own allocations are not counted.
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        const Sample& s = samples[i];
        // Wraps from 99 to 0, so a run of any length repeats the stream.
        i = i + 1 == samples.size() ? 0 : i + 1;
        auto eye = mapper.map_gaze(s.gaze, s.measurement);
        auto status = mapper.gaze_status(s.gaze);
        benchmark::DoNotOptimize(eye);
        active += status.kind == mv_core::ModuleStatus::Kind::Active;
        benchmark::DoNotOptimize(status);
    }
    const uint64_t allocations = g_allocations.load() - before;
    state.counters["allocs"] = static_cast<double>(allocations);
    if (allocations != 0 && active == static_cast<uint64_t>(state.iterations())) state.SkipWithError("allocated while Active");
}
// Both ends are included: five runs, each with a new mapper.
BENCHMARK(BM_MapGazeThenStatus)
    ->ArgName("strategy")
    ->DenseRange(0, 4)
    ->Unit(benchmark::kNanosecond);

}  // namespace
