#pragma once

// The tracker's camera driver on Linux: the tracker is a UVC camera under
// V4L2, its vendor extension unit reached through uvcvideo's control
// queries. `V4l2Drivers` is what `open_tracker` takes on this platform.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mv_platform/uvc_capture.hpp"
#include "vive_facial_tracker/driver.hpp"

namespace vive_facial_tracker {

inline constexpr const char* kV4l2LogTarget = "vive_facial_tracker::v4l2";

// The tracker's extension unit {2CCB0BDA-6331-4FDB-850E-79054DBD5671} and
// the selector of its one control.
inline constexpr mv_platform::UsbGuid kExtensionUnitGuid =
    mv_platform::UsbGuid::from_fields(0x2CCB0BDA, 0x6331, 0x4FDB, {0x85, 0x0E, 0x79, 0x05, 0x4D, 0xBD, 0x56, 0x71});
inline constexpr uint8_t kExtensionUnitSelector = 2;
// The control length when the device announces none.
inline constexpr size_t kDefaultControlLength = 384;

// Any vendor id of the list with any product id of the list.
bool is_tracker_usb_id(uint16_t vendor_id, uint16_t product_id);

// The first YUYV 400 × 400 format; else the first of 160,000 pixels, whatever
// its coding; else "the camera offers no 400x400 YUY2 stream".
mv_base::Result<mv_platform::StreamFormat> choose_stream_format(std::span<const mv_platform::StreamFormat> formats);

// One open tracker camera.
class V4l2Camera final : public CameraDriver {
public:
    // Opens the node and finds the extension unit. An open refused for lack
    // of permission, or because the camera is busy, says so for the user.
    static mv_base::Result<std::unique_ptr<V4l2Camera>> open(const TrackerDevice& device,
                                                             mv_platform::UvcSystem& system);

    size_t control_len() const override { return m_length; }
    mv_base::Result<void> set(std::span<const uint8_t> data) override;
    mv_base::Result<void> get(std::span<uint8_t> data) override;
    // Chooses the format (each offered one logged at debug level) and starts
    // it; the driver's bytes per row, 800 when it gives none.
    mv_base::Result<uint32_t> start_stream() override;
    // Honours `timeout`: a read gives nothing once it has passed.
    mv_base::Result<std::optional<std::vector<uint8_t>>> read_frame(std::chrono::milliseconds timeout) override;
    void stop_stream() override { m_camera.stop_stream(); }

private:
    V4l2Camera(mv_platform::UvcCamera camera, mv_platform::ExtensionControl control, size_t length)
        : m_camera(std::move(camera)), m_control(control), m_length(length) {}

    mv_platform::UvcCamera m_camera;
    mv_platform::ExtensionControl m_control;
    size_t m_length;
};

// The trackers among the system's capture devices, and opening them.
class V4l2Drivers final : public DriverProvider {
public:
    explicit V4l2Drivers(mv_platform::UvcSystem& system = mv_platform::system_uvc()) : m_system(&system) {}
    // Links are device nodes ("/dev/video0"), by node number.
    mv_base::Result<std::vector<TrackerDevice>> enumerate_trackers() override;
    // Lists again and opens the tracker whose node is the device's;
    // "tracker {} disappeared" when it is no longer there.
    mv_base::Result<std::unique_ptr<CameraDriver>> open_tracker_camera(const TrackerDevice& device) override;

private:
    mv_platform::UvcSystem* m_system;
};

}  // namespace vive_facial_tracker
