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

#include "../mv-gui/controller/tests/fake_runtime.hpp"
#include "counting_new.hpp"
#include "mv_gui/headless_root_window.hpp"
#include "mv_gui/live_filter.hpp"
#include "mv_gui/root_render.hpp"
#include "mv_runtime/overrides.hpp"
#include "mv_ui/fonts.hpp"
#include "mv_ui/paint.hpp"

#include "live_window.hpp"

namespace {

void BM_LivePageFrame(benchmark::State& state) {
    LiveWindow w;
    measure_frames(state, [&] { w.frame(); }, &g_allocations);
}
BENCHMARK(BM_LivePageFrame)->Unit(benchmark::kMicrosecond);

void BM_LivePageAllocationsOverTenThousandFrames(benchmark::State& state) {
    allocations_over_ten_thousand_frames(state, [] { return std::make_unique<LiveWindow>(); }, g_allocations);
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
