// The root render's whole frame, one core, at 1240 × 840: for each page key
// of a demo configuration, the refresh before building with a new snapshot
// and a new 400 × 400 camera frame, then build, layout and paint into a draw
// list. Reported per page: median and p99 frame time and heap allocations a
// frame; then the allocations of the first and the last thousand of 10,000
// frames, the snapshot take-in with its moving-value stamps, and the grey to
// RGBA expansion of a 400 × 400 frame.
//
// Targets: a frame under 4 ms for the busiest page present (the interval is
// 33.3 ms); allocations flat over 10,000 frames; the snapshot take-in under
// 5 µs; grey to RGBA at 400 × 400 under 0.5 ms.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

#include <imgui.h>

#include <benchmark/benchmark.h>

#include "../mv-app/gui/ctl/tests/fake_runtime.hpp"
#include "counting_new.hpp"
#include "mirava/gui/headless_root_window.hpp"
#include "mirava/gui/root_render.hpp"
#include "mirava/overrides.hpp"
#include "mv_ui/fonts.hpp"
#include "mv_ui/paint.hpp"

#include "bench_fonts.hpp"

namespace {

using namespace mirava;
using namespace mirava::gui;
using mirava::gui::testing::FakeRuntime;

constexpr auto kFrame = std::chrono::nanoseconds(33'333'333);
constexpr uint32_t kCamera = 400;

constexpr std::string_view kDemoConfig = R"([providers.demo]
type = "demo"

[consumers.vrchat]
type = "vrchat"
port = 9000

[adjustments.smile]
targets = ["MouthSmileLeft", "MouthSmileRight"]
multiplier = 1.2
)";

constexpr const char* kPages[] = {"live",         "adjustments",     "section:fusion", "section:engines",
                                  "provider:demo", "consumer:vrchat", "add:provider",   "add:consumer:vrchat"};

struct Window {
    std::string dir;
    mv_ui::App app;
    mv_ui::HeadlessDriver driver{app, {1240, 840}, 1, measurer()};
    HeadlessRootWindow window{driver};
    FakeRuntime* runtime = nullptr;
    std::optional<mv_ui::View<Root>> view;
    std::unique_ptr<mv_ui::Painter> painter;
    mv_core::TrackingSnapshot snapshot = mv_core::TrackingSnapshot::initial(mv_core::MonotonicClock::now());
    std::vector<uint8_t> gray = std::vector<uint8_t>(size_t{kCamera} * kCamera, 90);

    explicit Window(std::string_view page, std::string_view config = kDemoConfig) {
        std::string pattern = "/tmp/mirava-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        std::ofstream(dir + "/mirava.toml") << config;
        auto store = ConfigStore::load(dir + "/mirava.toml", RunOverrides{{}, true});
        if (!store.ok()) std::abort();
        auto fake = std::make_unique<FakeRuntime>();
        if (!fake->start_from(*store)) std::abort();
        runtime = fake.get();
        view = app.new_view<Root>(std::move(fake), store.release_value());
        view->get().selection = *selection_from_page_key(page);
        driver.set_root([this](mv_ui::FrameContext& cx) -> mv_ui::Element& {
            return render_root(view->get(), view->downgrade(), window, cx);
        });
        if (g_fonts) painter = std::make_unique<mv_ui::Painter>(g_fonts.get());
        for (int i = 0; i < 100; ++i) frame();
    }
    ~Window() {
        view.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // New tracking data and a new camera frame, then the whole frame.
    void frame() {
        const uint64_t n = driver.frame_number();
        for (size_t i = 0; i < snapshot.expressions.size(); ++i)
            snapshot.expressions[i] = float((n * 7 + i * 13) % 100) / 100.0f;
        snapshot.left.gaze_x = float(n % 50) / 100.0f;
        runtime->snapshots.send(snapshot);
        gray[n % gray.size()] = uint8_t(n);
        runtime->camera.send(mv_core::GrayFrame{gray, kCamera, kCamera});
        driver.clock().advance(kFrame);
        driver.frame();
        if (painter) {
            painter->begin(driver.window_size(), 1);
            painter->paint_tree(*driver.root(), nullptr, nullptr);
            benchmark::DoNotOptimize(painter->list().VtxBuffer.Data);
        }
    }
};

// Median and p99 frame time and heap allocations a frame.
void measure_frames(benchmark::State& state, Window& w) {
    std::vector<double> times;
    times.reserve(1 << 16);
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        w.frame();
        if (times.size() < times.capacity())
            times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    const double allocs = double(g_allocations.load() - before) / double(state.iterations());
    std::sort(times.begin(), times.end());
    state.counters["median_us"] = times[times.size() / 2];
    state.counters["p99_us"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    state.counters["allocs_per_frame"] = allocs;
    if (!g_fonts) state.SetLabel("no fonts: paint skipped");
}

void BM_RootFrame(benchmark::State& state, const char* page) {
    Window w(page);
    measure_frames(state, w);
}
BENCHMARK_CAPTURE(BM_RootFrame, live, kPages[0])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RootFrame, adjustments, kPages[1])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RootFrame, section_fusion, kPages[2])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RootFrame, section_engines, kPages[3])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RootFrame, provider_demo, kPages[4])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RootFrame, consumer_vrchat, kPages[5])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RootFrame, add_provider, kPages[6])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RootFrame, add_consumer_vrchat, kPages[7])->Unit(benchmark::kMicrosecond);

// The Adjustments page with 20 rule cards, under the same 4 ms target.
std::string twenty_rules() {
    std::string config(kDemoConfig);
    for (int i = 0; i < 20; ++i)
        config += "\n[adjustments.rule_" + std::to_string(100 + i) + "]\ntargets = [\"@mouth\", \"JawOpen\"]\n" +
                  "multiplier = 1.25\nbias = -0.05\n";
    return config;
}

void BM_AdjustmentsTwentyRules(benchmark::State& state) {
    Window w("adjustments", twenty_rules());
    measure_frames(state, w);
}
BENCHMARK(BM_AdjustmentsTwentyRules)->Name("BM_RootFrame/adjustments_20_rules")->Unit(benchmark::kMicrosecond);

void BM_RootFrameAllocationsOverTenThousandFrames(benchmark::State& state) {
    for (auto _ : state) {
        Window w("live");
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
BENCHMARK(BM_RootFrameAllocationsOverTenThousandFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SnapshotTakeIn(benchmark::State& state) {
    auto store = ConfigStore::load("/nonexistent/mirava-bench/mirava.toml", {});
    Root root(nullptr, store.release_value());
    mv_core::TrackingSnapshot next = mv_core::TrackingSnapshot::initial(mv_core::MonotonicClock::now());
    uint64_t version = 0;
    mv_ui::Instant now{0};
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        ++version;
        next.expressions[version % next.expressions.size()] += 0.01f;
        now += kFrame;
        take_in_snapshot(root, next, version, now);
        benchmark::DoNotOptimize(root.live_marks.data());
    }
    state.counters["allocs"] = double(g_allocations.load() - before) / double(state.iterations());
}
BENCHMARK(BM_SnapshotTakeIn)->Unit(benchmark::kNanosecond);

void BM_GrayToRgba400(benchmark::State& state) {
    const mv_core::GrayFrame frame{std::vector<uint8_t>(size_t{kCamera} * kCamera, 128), kCamera, kCamera};
    for (auto _ : state) {
        auto rgba = camera_frame_rgba(frame);
        benchmark::DoNotOptimize(rgba->data());
    }
}
BENCHMARK(BM_GrayToRgba400)->Unit(benchmark::kMicrosecond);

}  // namespace
