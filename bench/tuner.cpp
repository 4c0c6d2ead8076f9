// The tuner as the window runs it, on one core of a machine that may be
// shared. Reported:
// - the Live page at 1600 × 1000 with the tuner open on JawOpen, a new
//   snapshot every frame: median and p99 of build, layout and paint (the
//   Live page's own target is a frame under 4 ms);
// - one hand-over of a dragged value (the tuner's rule written into the
//   edited values and the configuration applied to a running runtime with
//   the demo provider and fusion): p50 and p95;
// - a drag whose pointer moves every millisecond for a second: how many
//   values reach the runtime (at most 125, one per 8 ms).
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

#include "../mv-gui/controller/tests/fake_runtime.hpp"
#include "mv_gui/headless_root_window.hpp"
#include "mv_gui/adjust_handlers.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_runtime/runtime.hpp"
#include "mv_gui/root_render.hpp"
#include "mv_runtime/overrides.hpp"
#include "mv_ui/fonts.hpp"
#include "mv_ui/paint.hpp"

#include "live_window.hpp"

namespace {

void BM_LiveFrameWithTunerOpen(benchmark::State& state) {
    LiveWindow w;
    Root& root = w.view->get();
    root.live.tuner_anchor = 900;
    root.open_tuner(mv_core::AdjustChannel::of_expression(mv_core::Expression::JawOpen), BothSidesChoice::Auto);
    for (int i = 0; i < 20; ++i) w.frame();  // past the entrance
    measure_frames(state, [&] { w.frame(); });
    if (!root.tuner.is_open()) state.SkipWithError("the tuner closed: its row was not in view");
}
BENCHMARK(BM_LiveFrameWithTunerOpen)->Unit(benchmark::kMicrosecond);

// A root view over a real runtime (the demo provider, fusion, no consumer).
struct RunningTuner {
    std::string dir;
    std::optional<Runtime> runtime;
    std::optional<Root> root;

    RunningTuner() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirava-bench-handover-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        std::ofstream(dir + "/mirava.toml") << "[providers.demo]\ntype = \"demo\"\n";
        auto store = ConfigStore::load(dir + "/mirava.toml", RunOverrides{});
        if (!store.ok()) std::abort();
        auto registry = build_module_registry();
        auto config = store->current_config(*registry);
        if (!config.ok()) std::abort();
        auto started = Runtime::start(registry, config.release_value(), false);
        if (!started.ok()) std::abort();
        runtime.emplace(started.release_value());
        store->mark_applied();
        root.emplace(std::make_unique<LiveRuntime>(*runtime), store.release_value());
        root->open_tuner(mv_core::AdjustChannel::of_expression(mv_core::Expression::JawOpen), BothSidesChoice::Auto);
    }
    ~RunningTuner() {
        root.reset();
        if (runtime) std::move(*runtime).stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_TunerHandOver(benchmark::State& state) {
    RunningTuner t;
    std::vector<double> micros;
    micros.reserve(1 << 16);
    int i = 0;
    for (auto _ : state) {
        const double value = 1.0 + 0.01 * (i++ % 100);
        const auto t0 = std::chrono::steady_clock::now();
        t.root->set_adjustment_value(AdjustField{AdjustField::Kind::TunerMultiplier, {}}, value, ValueChange::Preview);
        if (micros.size() < micros.capacity())
            micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p95_us"] = micros[std::min(micros.size() - 1, micros.size() * 95 / 100)];
}
BENCHMARK(BM_TunerHandOver)->Unit(benchmark::kMicrosecond);

void BM_DragAt1kHz(benchmark::State& state) {
    LiveWindow w;
    Root& root = w.view->get();
    root.open_tuner(mv_core::AdjustChannel::of_expression(mv_core::Expression::JawOpen), BothSidesChoice::Auto);
    const mv_ui::Bounds track{1000, 600, 300, 22};
    double per_second = 0;
    for (auto _ : state) {
        (*root.frame_states)["slider:tuner-m"] = FrameState{track, root.frame_number};
        root.sliders.drag = DragEdit{AdjustField{AdjustField::Kind::TunerMultiplier, {}}, root.controller.snapshot(),
                             std::nullopt, std::make_shared<const std::string>("slider:tuner-m"), 1.0, 0.0f};
        const int before = w.runtime->applies;
        const mv_ui::Instant start = handler_now(root);
        for (int ms = 0; ms < 1000; ++ms)
            SliderDrag::preview_at(root, track.x + float(ms % 300), start + std::chrono::milliseconds(ms));
        per_second = double(w.runtime->applies - before);
        root.sliders.drag.reset();
    }
    state.counters["handovers_per_s"] = per_second;
}
BENCHMARK(BM_DragAt1kHz)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
