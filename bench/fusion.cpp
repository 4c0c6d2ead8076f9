/*
 * Measures the time and heap allocations of fusion ticks and of event ingestion. The benchmarks
 * start from a warmed state with twenty rules, then read g_allocations just before and after the
 * timed loop, so setup is not counted. One tick form refills a kept snapshot, the other returns a
 * new one, and the last benchmark only ingests events.
 */
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "mv_core/fusion.hpp"

// Every heap allocation of this program is counted, so the figures show
// whether a warm tick allocates.
#include "counting_new.hpp"

namespace {

using namespace mv_base;
using namespace mv_core;

const Instant kStart = MonotonicClock::now();

// 20 rules of five targets each (100 in all) spread over the channels; the
// first ten stretch observed ranges.
FusionParams busy_params() {
    FusionParams p;
    // The owners are the names that eye_event and lip_event put in their events; change them
    // together.
    p.eye_owner = "headset";
    p.lip_owner = "face-tracker";
    for (int r = 0; r < 20; ++r) {
        FusionRule rule;
        rule.name = fmt::format("rule{:02}", r);
        // Steps through the ordinals by seven and wraps at the channel count: rule 1, target 2
        // starts from 7 * 7 = 49.
        for (int k = 0; k < 5; ++k) rule.targets.push_back(AdjustChannel::from_ordinal((r * 5 + k) * 7 % kAdjustChannelCount));
        rule.multiplier = 1.1f;
        rule.bias = -0.02f;
        rule.range = r < 10 ? RangeMode::Observed : RangeMode::Fixed;
        p.rules.push_back(std::move(rule));
    }
    return p;
}

ProviderEvent eye_event(float v, Instant t) {
    EyeSample s;
    // The first value is mirrored between the eyes: v = 0.9 gives about 0.4 here and -0.4 on the
    // right.
    s.left = {v - 0.5f, 0.1f, v, 0.4f};
    s.right = {0.5f - v, -0.1f, v, 0.45f};
    s.expressions.fill(v);
    return ProviderEvent::Eye{"headset", s, t};
}

ProviderEvent lip_event(float v, Instant t) {
    LipSample s;
    s.expressions.fill(v);
    return ProviderEvent::Lip{"face-tracker", t, s};
}

// A state whose ranges have already seen the extremes of the values the
// benchmark feeds, as after a while of use.
FusionState warm_state() {
    FusionState state(busy_params());
    // 0.1 and 0.9 enclose what the ingest benchmark feeds (0.2 to 0.7). A value outside them could
    // widen an observed range during measurement.
    for (const float v : {0.1f, 0.9f, 0.5f}) {
        state.ingest(eye_event(v, kStart));
        state.ingest(lip_event(v, kStart));
        state.tick(kStart);
    }
    return state;
}

void BM_FusionTick(benchmark::State& bench) {
    FusionState state = warm_state();
    TrackingSnapshot out = state.tick(kStart);
    Instant now = kStart;
    const uint64_t before = g_allocations.load();
    for (auto _ : bench) {
        // Simulated time, with no waiting: 10,000 iterations advance it by one second.
        now += std::chrono::microseconds(100);
        state.tick_into(now, out);
        benchmark::DoNotOptimize(out);
    }
    const uint64_t allocations = g_allocations.load() - before;
    // The raw total shows even one stray allocation, which the average below would shrink to
    // almost nothing over many iterations.
    bench.counters["allocs"] = static_cast<double>(allocations);
    bench.counters["allocs/tick"] = benchmark::Counter(static_cast<double>(allocations),
                                                       benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FusionTick);

// The form the loop publishes: a fresh snapshot value per tick.
void BM_FusionTickByValue(benchmark::State& bench) {
    FusionState state = warm_state();
    Instant now = kStart;
    const uint64_t before = g_allocations.load();
    for (auto _ : bench) {
        now += std::chrono::microseconds(100);
        // Built and destroyed inside the loop, so any allocation the snapshot needs counts against
        // the tick.
        TrackingSnapshot s = state.tick(now);
        benchmark::DoNotOptimize(s);
    }
    const uint64_t allocations = g_allocations.load() - before;
    bench.counters["allocs/tick"] = benchmark::Counter(static_cast<double>(allocations),
                                                       benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FusionTickByValue);

void BM_FusionIngestBatchOf10(benchmark::State& bench) {
    FusionState state = warm_state();
    std::vector<ProviderEvent> batch;
    for (int i = 0; i < 5; ++i) {
        batch.push_back(eye_event(0.2f + 0.1f * static_cast<float>(i), kStart));
        batch.push_back(lip_event(0.7f - 0.1f * static_cast<float>(i), kStart));
    }
    const uint64_t before = g_allocations.load();
    for (auto _ : bench) {
        // One iteration is ten events, so both the time and allocs/batch are per ten, not per
        // event.
        for (const ProviderEvent& e : batch) state.ingest(e);
        benchmark::ClobberMemory();
    }
    const uint64_t allocations = g_allocations.load() - before;
    bench.counters["allocs/batch"] = benchmark::Counter(static_cast<double>(allocations),
                                                        benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FusionIngestBatchOf10);

}  // namespace
