#pragma once

// What the device handle needs of a platform camera driver: the list of
// connected trackers, opening one, and on the open camera its extension unit
// and its video stream.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vive_facial_tracker/protocol.hpp"

namespace vive_facial_tracker {

// USB ids of the tracker; any vendor with any product of these lists is one.
inline constexpr std::array<uint16_t, 2> kTrackerVendorIds = {0x0BB4, 0x05A9};
inline constexpr std::array<uint16_t, 2> kTrackerProductIds = {0x0321, 0x0581};

// One tracker found by a driver.
struct TrackerDevice {
    std::string symbolic_link;  // the driver's path of the device
    std::string friendly_name;
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;

    bool operator==(const TrackerDevice&) const = default;
};

// One open tracker camera. Destroying it closes the camera.
class CameraDriver : public ExtensionUnit {
public:
    // Starts the video stream; gives the bytes per row (never 0).
    virtual Result<uint32_t> start_stream() = 0;
    // One frame's bytes as the stream delivered them, or nothing when no frame
    // came this time.
    virtual Result<std::optional<std::vector<uint8_t>>> read_frame(std::chrono::milliseconds timeout) = 0;
    // The stream can be started again afterwards.
    virtual void stop_stream() = 0;

    ExtensionUnit& as_extension_unit() { return *this; }
};

// Lists and opens trackers of one platform driver.
class DriverProvider {
public:
    virtual ~DriverProvider() = default;
    // In the order the platform lists the devices.
    virtual Result<std::vector<TrackerDevice>> enumerate_trackers() = 0;
    // The camera, not yet streaming.
    virtual Result<std::unique_ptr<CameraDriver>> open_tracker_camera(const TrackerDevice& device) = 0;
};

// The camera drivers of this platform (V4L2 on Linux) over the real system,
// for `open_tracker`. Holds no state; any thread may use it.
DriverProvider& platform_drivers();

}  // namespace vive_facial_tracker
