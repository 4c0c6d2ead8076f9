// Adjusting rules, one core: the Adjustments page's 20 rule cards built,
// laid out and painted at 1240 × 840; one slider preview with 50 rules
// through the controller and a real runtime's apply (p50 and p99); and one
// drag step (a pointer move) through to the painted frame.
//
// Targets: the 20 cards under 4 ms a frame; a preview p50 under 1 ms; a drag
// step to the painted frame under one frame interval (33.3 ms, far less in
// practice).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

#include <imgui.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../mv-gui/controller/tests/fake_runtime.hpp"
#include "mv_gui/adjust_handlers.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/rule_card.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_runtime/runtime.hpp"
#include "mv_ui/driver.hpp"
#include "mv_ui/fonts.hpp"
#include "mv_ui/paint.hpp"
#include "mv_ui/text_input.hpp"

#include "bench_fonts.hpp"

namespace {

using namespace mv_runtime;
using namespace mv_gui;
using mv_gui::testing::FakeRuntime;

// Each rule gets its own table, and the values depend only on the index: four target lists taken
// in turn, and an observed range on every third rule. The provider is disabled, so a runtime
// started from this text has only the rules to deal with.
std::string rules_config(int rules) {
    std::string text = "[providers.demo]\ntype = \"demo\"\nenabled = false\n";
    const char* targets[] = {R"(["JawOpen", "@jaw"])", R"(["EyeOpenness*"])", R"(["@mouth"])", R"(["MouthCornerPull*"])"};
    // For i = 25 this writes rule_25 with targets[1] (EyeOpenness*), multiplier 1.25, bias 0.05
    // and no range, since 25 % 3 is 1. The zero padding matters: the benchmarks below look up
    // rule_05 and rule_25 by these exact names.
    for (int i = 0; i < rules; ++i)
        text += fmt::format("\n[adjustments.rule_{:02}]\ntargets = {}\nmultiplier = 1.{:02}\nbias = 0.0{}\n{}", i,
                            targets[i % 4], i, i % 10, i % 3 == 0 ? "range = \"observed\"\n" : "");
    return text;
}

// mkdtemp replaces the X's in place, so the returned pattern is the real folder path. The caller
// has to remove the folder.
std::string temp_folder() {
    std::string pattern = "/tmp/mirava-bench-adjust-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// Member order matters: the driver is built from `app`, so `app` must be declared before it and
// outlive it.
struct Cards {
    std::string dir = temp_folder();
    mv_ui::App app;
    // Calling measurer() here also fills g_fonts, which the constructor body tests before it makes
    // a painter.
    mv_ui::HeadlessDriver driver{app, {1240, 840}, 1, measurer()};
    FakeRuntime* runtime = nullptr;
    std::optional<mv_ui::View<Root>> view;
    std::unique_ptr<mv_ui::Painter> painter;
    std::vector<std::string> providers = {"demo"};

    explicit Cards(int rules) {
        std::ofstream(dir + "/mirava.toml") << rules_config(rules);
        auto store = ConfigStore::load(dir + "/mirava.toml", {});
        if (!store.ok()) std::abort();
        auto fake = std::make_unique<FakeRuntime>();
        if (!fake->start_from(*store)) std::abort();
        runtime = fake.get();
        view = app.new_view<Root>(std::move(fake), store.release_value());
        app.set_global(mv_ui::TextServices{&driver.dispatcher(), measurer(), nullptr, nullptr});
        auto ranges = std::make_shared<std::vector<mv_core::ObservedRange>>();
        // The step of 3 matches the i % 3 test in rules_config, so the rules that ask for an
        // observed range are the ones that get one: for 20 rules, the seven from rule_00 to
        // rule_18.
        for (int i = 0; i < rules; i += 3)
            ranges->push_back({fmt::format("rule_{:02}", i), mv_core::AdjustChannel::from_ordinal(24), "demo", 0.1f, 0.8f});
        // The snapshot is replaced as a whole, so the ranges must be assigned after it or they
        // would be lost.
        view->get().snapshot = mv_core::TrackingSnapshot::initial(mv_core::Instant{});
        view->get().snapshot.ranges = ranges;
        const mv_ui::WeakView<Root> weak = view->downgrade();
        driver.set_root([this, weak](mv_ui::FrameContext& cx) -> mv_ui::Element& {
            Root& r = view->get();
            // The drag benchmark passes this number to lookup_frame_state to find the slider's
            // bounds, so it must follow the driver's count on every build.
            r.frame_number = cx.frame_number();
            auto& e = mv_ui::div().id("root").flex_col().w_full();
            // The root element hands pointer moves to SliderDrag, which is how an injected
            // MouseMove reaches the held slider.
            div_capture_mouse_move_root(e, weak, [](Root& x, const mv_ui::MouseMove& move, mv_ui::EventContext&) {
                SliderDrag::move(x, move);
            });
            const auto* config = std::get_if<Config>(&r.controller.effective_config(*r.runtime));
            if (!config) std::abort();
            auto& column = mv_ui::div().id("cards").flex_col().gap(mv_ui::px(16)).w(mv_ui::px(820));
            for (const auto& [name, rule] : config->rules)
                column.child(render_rule_card(r, name, rule, providers, r.snapshot, cx, weak));
            return e.child(column);
        });
        if (g_fonts) painter = std::make_unique<mv_ui::Painter>(g_fonts.get());
        // These warm-up frames run before any timing, 320 ms on the driver's clock. They also lay
        // the sliders out, so their bounds can be looked up as soon as the constructor returns.
        for (int i = 0; i < 20; ++i) frame();
    }
    // The view owns the config store loaded from this folder, so it goes before the folder does.
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~Cards() {
        view.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // The driver's clock is moved by hand, so 16 ms pass for the interface without any waiting in
    // the measured time.
    void frame() {
        driver.clock().advance(std::chrono::milliseconds(16));
        driver.frame();
        if (painter) {
            painter->begin(driver.window_size(), 1);
            painter->paint_tree(*driver.root(), nullptr, nullptr);
            benchmark::DoNotOptimize(painter->list().VtxBuffer.Data);
        }
    }
};

// Sorts the caller's samples in place and needs at least one. With 1000 samples, p50 is
// micros[500] and p99 is micros[990].
void report(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    if (!g_fonts) state.SetLabel("no fonts: paint skipped");
}

void BM_TwentyRuleCards(benchmark::State& state) {
    Cards cards(20);
    std::vector<double> micros;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        cards.frame();
        // Each frame is timed separately because percentiles need single samples. The end time is
        // read before push_back runs, so growth of the vector stays out of the sample.
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    report(state, micros);
}
BENCHMARK(BM_TwentyRuleCards)->Unit(benchmark::kMicrosecond);

// A pointer move on a held multiplier slider, 8 ms apart so that each one
// previews, then the frame that shows it.
void BM_DragStepToPaintedFrame(benchmark::State& state) {
    Cards cards(20);
    Root& r = cards.view->get();
    const auto bounds = lookup_frame_state(*r.frame_states, r.frame_number, "slider:rule-m-rule_05");
    if (!bounds) {
        state.SkipWithError("the slider was not laid out");
        return;
    }
    mv_ui::Point p{bounds->x + bounds->width / 3, bounds->y + bounds->height / 2};
    // The button is pressed a third of the way along the slider and never released. This must
    // precede the loop, which dereferences the drag record.
    cards.driver.inject(mv_ui::MouseDown{p, mv_ui::MouseButton::Left, 1, {}});
    std::vector<double> micros;
    float dx = 3;
    for (auto _ : state) {
        r.sliders.drag->last_preview.reset();  // every step previews, as one 8 ms apart does
        p.x += dx;
        // The pointer turns back after passing an edge. On a slider 100 wide starting at 0, it
        // goes from 33.3 up to 102.3, then back to 99.3.
        if (p.x > bounds->x + bounds->width || p.x < bounds->x) dx = -dx;
        const auto t0 = std::chrono::steady_clock::now();
        cards.driver.inject(mv_ui::MouseMove{p, true, {}});
        cards.frame();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    report(state, micros);
}
BENCHMARK(BM_DragStepToPaintedFrame)->Unit(benchmark::kMicrosecond);

// One preview of a rule's multiplier with 50 rules: the controller writes the
// value and the real runtime applies the configuration (fusion's new rules).
void BM_PreviewWithFiftyRules(benchmark::State& state) {
    const std::string dir = temp_folder();
    std::ofstream(dir + "/mirava.toml") << rules_config(50);
    auto store = ConfigStore::load(dir + "/mirava.toml", {}).value();
    auto registry = build_module_registry();
    auto runtime = Runtime::start(registry, store.current_config(*registry).value(), false).value();
    // The runtime was started from this very configuration, so the store is marked applied before
    // the view takes it over.
    store.mark_applied();
    mv_ui::App app;
    auto view = app.new_view<Root>(std::make_unique<LiveRuntime>(runtime), std::move(store));
    Root& r = view.get();
    const AdjustField field{AdjustField::Kind::RuleMultiplier, "rule_25"};
    std::vector<double> micros;
    double value = 1.0;
    for (auto _ : state) {
        // The value climbs from 1.01 in steps of 0.01 and drops to 0.5 once it reaches 2.9, so no
        // preview repeats the value before it.
        value = value >= 2.9 ? 0.5 : value + 0.01;
        const auto t0 = std::chrono::steady_clock::now();
        r.set_adjustment_value(field, value, ValueChange::Preview);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    // An exact comparison is meant: the last value previewed must be the one the runtime now
    // holds, otherwise the timings measured something else.
    if (runtime.config().rules.at("rule_25").multiplier != value) state.SkipWithError("the preview did not arrive");
    report(state, micros);
    // Clears the label report() may have set about skipped painting, since nothing is painted
    // here.
    state.SetLabel("");
    // The view's wrapper around the runtime is dropped first, because the next line moves the
    // runtime away to stop it.
    r.runtime.reset();
    std::move(runtime).stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_PreviewWithFiftyRules)->Unit(benchmark::kMicrosecond);

}  // namespace
