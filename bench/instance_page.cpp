// The instance page of a headset-runtime provider, one core, at 1240 × 840:
// its settings form with "Advanced" open, its lip section over a cached
// SRanipal lookup and six link-metric tiles, built, laid out and painted
// into a draw list every frame through the root render, with new statuses
// and metrics each frame. Reported: median and p99 frame time and heap
// allocations a frame; the same for the Steam Frame add-device flow with a
// way chosen.
//
// Target: a frame under 4 ms on a 2-core machine (the interval is 33.3 ms).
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
#include "mirava/gui/add_flow.hpp"
#include "mirava/gui/headless_root_window.hpp"
#include "mirava/gui/root_render.hpp"
#include "mirava/gui/root_view.hpp"
#include "mv_ui/fonts.hpp"
#include "mv_ui/paint.hpp"

#include "bench_fonts.hpp"

namespace {

using namespace mirava;
using namespace mirava::gui;
using mirava::gui::testing::FakeRuntime;
using mv_core::MetricValue;

constexpr auto kFrame = std::chrono::nanoseconds(33'333'333);

constexpr std::string_view kConfig = R"([providers.headset]
type = "mvruntime"
address = "192.168.1.40"

[providers.headset.lip]
type = "sranipal_net"
model = "/models/sranipal_lip.onnx"

[consumers.vrchat]
type = "vrchat"
port = 9000
)";

struct Window {
    std::string dir;
    mv_ui::App app;
    mv_ui::HeadlessDriver driver{app, {1240, 840}, 1, measurer()};
    HeadlessRootWindow window{driver};
    FakeRuntime* runtime = nullptr;
    std::optional<mv_ui::View<Root>> view;
    std::unique_ptr<mv_ui::Painter> painter;

    explicit Window(const Selection& page) {
        std::string pattern = "/tmp/mirava-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        std::ofstream(dir + "/mirava.toml") << kConfig;
        auto store = ConfigStore::load(dir + "/mirava.toml", {});
        if (!store.ok()) std::abort();
        auto fake = std::make_unique<FakeRuntime>();
        if (!fake->start_from(*store)) std::abort();
        runtime = fake.get();
        view = app.new_view<Root>(std::move(fake), store.release_value());
        Root& root = view->get();
        root.selection = page;
        // Every disclosure of the page open, and a lookup that stays fresh.
        for (const char* key : {"providers.headset", "steps:providers.headset", "desc:providers.headset"})
            root.expanded.insert(key);
        root.sranipal_lookup = SranipalLookup{std::nullopt, driver.clock().now() + std::chrono::hours(1), std::nullopt};
        runtime->states["provider:headset"] = mv_core::ModuleState::running();
        driver.set_root([this](mv_ui::FrameContext& cx) -> mv_ui::Element& {
            return render_root(view->get(), view->downgrade(), window, cx);
        });
        if (g_fonts) painter = std::make_unique<mv_ui::Painter>(g_fonts.get());
        for (int i = 0; i < 100; ++i) frame();
        if (page.tag == Selection::Tag::AddKind) choose_add_way(root, "steamlink_eyes");
    }
    ~Window() {
        view.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // New statuses and metrics, then the whole frame.
    void frame() {
        const uint64_t n = driver.frame_number();
        const auto now = mv_core::Instant{std::chrono::seconds(100) + kFrame * n};
        runtime->clock = now;
        runtime->statuses["headset"] = ProviderStatusEntry{
            mv_core::ModuleStatus::active(), mv_core::ModuleStatus::degraded("pairing: enter the code"),
            MetricsReport{now - std::chrono::milliseconds(n % 5000),
                          {{"eye rate", MetricValue::of_rate(120.0 + double(n % 7))},
                           {"face rate", MetricValue::of_rate(60.0)},
                           {"latency", MetricValue::of_milliseconds(double(n % 40))},
                           {"loss", MetricValue::of_percent(double(n % 10) / 10.0)},
                           {"link", MetricValue::of_text("Wi-Fi 6")},
                           {"frames", MetricValue::of_number(double(n))}}}};
        driver.clock().advance(kFrame);
        driver.frame();
        if (painter) {
            painter->begin(driver.window_size(), 1);
            painter->paint_tree(*driver.root(), nullptr, nullptr);
            benchmark::DoNotOptimize(painter->list().VtxBuffer.Data);
        }
    }
};

void BM_Page(benchmark::State& state, Selection page) {
    Window w(page);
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

BENCHMARK_CAPTURE(BM_Page, headset_instance, Selection::instance(mv_core::SectionKind::Provider, "headset"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Page, steam_frame_add_flow, Selection::add_kind(mv_core::SectionKind::Provider, "Steam Frame"))
    ->Unit(benchmark::kMicrosecond);

}  // namespace
