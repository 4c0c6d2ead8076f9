// What the root view's render does with live values every frame: copy the
// newest snapshot (with a learned-range list and a degraded reason, as a
// busy run has them) and settle both statuses; and turn a 640×480 camera
// preview into RGBA. Targets: under 2 µs a frame for the first, under
// 0.3 ms for the second.
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "mv_gui/root_helpers.hpp"
#include "mv_core/adjust.hpp"

namespace {

void BM_SnapshotCopyAndSettle(benchmark::State& state) {
    auto snapshot = mv_core::TrackingSnapshot::initial(mv_core::Instant{});
    snapshot.eye_status = mv_core::ModuleStatus::active();
    snapshot.lip_status = mv_core::ModuleStatus::degraded("pairing: enter the code shown by the headset");
    auto ranges = std::make_shared<std::vector<mv_core::ObservedRange>>();
    for (int i = 0; i < 20; ++i)
        ranges->push_back({"rule", mv_core::AdjustChannel::from_ordinal(static_cast<size_t>(i)), "demo", 0.1f, 0.9f});
    snapshot.ranges = ranges;
    for (size_t i = 0; i < snapshot.expressions.size(); ++i) snapshot.expressions[i] = static_cast<float>(i) / 88;
    mv_base::Watch<mv_core::TrackingSnapshot> watch(snapshot);

    mv_core::TrackingSnapshot copy;
    mv_gui::SettledStatus eye;
    mv_gui::SettledStatus lip;
    mv_core::Instant now{std::chrono::seconds(1)};
    for (auto _ : state) {
        const uint64_t version = mv_gui::read_tracking_snapshot(watch, copy);
        now += std::chrono::milliseconds(11);
        mv_gui::settle_status(eye, copy.eye_status, now);
        mv_gui::settle_status(lip, copy.lip_status, now);
        benchmark::DoNotOptimize(version);
        benchmark::DoNotOptimize(lip.shown.kind);
    }
}
BENCHMARK(BM_SnapshotCopyAndSettle)->Unit(benchmark::kMicrosecond);

void BM_ExpandGrayPixels640x480(benchmark::State& state) {
    const std::vector<uint8_t> gray(640 * 480, 93);
    for (auto _ : state) {
        auto rgba = mv_gui::expand_gray_pixels(gray);
        benchmark::DoNotOptimize(rgba.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 640 * 480);
}
BENCHMARK(BM_ExpandGrayPixels640x480)->Unit(benchmark::kMicrosecond);

}  // namespace
