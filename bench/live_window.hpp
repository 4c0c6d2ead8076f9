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

#include "bench_root.hpp"

namespace {

using namespace mv_runtime;
using namespace mv_gui;
using mv_gui::testing::FakeRuntime;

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

struct LiveWindow : BenchRoot {
    mv_core::TrackingSnapshot snapshot = mv_core::TrackingSnapshot::initial(mv_core::MonotonicClock::now());

    LiveWindow() : BenchRoot(kConfig, {1600, 1000}, RunOverrides{{}, true}) {
        snapshot.eye_status = mv_core::ModuleStatus::active();
        snapshot.lip_status = mv_core::ModuleStatus::active();
        start_rendering();
        for (int i = 0; i < 100; ++i) frame();
    }

    // Every value moves a little, as the demo's do, then the whole frame.
    void frame() {
        const uint64_t n = driver.frame_number();
        for (size_t i = 0; i < snapshot.expressions.size(); ++i)
            snapshot.expressions[i] = float((n * 7 + i * 13) % 100) / 100.0f;
        snapshot.left = {float(n % 50) / 50.0f - 0.5f, 0.2f, 0.5f + float(n % 10) / 20.0f, 0.4f};
        snapshot.right = {float(n % 50) / 50.0f - 0.5f, 0.2f, 0.9f, 0.6f};
        runtime->snapshots.send(snapshot);
        draw(kFrame);
    }
};

}  // namespace
