// Frame buffers of any length at any stride: repacking, reading through the
// device handle and cutting views never read outside the buffer, and every
// frame handed on is exactly 800 × 400 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "vive_facial_tracker/device.hpp"

namespace {

using namespace vive_facial_tracker;

class OneFrameDriver final : public CameraDriver {
public:
    OneFrameDriver(uint32_t stride, std::vector<uint8_t> frame) : m_stride(stride), m_frame(std::move(frame)) {}
    size_t control_len() const override { return 384; }
    Result<void> set(std::span<const uint8_t>) override { return {}; }
    Result<void> get(std::span<uint8_t>) override { return {}; }
    Result<uint32_t> start_stream() override { return m_stride; }
    Result<std::optional<std::vector<uint8_t>>> read_frame(std::chrono::milliseconds) override {
        return std::optional(std::move(m_frame));
    }
    void stop_stream() override {}

private:
    uint32_t m_stride;
    std::vector<uint8_t> m_frame;
};

class OneDevice final : public DriverProvider {
public:
    OneDevice(uint32_t stride, std::vector<uint8_t> frame) : m_stride(stride), m_frame(std::move(frame)) {}
    Result<std::vector<TrackerDevice>> enumerate_trackers() override {
        return std::vector<TrackerDevice>{{"/dev/video0", "VIVE Facial Tracker", 0x0BB4, 0x0321}};
    }
    Result<std::unique_ptr<CameraDriver>> open_tracker_camera(const TrackerDevice&) override {
        return std::unique_ptr<CameraDriver>(std::make_unique<OneFrameDriver>(m_stride, std::move(m_frame)));
    }

private:
    uint32_t m_stride;
    std::vector<uint8_t> m_frame;
};

}  // namespace

// Input: a little-endian 32-bit stride, a 32-bit length the buffer is grown to
// (so full-size frames need no large corpus files), then the buffer's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint32_t stride, grow_to;
    std::memcpy(&stride, data, 4);
    std::memcpy(&grow_to, data + 4, 4);
    // Around a frame's size at the strides that matter, never more than 2 MB.
    grow_to %= 2'000'000;
    std::vector<uint8_t> buffer(data + 8, data + size);
    if (buffer.size() < grow_to) buffer.resize(grow_to, 0x5A);
    // Strides beyond a few kB only test the size check; keep some of them.
    if (stride > 4000 && (stride & 1)) stride %= 4000;

    auto repacked = repack_tracker_frame(buffer, stride, 7);
    if (repacked && (repacked->bytes.size() != kFrameBytes || repacked->sequence != 7)) std::abort();

    OneDevice drivers(stride, buffer);
    auto camera = open_tracker(drivers, std::nullopt, {false, false, {}});
    if (!camera) std::abort();
    auto frame = camera->read_tracker_frame(std::chrono::milliseconds(200));
    if (frame && *frame) {
        const auto& bytes = (*frame)->bytes;
        if (bytes.size() != kFrameBytes || (*frame)->sequence != 0) std::abort();
        // The frame's first row is the buffer's first 800 bytes either way.
        if (std::memcmp(bytes.data(), buffer.data(), 800) != 0) std::abort();
        for (auto view : {TrackerView::Left, TrackerView::Right, TrackerView::Both})
            if (!extract_tracker_view(bytes, view).is_consistent()) std::abort();
    }
    if (extract_tracker_view(buffer, TrackerView::Right).pixels.size() != (buffer.size() >= kFrameBytes ? kViewBytes : 0))
        std::abort();
    return 0;
}
