#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "mv_ui/driver.hpp"

// Every heap allocation of this program is counted, so the figures show what
// a warm frame allocates.
#include "counting_new.hpp"
#include "ui_live_page.hpp"

namespace {

using namespace mv_ui;
using namespace ui_bench;

void BM_LivePageFrame(benchmark::State& state) {
    const auto names = expression_names();
    std::vector<Bounds> recorded(kRows);
    App app;
    HeadlessDriver driver(app, {2200, 1200});
    driver.set_root([&](FrameContext& cx) -> Element& { return live_page(names, recorded, cx.frame_number()); });
    for (int i = 0; i < 3; ++i) driver.frame();  // warm: arena, caches and state grown

    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        driver.frame();
        benchmark::DoNotOptimize(recorded.data());
    }
    const std::uint64_t allocations = g_allocations.load() - before;
    state.counters["elements"] = double(count_elements(*driver.root()));
    state.counters["allocs_per_frame"] = double(allocations) / double(state.iterations());
}
BENCHMARK(BM_LivePageFrame)->Unit(benchmark::kMicrosecond);

// A pointer move over the laid-out page: the hit test, the hover update and
// the move's dispatch to the frame's listeners. Every move lands on another
// row, so the hovered row changes each time. Target: under 50 µs.
void BM_PointerMoveOverLivePage(benchmark::State& state) {
    const auto names = expression_names();
    std::vector<Bounds> recorded(kRows);
    App app;
    HeadlessDriver driver(app, {2200, 1200});
    driver.set_root([&](FrameContext& cx) -> Element& { return live_page(names, recorded, cx.frame_number()); });
    for (int i = 0; i < 3; ++i) driver.frame();
    std::vector<Point> targets;
    for (const Bounds& b : recorded) targets.push_back({b.x + b.width / 2, b.y + b.height / 2});
    for (const Point& p : targets) driver.move_pointer(p);  // warm

    std::size_t i = 0;
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        driver.move_pointer(targets[i]);
        i = (i + 7) % targets.size();
    }
    const std::uint64_t allocations = g_allocations.load() - before;
    state.counters["allocs_per_move"] = double(allocations) / double(state.iterations());
    app.take_repaint();
}
BENCHMARK(BM_PointerMoveOverLivePage)->Unit(benchmark::kMicrosecond);

}  // namespace
