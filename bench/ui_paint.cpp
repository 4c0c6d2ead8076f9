// The painter and the window: painting the Live-page-shaped tree into a draw
// list (target: under 2 ms), a whole frame of a real window under Xvfb
// (layout, paint, submit through Mesa's llvmpipe, swap), and the CPU an open
// window that nothing changes uses while its loop sleeps (near zero).
#include <time.h>
#include <unistd.h>

#include <imgui.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../testing/include/mirava_testing/peers.hpp"
#include "bench_display.hpp"
#include "counting_new.hpp"
#include "mv_ui/application.hpp"
#include "mv_ui/driver.hpp"
#include "mv_ui/fonts.hpp"
#include "mv_ui/paint.hpp"
#include "ui_live_page.hpp"

namespace {

using namespace mv_ui;
using namespace ui_bench;
using namespace std::chrono_literals;

void BM_PaintLivePage(benchmark::State& state) {
    auto fonts = FontRegistry::create({});
    if (!fonts) {
        state.SkipWithError(fonts.error().message().c_str());
        return;
    }
    FontMeasurer measurer(**fonts);
    const auto names = expression_names();
    std::vector<Bounds> recorded(kRows);
    App app;
    HeadlessDriver driver(app, {2200, 1200}, 1, &measurer);
    driver.set_root([&](FrameContext& cx) -> Element& { return live_page(names, recorded, cx.frame_number()); });
    driver.frame();
    Painter painter(fonts->get());
    for (int i = 0; i < 3; ++i) {  // warm: buffers grown
        painter.begin(driver.window_size(), 1);
        painter.paint_tree(*driver.root(), nullptr, nullptr);
    }
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        painter.begin(driver.window_size(), 1);
        painter.paint_tree(*driver.root(), nullptr, nullptr);
        benchmark::DoNotOptimize(painter.list().VtxBuffer.Data);
    }
    state.counters["allocs_per_paint"] = double(g_allocations.load() - before) / double(state.iterations());
    state.counters["vertices"] = double(painter.list().VtxBuffer.Size);
    state.counters["elements"] = double(count_elements(*driver.root()));
}
BENCHMARK(BM_PaintLivePage)->Unit(benchmark::kMicrosecond);


BenchDisplay& display() {
    static BenchDisplay d("2400x1400x24", true);
    return d;
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A real window showing the Live-page-shaped tree; null (and the benchmark
// skipped) when there is no display or the window does not open.
struct LiveWindow {
    std::vector<std::string> names = expression_names();
    std::vector<Bounds> recorded = std::vector<Bounds>(kRows);
    Application application;
    Window* window = nullptr;

    LiveWindow(benchmark::State& state, Size size) {
        if (!display().ok) {
            state.SkipWithError("no display and no Xvfb");
            return;
        }
        WindowOptions o;
        o.size = size;
        auto h = application.open_window(o, [this](FrameContext& cx) -> Element& {
            return live_page(names, recorded, cx.frame_number());
        });
        if (!h) {
            state.SkipWithError(h.error().message().c_str());
            return;
        }
        window = application.window(*h);
    }
};

void BM_WindowFrameUnderXvfb(benchmark::State& state) {
    LiveWindow live(state, {2200, 1200});
    if (!live.window) return;
    Window& w = *live.window;
    for (int i = 0; i < 3; ++i) w.draw_now();
    for (auto _ : state) w.draw_now();
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WindowFrameUnderXvfb)->Unit(benchmark::kMillisecond)->MinTime(2);

// Two seconds of an open window that nothing changes: the loop sleeps in
// SDL's wait; the figure is the CPU time used per second of wall time.
void BM_IdleWindowCpu(benchmark::State& state) {
    LiveWindow live(state, WindowOptions{}.size);
    if (!live.window) return;
    Application& application = live.application;
    const auto settle = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < settle) application.step(50ms);
    const std::uint64_t frames = live.window->frames_drawn();
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double c0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - t0 < 2s) application.step(2s);
        cpu += cpu_seconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["cpu_ms_per_s"] = cpu / wall * 1000;
    state.counters["frames_while_idle"] = double(live.window->frames_drawn() - frames);
}
BENCHMARK(BM_IdleWindowCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
