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

#include <benchmark/benchmark.h>

#include "bench_root.hpp"
#include "counting_new.hpp"
#include "mv_gui/add_flow.hpp"
#include "mv_gui/root_view.hpp"

namespace {

using namespace mv_runtime;
using namespace mv_gui;
using mv_gui::testing::FakeRuntime;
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

struct Window : BenchRoot {
    explicit Window(const Selection& page) : BenchRoot(kConfig, {1240, 840}) {
        Root& root = view->get();
        root.selection = page;
        // Every disclosure of the page open, and a lookup that stays fresh.
        for (const char* key : {"providers.headset", "steps:providers.headset", "desc:providers.headset"})
            root.expanded.insert(key);
        root.lip_model.sranipal_lookup = SranipalLookup{std::nullopt, driver.clock().now() + std::chrono::hours(1), std::nullopt};
        runtime->states[mv_runtime::ModuleKey::provider("headset")] = mv_core::ModuleState::running();
        start_rendering();
        for (int i = 0; i < 100; ++i) frame();
        if (page.tag == Selection::Tag::AddKind) choose_add_way(root, "steamlink_eyes");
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
        draw(kFrame);
    }
};

void BM_Page(benchmark::State& state, Selection page) {
    Window w(page);
    measure_frames(state, [&] { w.frame(); }, &g_allocations);
}

BENCHMARK_CAPTURE(BM_Page, headset_instance, Selection::instance(mv_core::SectionKind::Provider, "headset"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Page, steam_frame_add_flow, Selection::add_kind(mv_core::SectionKind::Provider, "Steam Frame"))
    ->Unit(benchmark::kMicrosecond);

}  // namespace
