// The Live page as the window draws it at 1600 × 1000 on one core: all 88
// expressions in three columns, the eye card with both eyes painted, and
// the sidebar, with a new snapshot every frame (the demo at the fusion
// rate). Reported: median and p99 of build, layout and paint together, and
// heap allocations a frame over the first and the last thousand of 10,000
// frames. Then the filter over all 97 channels, parsed once.
//
// Targets: a frame under 4 ms (the interval is 33 ms); allocations flat;
// the filter under 0.1 ms.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <imgui.h>

#include <benchmark/benchmark.h>

#include "../mv-app/gui/ctl/tests/fake_runtime.hpp"
#include "counting_new.hpp"
#include "mirava/gui/headless_root_window.hpp"
#include "mirava/gui/live_filter.hpp"
#include "mirava/gui/root_render.hpp"
#include "mirava/overrides.hpp"
#include "mv_ui/fonts.hpp"
#include "mv_ui/paint.hpp"

#include "live_window.hpp"

namespace {

void BM_LivePageFrame(benchmark::State& state) {
    LiveWindow w;
    std::vector<double> times;
    times.reserve(1 << 16);
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        w.frame();
        if (times.size() < times.capacity())
            times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    state.counters["median_us"] = times[times.size() / 2];
    state.counters["p99_us"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    state.counters["allocs_per_frame"] = double(g_allocations.load() - before) / double(state.iterations());
    if (!g_fonts) state.SetLabel("no fonts: paint skipped");
}
BENCHMARK(BM_LivePageFrame)->Unit(benchmark::kMicrosecond);

void BM_LivePageAllocationsOverTenThousandFrames(benchmark::State& state) {
    for (auto _ : state) {
        LiveWindow w;
        uint64_t first = 0, last = 0;
        for (int i = 0; i < 10'000; ++i) {
            const uint64_t before = g_allocations.load();
            w.frame();
            const uint64_t n = g_allocations.load() - before;
            if (i < 1000) first += n;
            if (i >= 9000) last += n;
        }
        state.counters["allocs_per_frame_first_1000"] = double(first) / 1000;
        state.counters["allocs_per_frame_last_1000"] = double(last) / 1000;
    }
}
BENCHMARK(BM_LivePageAllocationsOverTenThousandFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

// Parsed once, then tested against every channel, as one render does.
void BM_LiveFilterOverAllChannels(benchmark::State& state, const char* text) {
    for (auto _ : state) {
        const LiveFilter filter(text);
        size_t passed = 0;
        for (size_t i = 0; i < mv_core::kAdjustChannelCount; ++i)
            passed += filter.matches(mv_core::AdjustChannel::from_ordinal(i));
        benchmark::DoNotOptimize(passed);
    }
}
BENCHMARK_CAPTURE(BM_LiveFilterOverAllChannels, substring, "corner")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LiveFilterOverAllChannels, pattern, "mouth*pull*")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LiveFilterOverAllChannels, group, "@mouth")->Unit(benchmark::kMicrosecond);

}  // namespace
