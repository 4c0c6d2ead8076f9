/*
 * Finds trackers among the system's video capture devices by USB id, opens one as a UVC camera
 * together with its extension unit, and passes control transfers and frames through. The provider
 * lists devices, confirms that the requested one is still there and hands out a camera. The camera
 * keeps the control it found while opening and uses it for later sets and gets; starting the
 * stream picks a 400x400 format and yields the row stride. Errors are reworded by OS code on the
 * way up, so a busy node or a pulled cable reads as such.
 */
#include "vive_facial_tracker/v4l2.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "mv_base/log.hpp"
#include "vive_facial_tracker/device.hpp"

namespace vive_facial_tracker {

namespace {

namespace log = mv_base::log;
using mv_platform::StreamFormat;

// Held in 64 bits to match the widened product in choose_stream_format: 400 * 400 = 160000.
constexpr uint64_t kFramePixels = uint64_t{400} * 400;
constexpr std::string_view kInUse = "activating the camera (in use by SRanipal?)";

// The texts a user can act on, over the OS error.
Error explain_camera_error(Error error, const std::string& node) {
    switch (error.os_code()) {
        case EBUSY: return std::move(error).context(std::string(kInUse));
        case EACCES:
        case EPERM:
            return std::move(error).context(
                fmt::format("no permission to open {} (is this user in the video group?)", node));
        // Other codes pass through without added context; start_stream relies on this because it
        // sends every start failure here.
        default: return error;
    }
}

}  // namespace

// Each id is looked up in its own list; the lists are not paired, so a listed vendor with a listed
// product passes.
bool is_tracker_usb_id(uint16_t vendor_id, uint16_t product_id) {
    return std::find(kTrackerVendorIds.begin(), kTrackerVendorIds.end(), vendor_id) != kTrackerVendorIds.end() &&
           std::find(kTrackerProductIds.begin(), kTrackerProductIds.end(), product_id) != kTrackerProductIds.end();
}

Result<StreamFormat> choose_stream_format(std::span<const StreamFormat> formats) {
    const StreamFormat* fallback = nullptr;
    for (const auto& format : formats) {
        if (format.pixel_format == mv_platform::kPixelFormatYuyv && format.width == 400 && format.height == 400)
            return format;
        // Remembers only the first format of 160000 pixels, whatever its pixel format or shape:
        // 800x200 qualifies too. An exact YUYV 400x400 entry later in the list still wins.
        // Widening to 64 bits keeps huge sizes from wrapping onto a match.
        if (!fallback && uint64_t{format.width} * format.height == kFramePixels) fallback = &format;
    }
    if (fallback) return *fallback;
    return Error::message("the camera offers no 400x400 YUY2 stream");
}

Result<std::unique_ptr<V4l2Camera>> V4l2Camera::open(const TrackerDevice& device, mv_platform::UvcSystem& system) {
    const std::string& node = device.symbolic_link;
    auto camera = mv_platform::UvcCamera::open(node, system);
    if (!camera) {
        Error error = camera.release_error();
        // Read before the error is moved into its reworded form below.
        const int code = error.os_code();
        if (code == ENOENT || code == ENODEV || code == ENXIO)
            return std::move(error).context(fmt::format("tracker {} disappeared", node));
        if (code == EBUSY || code == EACCES || code == EPERM) return explain_camera_error(std::move(error), node);
        return std::move(error).context(fmt::format("opening {}", node));
    }
    const auto control = MV_TRY(camera->find_extension_control(kExtensionUnitGuid, kExtensionUnitSelector));
    // A control that reports length zero gets the default length, so callers have a usable buffer
    // size.
    const size_t length = control.length == 0 ? kDefaultControlLength : control.length;
    log::info(kV4l2LogTarget, "extension unit on node {}, selector {}, {} bytes", control.unit, control.selector,
              length);
    return std::unique_ptr<V4l2Camera>(new V4l2Camera(std::move(*camera), control, length));
}

Result<void> V4l2Camera::set(std::span<const uint8_t> data) { return m_camera.set_control(m_control, data); }

Result<void> V4l2Camera::get(std::span<uint8_t> data) { return m_camera.get_control(m_control, data); }

Result<uint32_t> V4l2Camera::start_stream() {
    const auto formats = MV_TRY(m_camera.stream_formats());
    if (log::enabled(kV4l2LogTarget, log::Level::Debug))
        for (size_t i = 0; i < formats.size(); ++i)
            log::debug(kV4l2LogTarget, "native type {}: {}x{} {}", i, formats[i].width, formats[i].height,
                       mv_platform::fourcc_text(formats[i].pixel_format));
    const auto format = MV_TRY(choose_stream_format(formats));
    auto stride = m_camera.start_stream(format);
    if (!stride) return explain_camera_error(stride.release_error(), m_camera.node());
    // A stride of zero is replaced by the packed row size, so callers can use the result as a row
    // step.
    return *stride == 0 ? kFrameRowBytes : *stride;
}

Result<std::optional<std::vector<uint8_t>>> V4l2Camera::read_frame(std::chrono::milliseconds timeout) {
    auto read = m_camera.read_frame(timeout);
    if (read.ok()) return read;
    // A pulled cable shows as the node's device going away mid-stream.
    const int code = read.error().os_code();
    // The error is rebuilt, not wrapped: the driver's text is dropped but the code is kept for
    // callers that test it.
    if (code == ENODEV || code == ENXIO)
        return Error::of_kind(mv_base::ErrorKind::Os,
                              fmt::format("the tracker was unplugged ({})", std::strerror(code)), code);
    return read;
}

Result<std::vector<TrackerDevice>> V4l2Drivers::enumerate_trackers() {
    std::vector<TrackerDevice> trackers;
    for (auto& device : mv_platform::list_capture_devices(*m_system)) {
        // Both ids are optional, so their presence is tested before they are dereferenced.
        if (!device.vendor_id || !device.product_id || !is_tracker_usb_id(*device.vendor_id, *device.product_id))
            continue;
        trackers.push_back({std::move(device.node), std::move(device.name), *device.vendor_id, *device.product_id});
    }
    return trackers;
}

Result<std::unique_ptr<CameraDriver>> V4l2Drivers::open_tracker_camera(const TrackerDevice& device) {
    const auto trackers = MV_TRY(enumerate_trackers());
    // Compares the link alone, against a fresh listing. A device that goes away after this check
    // is still reported as disappeared by V4l2Camera::open.
    const bool present = std::any_of(trackers.begin(), trackers.end(), [&](const TrackerDevice& listed) {
        return listed.symbolic_link == device.symbolic_link;
    });
    if (!present) return Error::format("tracker {} disappeared", device.symbolic_link);
    return std::unique_ptr<CameraDriver>(MV_TRY(V4l2Camera::open(device, *m_system)));
}

DriverProvider& platform_drivers() {
    // Built on the first call and shared by all callers until the program exits.
    static V4l2Drivers drivers;
    return drivers;
}

}  // namespace vive_facial_tracker
