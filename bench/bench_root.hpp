// The window benchmarks' root view: a real mirava.toml in a temporary folder
// and the scripted runtime, drawn by the headless driver and painted with the
// real fonts when they are found; and the frame timings they report.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include <benchmark/benchmark.h>

#include "../mv-gui/controller/tests/fake_runtime.hpp"
#include "mv_gui/headless_root_window.hpp"
#include "mv_gui/root_render.hpp"
#include "mv_runtime/overrides.hpp"
#include "mv_ui/fonts.hpp"
#include "mv_ui/paint.hpp"

#include "bench_fonts.hpp"

namespace {

struct BenchRoot {
    std::string dir;
    mv_ui::App app;
    mv_ui::HeadlessDriver driver;
    mv_gui::HeadlessRootWindow window{driver};
    mv_gui::testing::FakeRuntime* runtime = nullptr;
    std::optional<mv_ui::View<mv_gui::Root>> view;
    std::unique_ptr<mv_ui::Painter> painter;

    BenchRoot(std::string_view config, mv_ui::Size size, mv_runtime::RunOverrides overrides = {})
        : driver(app, size, 1, measurer()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirava-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        std::ofstream(dir + "/mirava.toml") << config;
        auto store = mv_runtime::ConfigStore::load(dir + "/mirava.toml", std::move(overrides));
        if (!store.ok()) std::abort();
        auto fake = std::make_unique<mv_gui::testing::FakeRuntime>();
        if (!fake->start_from(*store)) std::abort();
        runtime = fake.get();
        view = app.new_view<mv_gui::Root>(std::move(fake), store.release_value());
    }
    ~BenchRoot() {
        view.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    BenchRoot(const BenchRoot&) = delete;
    BenchRoot& operator=(const BenchRoot&) = delete;

    // The root render from now on (after the caller has set up the view).
    void start_rendering() {
        driver.set_root([this](mv_ui::FrameContext& cx) -> mv_ui::Element& {
            return mv_gui::render_root(view->get(), view->downgrade(), window, cx);
        });
        if (g_fonts) painter = std::make_unique<mv_ui::Painter>(g_fonts.get());
    }
    // One frame interval on, then the whole frame: built, laid out and painted.
    void draw(std::chrono::nanoseconds interval) {
        driver.clock().advance(interval);
        driver.frame();
        if (painter) {
            painter->begin(driver.window_size(), 1);
            painter->paint_tree(*driver.root(), nullptr, nullptr);
            benchmark::DoNotOptimize(painter->list().VtxBuffer.Data);
        }
    }
};

// Times `frame` once an iteration: median and p99, and the heap allocations
// a frame when the program counts them (`allocations`).
template <class Frame>
void measure_frames(benchmark::State& state, Frame&& frame, const std::atomic<uint64_t>* allocations = nullptr) {
    std::vector<double> times;
    times.reserve(1 << 16);
    const uint64_t before = allocations ? allocations->load() : 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        frame();
        if (times.size() < times.capacity())
            times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    state.counters["median_us"] = times[times.size() / 2];
    state.counters["p99_us"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    if (allocations)
        state.counters["allocs_per_frame"] = double(allocations->load() - before) / double(state.iterations());
    if (!g_fonts) state.SetLabel("no fonts: paint skipped");
}

// The allocations a frame over the first and the last thousand of 10,000
// frames of the window `make` returns: flat when nothing grows.
template <class Make>
void allocations_over_ten_thousand_frames(benchmark::State& state, Make&& make,
                                          const std::atomic<uint64_t>& allocations) {
    for (auto _ : state) {
        auto w = make();
        uint64_t first = 0, last = 0;
        for (int i = 0; i < 10'000; ++i) {
            const uint64_t before = allocations.load();
            w->frame();
            const uint64_t n = allocations.load() - before;
            if (i < 1000) first += n;
            if (i >= 9000) last += n;
        }
        state.counters["allocs_per_frame_first_1000"] = double(first) / 1000;
        state.counters["allocs_per_frame_last_1000"] = double(last) / 1000;
    }
}

}  // namespace
