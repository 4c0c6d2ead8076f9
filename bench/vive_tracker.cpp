#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "mv_base/cancel.hpp"
#include "mv_core/image.hpp"
#include "mv_providers/sranipal.hpp"
#include "mv_platform_testing/fake_uvc.hpp"
#include "vive_facial_tracker/device.hpp"
#include "vive_facial_tracker/v4l2.hpp"

// Every heap allocation of this program is counted, so the figures show
// whether handing a frame on allocates.
#include "counting_new.hpp"

namespace {

using namespace vive_facial_tracker;

std::vector<uint8_t> patterned(size_t size) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 800);
    return out;
}

// Hands out one buffer again and again: the benchmark returns each frame's
// bytes, as a driver with a fixed set of buffers would get them back.
class RecyclingDriver final : public CameraDriver {
public:
    explicit RecyclingDriver(std::vector<uint8_t>* slot) : m_slot(slot) {}
    size_t control_len() const override { return 384; }
    Result<void> set(std::span<const uint8_t>) override { return {}; }
    Result<void> get(std::span<uint8_t>) override { return {}; }
    Result<uint32_t> start_stream() override { return 800; }
    Result<std::optional<std::vector<uint8_t>>> read_frame(std::chrono::milliseconds) override {
        return std::optional(std::move(*m_slot));
    }
    void stop_stream() override {}

private:
    std::vector<uint8_t>* m_slot;
};

class OneDevice final : public DriverProvider {
public:
    explicit OneDevice(std::vector<uint8_t>* slot) : m_slot(slot) {}
    Result<std::vector<TrackerDevice>> enumerate_trackers() override {
        return std::vector<TrackerDevice>{{"/dev/video0", "VIVE Facial Tracker", 0x0BB4, 0x0321}};
    }
    Result<std::unique_ptr<CameraDriver>> open_tracker_camera(const TrackerDevice&) override {
        return std::unique_ptr<CameraDriver>(std::make_unique<RecyclingDriver>(m_slot));
    }

private:
    std::vector<uint8_t>* m_slot;
};

// A full frame at stride 800 becomes the tracker frame itself.
void BM_FrameInPlace(benchmark::State& bench) {
    std::vector<uint8_t> slot = patterned(kFrameBytes);
    const uint8_t* storage = slot.data();
    OneDevice drivers(&slot);
    auto camera = open_tracker(drivers, std::nullopt, {false, false, {}});
    if (!camera) {
        bench.SkipWithError("open failed");
        return;
    }
    uint64_t copies = 0;
    const uint64_t before = g_allocations.load();
    for (auto _ : bench) {
        auto frame = camera->read_tracker_frame(std::chrono::milliseconds(200));
        if (!frame || !*frame) {
            bench.SkipWithError("no frame");
            break;
        }
        if ((*frame)->bytes.data() != storage) ++copies;
        slot = std::move((*frame)->bytes);
    }
    const uint64_t allocations = g_allocations.load() - before;
    bench.counters["allocs"] = static_cast<double>(allocations);
    bench.counters["copies"] = static_cast<double>(copies);
}
BENCHMARK(BM_FrameInPlace);

// A padded frame (840-byte rows) copied row by row into a new frame.
void BM_RepackStride840(benchmark::State& bench) {
    const auto buffer = patterned(840 * 400);
    for (auto _ : bench) {
        auto frame = repack_tracker_frame(buffer, 840, 0);
        benchmark::DoNotOptimize(frame);
    }
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(kFrameBytes));
}
BENCHMARK(BM_RepackStride840)->Unit(benchmark::kMicrosecond);

