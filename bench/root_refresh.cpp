// The refresh task: its look on its own thread, every 8 ms while the window
// is open, over snapshots that move and snapshots where only fusion's time
// does; and the tick on the UI thread, with and without news. Targets: under
// 1 µs a look or a tick and no heap allocation over 10,000 of them (the
// "allocations" counter).
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <benchmark/benchmark.h>

#include "../mv-gui/controller/tests/fake_runtime.hpp"
#include "counting_new.hpp"
#include "mv_gui/refresh_watch.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_runtime/overrides.hpp"

namespace {

using namespace std::chrono_literals;
using mv_gui::Root;

// Times the UI-thread tick and the watcher's look separately, 10,000 calls per benchmark
// iteration, on a made-up clock that moves 8 ms per call, so nothing sleeps. The argument picks
// the case: ticks with or without data, or looks at snapshots with or without a changing
// expression. Both benchmarks read g_allocations just before and after the inner loop and add up
// the difference, so allocations made during setup stay out of the reported total.
void BM_RefreshTick(benchmark::State& state) {
    const bool with_data = state.range(0) != 0;
    std::string pattern = (std::filesystem::temp_directory_path() / "mirava-bench-refresh-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::filesystem::path dir = pattern;
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before ConfigStore::load reads it.
    std::ofstream(dir / "mirava.toml") << "[providers.demo]\ntype = \"demo\"\n";
    auto store = mv_runtime::ConfigStore::load(dir / "mirava.toml", {});
    auto fake = std::make_unique<mv_gui::testing::FakeRuntime>();
    // This has to come before Root is built: the parse needs both the store and the fake's
    // registry, and both are moved away below.
    fake->start_with(mv_runtime::Config::parse(store->current, fake->registry()));
    fake->snapshots.send(mv_core::TrackingSnapshot::initial({}));
    Root root(std::move(fake), store.release_value());
    root.hidden = false;
    root.refresh_id = 1;
    root.window_active = false;  // repaints only every 33 ms: most ticks decide not to
    mv_ui::App app;
    mv_ui::Context<Root> cx(app, {});
    mv_ui::Instant now{1s};

    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t before = g_allocations.load(std::memory_order_relaxed);
        for (int i = 0; i < 10000; ++i) {
            // The clock carries on across iterations. Four ticks cover 32 ms, so a 33 ms repaint
            // interval takes at least five ticks to pass.
            now += 8ms;
            benchmark::DoNotOptimize(mv_gui::refresh_tick(root, 1, now, with_data, cx));
        }
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
    state.counters["allocations"] = static_cast<double>(allocations);
    // The inverted rate is seconds per tick, not a plain count of nanoseconds: 10,000 ticks in 2
    // ms give 2e-7, which the console prints as 200n.
    state.counters["ns_per_tick"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 10000, benchmark::Counter::kIsRate |
                                                                                 benchmark::Counter::kInvert);
    // With an error code, a failed removal is ignored instead of throwing.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_RefreshTick)->Arg(0)->Arg(1)->ArgName("data")->Unit(benchmark::kMicrosecond);

void BM_RefreshLook(benchmark::State& state) {
    const bool moving = state.range(0) != 0;
    mv_base::Watch<mv_core::TrackingSnapshot> snapshots{mv_core::TrackingSnapshot::initial({})};
    mv_core::GrayFrameWatch camera{std::nullopt};
    mv_gui::RefreshWatch watch(snapshots, camera, mv_base::CancelToken{});
    watch.shown.shows_live = true;
    watch.shown.window_active = false;
    mv_ui::Instant now{1s};
    auto next = mv_core::TrackingSnapshot::initial({});
    uint64_t allocations = 0, wakes = 0;
    int serial = 0;
    for (auto _ : state) {
        const uint64_t before = g_allocations.load(std::memory_order_relaxed);
        for (int i = 0; i < 10000; ++i) {
            now += 8ms;
            // Fusion's way: a new snapshot every tick, its storage reused.
            next.time += 8ms;
            // The value runs 0.01, 0.02 and so on to 0.99, then 0, so it differs from the one sent
            // just before.
            if (moving) next.expressions[0] = float(++serial % 100) / 100.0f;
            next = snapshots.exchange(std::move(next));
            const auto wake = watch.look(now);
            if (wake.wake) {
                ++wakes;
                // The loop plays the UI thread here: after a wake it records a repaint and a tick
                // at the current time, so later looks are measured against those and not against
                // the start.
                watch.shown.last_repaint = now.count();
                watch.shown.last_tick = now.count();
            }
        }
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    }
    state.counters["allocations"] = static_cast<double>(allocations);
    // One iteration is 10,000 × 8 ms = 80 s of simulated time, so 2,400 wakes in one iteration
    // read as 30 per second, however fast the loop really ran.
    state.counters["ui_wakes_per_s"] = static_cast<double>(wakes) / (static_cast<double>(state.iterations()) * 80.0);
    state.counters["ns_per_look"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 10000, benchmark::Counter::kIsRate |
                                                                                 benchmark::Counter::kInvert);
}
BENCHMARK(BM_RefreshLook)->Arg(0)->Arg(1)->ArgName("moving")->Unit(benchmark::kMicrosecond);

}  // namespace
