#pragma once

// The tracker's device handle: choosing a tracker, the start-up sequence,
// reading its 800 × 400 frames, cutting the left and right views, and the
// switch-off on close.
//
// The tracker delivers its two infrared images side by side as a 400 × 400
// YUY2 stream. Every byte is one grey pixel, so a frame is an 800 × 400 grey
// image whose columns 0–399 are the left view and 400–799 the right view.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mv_core/image.hpp"
#include "vive_facial_tracker/driver.hpp"
#include "vive_facial_tracker/protocol.hpp"

namespace vive_facial_tracker {

inline constexpr uint32_t kFrameRowBytes = 800;
inline constexpr uint32_t kFrameRows = 400;
inline constexpr size_t kFrameBytes = size_t{kFrameRowBytes} * kFrameRows;
inline constexpr uint32_t kViewSide = 400;
inline constexpr size_t kViewBytes = size_t{kViewSide} * kViewSide;

enum class CaptureBackend : uint8_t { V4l2 = 0, Usbfs = 1, MediaFoundation = 2 };

// "v4l2", "usbfs", "mediafoundation".
std::string_view capture_backend_name(CaptureBackend backend);

struct TrackerOpenOptions {
    // Run the start-up sequence: probe, IR LEDs on, tracking on.
    bool activate = true;
    // Run the switch-off sequence when the tracker is closed.
    bool deactivate_on_close = true;
    // Empty: automatic.
    std::optional<CaptureBackend> capture_backend;
};

// One frame: exactly kFrameBytes bytes, and the count of frames read before it.
struct TrackerFrame {
    std::vector<uint8_t> bytes;
    uint64_t sequence = 0;
};

enum class TrackerView : uint8_t { Both = 0, Left = 1, Right = 2, Raw = 3 };

// "both" (also "sbs", "stereo"), "left", "right", "raw"; exact, case-sensitive.
Result<TrackerView> parse_tracker_view(std::string_view text);
// "Both", "Left", "Right", "Raw", as log texts show them.
std::string_view tracker_view_display_name(TrackerView view);

// Left and Right give 400 × 400, Both and Raw the whole 800 × 400 frame. A
// buffer shorter than a frame gives an empty picture.
mv_core::GrayFrame extract_tracker_view(std::span<const uint8_t> frame, TrackerView view);

// Without a selector the first device; with one, the first device whose link
// or, failing that, friendly name contains it (case-sensitive).
std::optional<TrackerDevice> select_tracker_device(std::span<const TrackerDevice> devices,
                                                   std::optional<std::string_view> selector);

// Copies the left 800 bytes of each of the 400 rows `stride` bytes apart (800
// when `stride` is 0). Nothing when the rows are narrower than 800 bytes or
// the buffer ends before the last row.
std::optional<TrackerFrame> repack_tracker_frame(std::span<const uint8_t> bytes, uint32_t stride,
                                                 uint64_t sequence);

// An open tracker as its user holds it; destroying it closes the tracker.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Nothing when the driver delivered no frame this time.
    virtual Result<std::optional<TrackerFrame>> read_tracker_frame(std::chrono::milliseconds timeout) = 0;
};

// One open, streaming tracker. Closing stops the stream and, when the options
// ask for it, switches the tracker off.
class ViveTrackerCamera final : public FrameSource {
public:
    ViveTrackerCamera(TrackerDevice device, std::unique_ptr<CameraDriver> driver, uint32_t stride,
                      TrackerOpenOptions options, Clock& clock);
    ViveTrackerCamera(ViveTrackerCamera&&) noexcept = default;
    ViveTrackerCamera& operator=(ViveTrackerCamera&& other) noexcept;
    ~ViveTrackerCamera() override;

    Result<std::optional<TrackerFrame>> read_tracker_frame(std::chrono::milliseconds timeout) override;

    const TrackerDevice& device() const { return m_device; }
    uint32_t stride() const { return m_stride; }
    uint64_t frames_read() const { return m_frames_read; }
    const TrackerOpenOptions& options() const { return m_options; }

private:
    void close();

    TrackerDevice m_device;
    std::unique_ptr<CameraDriver> m_driver;
    uint32_t m_stride = kFrameRowBytes;
    uint64_t m_frames_read = 0;
    TrackerOpenOptions m_options;
    Clock* m_clock;
};

// Picks a tracker from `drivers`, opens it and, when asked, runs the start-up
// sequence; the tracker comes back streaming. On Linux the automatic choice
// and "v4l2" use `drivers`; other backends are refused before any listing.
Result<ViveTrackerCamera> open_tracker(DriverProvider& drivers, std::optional<std::string_view> selector,
                                       const TrackerOpenOptions& options, Clock& clock = system_clock());

}  // namespace vive_facial_tracker
