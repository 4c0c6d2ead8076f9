// The refresh task's tick, which runs every 8 ms while the window is open:
// with and without new tracking data. Targets: under 1 µs a tick and no heap
// allocation over 10,000 ticks (the "allocations" counter).
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <benchmark/benchmark.h>

#include "../mv-app/gui/ctl/tests/fake_runtime.hpp"
#include "counting_new.hpp"
#include "mirava/gui/root_view.hpp"
#include "mirava/overrides.hpp"

namespace {

using namespace std::chrono_literals;
using mirava::gui::Root;

void BM_RefreshTick(benchmark::State& state) {
    const bool with_data = state.range(0) != 0;
    std::string pattern = (std::filesystem::temp_directory_path() / "mirava-bench-refresh-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::filesystem::path dir = pattern;
    std::ofstream(dir / "mirava.toml") << "[providers.demo]\ntype = \"demo\"\n";
    auto store = mirava::ConfigStore::load(dir / "mirava.toml", {});
    auto fake = std::make_unique<mirava::gui::testing::FakeRuntime>();
    fake->start_with(mirava::Config::parse(store->current, fake->registry()));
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
            now += 8ms;
            // New data is a version the view has not taken in yet.
            if (with_data) root.snapshot_version = 0;
            benchmark::DoNotOptimize(mirava::gui::refresh_tick(root, 1, now, cx));
        }
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["ns_per_tick"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 10000, benchmark::Counter::kIsRate |
                                                                                 benchmark::Counter::kInvert);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_RefreshTick)->Arg(0)->Arg(1)->ArgName("data")->Unit(benchmark::kMicrosecond);

}  // namespace