// A tracker on the stand-in kernel repeating one frame, opened without the
// start-up sequence, its buffers filled once.
struct StandInCamera {
    StandInCamera() {
        const std::pair<uint8_t, mv_platform::UsbGuid> units[] = {{4, kExtensionUnitGuid}};
        kernel.add_usb_device("1-1", "0bb4\n", "0321\n", mv_platform::testing::uvc_descriptors(units));
        auto& node = kernel.add_capture_node("1-1", "video0");
        node.xu_unit = 4;
        node.formats = {{mv_platform::kPixelFormatYuyv, 400, 400}};
        node.frames.push_back({patterned(kFrameBytes)});
        node.repeat_frames = true;
        node.record_calls = false;
        auto opened = open_tracker(drivers, std::nullopt, {false, false, {}});
        if (!opened) return;
        camera.emplace(std::move(*opened));
        for (int i = 0; i < 4; ++i) (void)camera->read_tracker_frame(std::chrono::milliseconds(200));
    }
    mv_platform::testing::FakeUvcSystem kernel;
    V4l2Drivers drivers{kernel};
    std::optional<ViveTrackerCamera> camera;
};

// The V4L2 road of one frame: poll, dequeue from a mapped buffer, the one
// copy out of it, requeue, the device handle's frame and its publication as
// the 800 × 400 grey frame a lip engine reads. The stand-in kernel answers
// at once and its buffers already hold the frame, so this is our own cost.
void BM_V4l2DequeueToWatch(benchmark::State& bench) {
    StandInCamera stand_in;
    if (!stand_in.camera) {
        bench.SkipWithError("open failed");
        return;
    }
    auto& camera = stand_in.camera;
    mv_core::GrayFrameWatch frames;
    const uint64_t before = g_allocations.load();
    for (auto _ : bench) {
        auto frame = camera->read_tracker_frame(std::chrono::milliseconds(200));
        if (!frame || !*frame) {
            bench.SkipWithError("no frame");
            break;
        }
        frames.send(mv_core::GrayFrame{std::move((*frame)->bytes), kFrameRowBytes, kFrameRows});
    }
    bench.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                  benchmark::Counter::kAvgIterations);
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(kFrameBytes));
}
BENCHMARK(BM_V4l2DequeueToWatch)->Unit(benchmark::kMicrosecond);

// Reads through the open camera until the benchmark has its iterations, then
// fires the stop so the pump returns.
class BenchSource final : public FrameSource {
public:
    BenchSource(ViveTrackerCamera& camera, benchmark::State& bench) : m_camera(camera), m_bench(bench) {}
    Result<std::optional<TrackerFrame>> read_tracker_frame(std::chrono::milliseconds timeout) override {
        if (!m_bench.KeepRunning()) {
            stop.cancel();
            return std::optional<TrackerFrame>();
        }
        return m_camera.read_tracker_frame(timeout);
    }
    mv_base::CancelToken stop;

private:
    ViveTrackerCamera& m_camera;
    benchmark::State& m_bench;
};

// As above through the provider's own pump: one frame from the dequeue to
// its publication for the lip engine (Both view), with the one copy out of
// the mapped buffer.
void BM_ProviderPumpDequeueToWatch(benchmark::State& bench) {
    StandInCamera stand_in;
    if (!stand_in.camera) {
        bench.SkipWithError("open failed");
        return;
    }
    auto& camera = stand_in.camera;
    mv_core::GrayFrameWatch frames;
    BenchSource source(*camera, bench);
    const uint64_t before = g_allocations.load();
    auto pumped = mv_providers::pump_tracker_frames(source, TrackerView::Both, frames, source.stop,
                                                    mv_providers::kTrackerSilenceLimit);
    if (!pumped.ok()) bench.SkipWithError("the pump failed");
    bench.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                  benchmark::Counter::kAvgIterations);
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(kFrameBytes));
}
BENCHMARK(BM_ProviderPumpDequeueToWatch)->Unit(benchmark::kMicrosecond);

void BM_ViewCut(benchmark::State& bench) {
    const auto frame = patterned(kFrameBytes);
    const auto view = static_cast<TrackerView>(bench.range(0));
    for (auto _ : bench) {
        auto picture = extract_tracker_view(frame, view);
        benchmark::DoNotOptimize(picture);
    }
}
BENCHMARK(BM_ViewCut)->Arg(static_cast<int>(TrackerView::Left))->Arg(static_cast<int>(TrackerView::Right))
    ->Unit(benchmark::kMicrosecond);

}  // namespace
