/*
 * Times three kinds of work with Google Benchmark: passing a tracking snapshot through a watch,
 * turning 640 × 480 images into grey, and resizing a 400 × 400 image to 224 × 224 floats. Inputs
 * are built before the timed loops, so their cost stays out of the figures. The watch read and the
 * grey conversion are each timed in two forms, one returning a fresh value and one writing into an
 * object kept across iterations.
 */
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "mv_core/adjust.hpp"
#include "mv_core/image.hpp"
#include "mv_core/tracking.hpp"
#include "mv_base/watch.hpp"

namespace {

mv_core::TrackingSnapshot busy_snapshot() {
    auto s = mv_core::TrackingSnapshot::initial(mv_core::MonotonicClock::now());
    s.eye_status = mv_core::ModuleStatus::active();
    s.lip_status = mv_core::ModuleStatus::degraded("stale");
    for (size_t i = 0; i < s.expressions.size(); ++i) s.expressions[i] = static_cast<float>(i) / 88.0f;
    return s;
}

void BM_WatchSendSnapshot(benchmark::State& state) {
    mv_base::Watch<mv_core::TrackingSnapshot> watch(busy_snapshot());
    const mv_core::TrackingSnapshot snapshot = busy_snapshot();
    for (auto _ : state) {
        watch.send(snapshot);
    }
    benchmark::DoNotOptimize(watch.version());
}
BENCHMARK(BM_WatchSendSnapshot);

void BM_WatchCurrentSnapshot(benchmark::State& state) {
    mv_base::Watch<mv_core::TrackingSnapshot> watch(busy_snapshot());
    for (auto _ : state) {
        auto got = watch.current();
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_WatchCurrentSnapshot);

void BM_WatchCurrentIntoSnapshot(benchmark::State& state) {
    mv_base::Watch<mv_core::TrackingSnapshot> watch(busy_snapshot());
    mv_core::TrackingSnapshot out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(watch.current_into(out));
    }
}
BENCHMARK(BM_WatchCurrentIntoSnapshot);

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    // The shifted term keeps the bytes from repeating every 256: i * 31 alone gives 0 at both 0
    // and 256, while here index 256 gives 2.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 7));
    return v;
}

void BM_ToGray640x480(benchmark::State& state) {
    // The benchmark argument is the format's numeric value, so the Arg list below must follow the
    // enum's numbering.
    const auto format = static_cast<mv_core::PixelFormat>(state.range(0));
    const auto data = pattern(640 * 480 * mv_core::bytes_per_pixel(format));
    mv_core::GrayFrame frame;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mv_core::to_gray_into(frame, 640, 480, format, data));
    }
    // Counts input bytes, so a format with more bytes per pixel reports more throughput for the
    // same time.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ToGray640x480)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_ToGrayAllocating640x480Rgb(benchmark::State& state) {
    const auto data = pattern(640 * 480 * 3);
    for (auto _ : state) {
        auto frame = mv_core::to_gray(640, 480, mv_core::PixelFormat::Rgb24, data);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_ToGrayAllocating640x480Rgb)->Unit(benchmark::kMicrosecond);

void BM_Resize400To224(benchmark::State& state) {
    const auto src = pattern(400 * 400);
    std::vector<float> out;
    const bool mirror = state.range(0) != 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mv_core::resize_to_unit_floats_into(out, src, 400, 400, 224, 224, mirror));
    }
}
BENCHMARK(BM_Resize400To224)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
