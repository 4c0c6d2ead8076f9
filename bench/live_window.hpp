// The Live page's benchmark window: a root view over a fake runtime with
// the demo provider, two rules and a vrchat consumer, drawn at 1600 × 1000
// with the real fonts when they are found. Shared by the Live page's and the
// tuner's benchmarks.
#pragma once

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

#include "../mv-app/gui/ctl/tests/fake_runtime.hpp"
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

}  // namespace
