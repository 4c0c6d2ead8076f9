// The lip-engine thread's frame read: the watch's lock is held for the
// version test and the copy of the frame, so the time of one read of a frame
// that is already newer bounds how long a publisher can be kept waiting.
// Target: under 100 µs for an 800×400 frame.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mv_core/watch_reads.hpp"

namespace {

void BM_WaitNewerFrame800x400(benchmark::State& state) {
    mv_core::GrayFrameWatch watch(mv_core::GrayFrame{std::vector<uint8_t>(800 * 400, 128), 800, 400});
    watch.send(mv_core::GrayFrame{std::vector<uint8_t>(800 * 400, 77), 800, 400});
    for (auto _ : state) {
        auto got = mv_core::wait_newer_frame(watch, 0, std::chrono::nanoseconds::zero());
        benchmark::DoNotOptimize(got.frame.pixels.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 800 * 400);
}
BENCHMARK(BM_WaitNewerFrame800x400)->Unit(benchmark::kMicrosecond);

void BM_SnapshotTable(benchmark::State& state) {
    mv_formats::TomlTable table;
    for (int i = 0; i < 16; ++i) table.emplace("key" + std::to_string(i), mv_formats::TomlValue(int64_t{i}));
    table.emplace("lip", mv_formats::TomlValue(mv_formats::TomlTable{{"type", mv_formats::TomlValue("sranipal_net")}}));
    mv_core::SettingsWatch watch(table);
    for (auto _ : state) {
        auto got = mv_core::snapshot_table(watch);
        benchmark::DoNotOptimize(got.second);
    }
}
BENCHMARK(BM_SnapshotTable)->Unit(benchmark::kMicrosecond);

}  // namespace
