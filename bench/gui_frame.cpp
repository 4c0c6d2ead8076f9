// The root render's whole frame, one core, at 1240 × 840: for each page key
// of a demo configuration, the refresh before building with a new snapshot
// and a new 400 × 400 camera frame, then build, layout and paint into a draw
// list. Reported per page: median and p99 frame time and heap allocations a
// frame; then the allocations of the first and the last thousand of 10,000
// frames, the snapshot take-in with its moving-value stamps, and the grey to
// RGBA expansion of a 400 × 400 frame.
//
// Then the Live page as the demo provider drives it, one frame an interval:
// the frame, the damage tracker's look at its draw list and the list cut to
// the damaged rectangles, and the share of the window's pixels the
// rasteriser is given to redraw (`redrawn_pct`, beside the whole window,
// 100 %, which is what a frame cost before damage was tracked).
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

#include <benchmark/benchmark.h>

#include "bench_root.hpp"
#include "counting_new.hpp"
#include "mv_runtime/demo.hpp"
#include "mv_ui/damage.hpp"

namespace {

using namespace mv_runtime;
using namespace mv_gui;
using mv_gui::testing::FakeRuntime;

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

struct Window : BenchRoot {
    mv_core::TrackingSnapshot snapshot = mv_core::TrackingSnapshot::initial(mv_core::MonotonicClock::now());
    std::vector<uint8_t> gray = std::vector<uint8_t>(size_t{kCamera} * kCamera, 90);

    explicit Window(std::string_view page, std::string_view config = kDemoConfig)
        : BenchRoot(config, {1240, 840}, RunOverrides{{}, true}) {
        view->get().selection = *selection_from_page_key(page);
        start_rendering();
        for (int i = 0; i < 100; ++i) frame();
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
        draw(kFrame);
    }
};


void BM_RootFrame(benchmark::State& state, const char* page) {
    Window w(page);
    measure_frames(state, [&] { w.frame(); }, &g_allocations);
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
    measure_frames(state, [&] { w.frame(); }, &g_allocations);
}
BENCHMARK(BM_AdjustmentsTwentyRules)->Name("BM_RootFrame/adjustments_20_rules")->Unit(benchmark::kMicrosecond);

// The demo's values at `t` seconds, fused as fusion does for one eye and one
// lip source: the eyes' expressions from the eye sample, the rest from the lips.
mv_core::TrackingSnapshot demo_snapshot(float t) {
    auto s = mv_core::TrackingSnapshot::initial(mv_core::MonotonicClock::now());
    s.eye_status = mv_core::ModuleStatus::active();
    s.lip_status = mv_core::ModuleStatus::active();
    const DemoSamples d = demo_samples(t);
    s.left = d.eye.left;
    s.right = d.eye.right;
    for (size_t i = 0; i < s.expressions.size(); ++i) s.expressions[i] = i < 12 ? d.eye.expressions[i] : d.lip.expressions[i];
    return s;
}

void BM_LivePageDemo(benchmark::State& state) {
    Window w("live");
    if (!w.painter) {
        state.SkipWithError("no fonts");
        return;
    }
    const mv_ui::Size size = w.driver.window_size();
    const int width = int(size.width), height = int(size.height);
    mv_ui::DamageTracker damage;
    ImVector<ImDrawCmd> commands;
    ImVector<ImDrawIdx> indices;
    float t = 10;
    double redrawn = 0, rects = 0, triangles = 0;
    int64_t frames = 0;
    const auto identity = [](ImTextureID id) { return uint64_t(reinterpret_cast<std::intptr_t>(id)); };
    const auto frame = [&] {
        t += 1.0f / 30.0f;
        w.runtime->snapshots.send(demo_snapshot(t));
        w.draw(kFrame);
        const auto changed = damage.update(w.painter->list(), width, height, identity);
        for (const mv_ui::PixelRect& r : changed) redrawn += double(r.x1 - r.x0) * double(r.y1 - r.y0);
        mv_ui::clip_draw_list(w.painter->list(), changed, w.painter->opaque_fills(), commands, indices);
        benchmark::DoNotOptimize(indices.Data);
        rects += double(changed.size());
        triangles += double(indices.Size / 3);
        ++frames;
    };
    for (int i = 0; i < 30; ++i) frame();
    for (int i = 0; i < 30; ++i) frame();  // past the first frame and the statuses settling
    redrawn = rects = triangles = 0;
    frames = 0;
    measure_frames(state, frame, &g_allocations);
    state.counters["redrawn_pct"] = redrawn / double(frames) / (double(width) * height) * 100.0;
    state.counters["whole_window_pct"] = 100.0;
    state.counters["rects_per_frame"] = rects / double(frames);
    // Sent to the rasteriser: what reaches the redrawn rectangles, less what
    // an opaque box drawn later hides there.
    state.counters["triangles_per_frame"] = triangles / double(frames);
}
BENCHMARK(BM_LivePageDemo)->Name("BM_RootFrame/live_demo_with_damage")->Unit(benchmark::kMicrosecond);

void BM_RootFrameAllocationsOverTenThousandFrames(benchmark::State& state) {
    allocations_over_ten_thousand_frames(state, [] { return std::make_unique<Window>("live"); }, g_allocations);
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
        benchmark::DoNotOptimize(root.live.marks.data());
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
