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

namespace {

using namespace mirava;
using namespace mirava::gui;
using mirava::gui::testing::FakeRuntime;

constexpr auto kFrame = std::chrono::nanoseconds(33'333'333);

constexpr std::string_view kConfig = R"([providers.demo]
type = "demo"

[consumers.vrchat]
type = "vrchat"
port = 9000

[adjustments.EyeSquint]
targets = ["EyeSquintLeft", "EyeSquintRight"]
multiplier = 1.2

[adjustments.Jaw]
targets = ["@jaw"]
bias = 0.05
)";

std::unique_ptr<mv_ui::FontRegistry> g_fonts;
mv_ui::TextMeasurer* measurer() {
    static std::unique_ptr<mv_ui::FontMeasurer> m;
    if (!m) {
        if (auto fonts = mv_ui::FontRegistry::create({})) {
            g_fonts = std::move(*fonts);
            m = std::make_unique<mv_ui::FontMeasurer>(*g_fonts);
        }
    }
    return m.get();
}

struct LiveWindow {
    std::string dir;
    mv_ui::App app;
    mv_ui::HeadlessDriver driver{app, {1600, 1000}, 1, measurer()};
    HeadlessRootWindow window{driver};
    FakeRuntime* runtime = nullptr;
    std::optional<mv_ui::View<Root>> view;
    std::unique_ptr<mv_ui::Painter> painter;
    mv_core::TrackingSnapshot snapshot = mv_core::TrackingSnapshot::initial(mv_core::MonotonicClock::now());

    LiveWindow() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirava-bench-live-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        std::ofstream(dir + "/mirava.toml") << kConfig;
        auto store = ConfigStore::load(dir + "/mirava.toml", RunOverrides{{}, true});
        if (!store.ok()) std::abort();
        auto fake = std::make_unique<FakeRuntime>();
        if (!fake->start_from(*store)) std::abort();
        runtime = fake.get();
        view = app.new_view<Root>(std::move(fake), store.release_value());
        snapshot.eye_status = mv_core::ModuleStatus::active();
        snapshot.lip_status = mv_core::ModuleStatus::active();
        driver.set_root([this](mv_ui::FrameContext& cx) -> mv_ui::Element& {
            return render_root(view->get(), view->downgrade(), window, cx);
        });
        if (g_fonts) painter = std::make_unique<mv_ui::Painter>(g_fonts.get());
        for (int i = 0; i < 100; ++i) frame();
    }
    ~LiveWindow() {
        view.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Every value moves a little, as the demo's do, then the whole frame.
    void frame() {
        const uint64_t n = driver.frame_number();
        for (size_t i = 0; i < snapshot.expressions.size(); ++i)
            snapshot.expressions[i] = float((n * 7 + i * 13) % 100) / 100.0f;
        snapshot.left = {float(n % 50) / 50.0f - 0.5f, 0.2f, 0.5f + float(n % 10) / 20.0f, 0.4f};
        snapshot.right = {float(n % 50) / 50.0f - 0.5f, 0.2f, 0.9f, 0.6f};
        runtime->snapshots.send(snapshot);
        driver.clock().advance(kFrame);
        driver.frame();
        if (painter) {
            painter->begin(driver.window_size(), 1);
            painter->paint_tree(*driver.root(), nullptr, nullptr);
            benchmark::DoNotOptimize(painter->list().VtxBuffer.Data);
        }
    }
};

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
