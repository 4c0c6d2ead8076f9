/*
 * Opens a tracker, reads its frames and switches it off again. open_tracker picks a device, runs
 * the start-up commands and hands the streaming driver to a ViveTrackerCamera, which owns it until
 * it closes. Each read takes one driver buffer, reduces it to a packed 800 × 400 frame and numbers
 * it; extract_tracker_view can then cut a view from that frame. The driver pointer is null once
 * the camera is closed or moved from, and reading needs it to be non-null.
 */
#include "vive_facial_tracker/device.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "mv_base/log.hpp"

namespace vive_facial_tracker {

namespace {

namespace log = mv_base::log;

// The driver this build uses when the caller leaves the choice open.
constexpr CaptureBackend kPlatformBackend = CaptureBackend::V4l2;
// Logged as the reason for the backend when the caller forced none.
constexpr std::string_view kPlatformName = "Linux";

}  // namespace

std::string_view capture_backend_name(CaptureBackend backend) {
    switch (backend) {
        case CaptureBackend::V4l2: return "v4l2";
        case CaptureBackend::Usbfs: return "usbfs";
        case CaptureBackend::MediaFoundation: return "mediafoundation";
    }
    // Reached only by a value cast from outside the enumerators.
    return "unknown";
}

// Three spellings share Both. Other text, including an empty string or "Left", gives an error that
// quotes it.
Result<TrackerView> parse_tracker_view(std::string_view text) {
    if (text == "both" || text == "sbs" || text == "stereo") return TrackerView::Both;
    if (text == "left") return TrackerView::Left;
    if (text == "right") return TrackerView::Right;
    if (text == "raw") return TrackerView::Raw;
    return Error::format("unknown view '{}' (both, left, right, raw)", text);
}

std::string_view tracker_view_display_name(TrackerView view) {
    switch (view) {
        case TrackerView::Both: return "Both";
        case TrackerView::Left: return "Left";
        case TrackerView::Right: return "Right";
        case TrackerView::Raw: return "Raw";
    }
    return "Both";
}

// Both and Raw give the same pixels. Bytes past the first 320,000 are ignored, so a longer buffer
// is accepted.
mv_core::GrayFrame extract_tracker_view(std::span<const uint8_t> frame, TrackerView view) {
    mv_core::GrayFrame out;
    if (frame.size() < kFrameBytes) return out;
    if (view == TrackerView::Both || view == TrackerView::Raw) {
        out.pixels.assign(frame.begin(), frame.begin() + kFrameBytes);
        out.width = kFrameRowBytes;
        out.height = kFrameRows;
        return out;
    }
    // Each source row holds 400 left pixels, then 400 right ones. Row 1 of the right view
    // therefore starts at byte 1 × 800 + 400 = 1200 and lands at byte 400 of the output.
    const size_t first_column = view == TrackerView::Left ? 0 : kViewSide;
    out.pixels.resize(kViewBytes);
    for (size_t row = 0; row < kFrameRows; ++row)
        std::memcpy(out.pixels.data() + row * kViewSide, frame.data() + row * kFrameRowBytes + first_column, kViewSide);
    out.width = kViewSide;
    out.height = kViewSide;
    return out;
}

std::optional<TrackerDevice> select_tracker_device(std::span<const TrackerDevice> devices,
                                                   std::optional<std::string_view> selector) {
    // One pass in list order tests link and name together, so an earlier device matching by name
    // wins over a later one matching by link. An empty selector is found in every string and picks
    // the first device, as no selector does.
    for (const auto& device : devices) {
        if (!selector || device.symbolic_link.find(*selector) != std::string::npos ||
            device.friendly_name.find(*selector) != std::string::npos)
            return device;
    }
    return std::nullopt;
}

std::optional<TrackerFrame> repack_tracker_frame(std::span<const uint8_t> bytes, uint32_t stride,
                                                 uint64_t sequence) {
    // The last row needs only its 800 picture bytes, not its padding. With a stride of 1024 the
    // buffer must hold 1024 × 399 + 800 = 409,376 bytes.
    const uint64_t pitch = stride == 0 ? kFrameRowBytes : stride;
    if (pitch < kFrameRowBytes) return std::nullopt;
    // In 64 bits: a 32-bit pitch times 399 cannot overflow it.
    if (bytes.size() < pitch * (kFrameRows - 1) + kFrameRowBytes) return std::nullopt;
    TrackerFrame frame;
    frame.sequence = sequence;
    frame.bytes.resize(kFrameBytes);
    for (size_t row = 0; row < kFrameRows; ++row)
        std::memcpy(frame.bytes.data() + row * kFrameRowBytes, bytes.data() + row * pitch, kFrameRowBytes);
    return frame;
}

// Takes over a driver that is already streaming. The clock is kept by address and used again on
// close, so it must outlive the camera.
ViveTrackerCamera::ViveTrackerCamera(TrackerDevice device, std::unique_ptr<CameraDriver> driver, uint32_t stride,
                                     TrackerOpenOptions options, Clock& clock)
    : m_device(std::move(device)),
      m_driver(std::move(driver)),
      m_stride(stride),
      m_options(options),
      m_clock(&clock) {}

ViveTrackerCamera& ViveTrackerCamera::operator=(ViveTrackerCamera&& other) noexcept {
    if (this != &other) {
        // Must come before the members are replaced: it stops and switches off the tracker held so
        // far, using that tracker's own options and clock. Overwriting the driver pointer alone
        // would destroy the old driver without the switch-off.
        close();
        m_device = std::move(other.m_device);
        m_driver = std::move(other.m_driver);
        m_stride = other.m_stride;
        m_frames_read = other.m_frames_read;
        m_options = other.m_options;
        m_clock = other.m_clock;
    }
    return *this;
}

ViveTrackerCamera::~ViveTrackerCamera() { close(); }

void ViveTrackerCamera::close() {
    // Makes a second close harmless and lets a moved-from camera be destroyed without touching the
    // tracker that now belongs to another object.
    if (!m_driver) return;
    // The stream stops before the switch-off commands are sent, and the driver goes last because
    // those commands travel through it.
    m_driver->stop_stream();
    // The caller's flag decides, not whether the start-up sequence ran: a
    // tracker left on by an earlier run is switched off too.
    if (m_options.deactivate_on_close) tracker_shutdown(m_driver->as_extension_unit(), *m_clock);
    m_driver.reset();
}

// A driver error is passed on, and a read without a frame gives an empty optional; neither changes
// the frame count.
Result<std::optional<TrackerFrame>> ViveTrackerCamera::read_tracker_frame(std::chrono::milliseconds timeout) {
    auto buffer = MV_TRY(m_driver->read_frame(timeout));
    if (!buffer) return std::optional<TrackerFrame>();
    const size_t size = buffer->size();
    std::optional<TrackerFrame> frame;
    // A stride of 0 counts as 800 here, as in repack_tracker_frame. A buffer that is too short
    // also goes to the other branch, where repacking refuses it and the size error is built.
    if ((m_stride == kFrameRowBytes || m_stride == 0) && size >= kFrameBytes) {
        // The usual case: the driver's buffer becomes the frame, cut without a copy.
        buffer->resize(kFrameBytes);
        frame.emplace(TrackerFrame{std::move(*buffer), m_frames_read});
    } else {
        frame = repack_tracker_frame(*buffer, m_stride, m_frames_read);
        if (!frame)
            return Error::format("unexpected buffer size {} (stride {}); expected {}x{} bytes", size, m_stride,
                                 kFrameRowBytes, kFrameRows);
    }
    // Counted only after success, so the first frame has sequence 0 and a buffer of the wrong size
    // leaves no gap in the numbers.
    ++m_frames_read;
    return frame;
}

Result<ViveTrackerCamera> open_tracker(DriverProvider& drivers, std::optional<std::string_view> selector,
                                       const TrackerOpenOptions& options, Clock& clock) {
    const auto& named = options.capture_backend;
    // Checked before the drivers are asked for anything, so a refused backend never touches a
    // device.
    if (named && *named != kPlatformBackend)
        return Error::format("the {} backend is not available on this platform", capture_backend_name(*named));

    const auto devices = MV_TRY(drivers.enumerate_trackers());
    auto device = select_tracker_device(devices, selector);
    if (!device) {
        const std::string for_backend =
            named ? fmt::format(" for the {} backend", capture_backend_name(*named)) : std::string();
        return Error::format("no VIVE Facial Tracker found{} (USB {:04x}:{:04x} or {:04x}:{:04x}). Is it plugged in?",
                             for_backend, kTrackerVendorIds[0], kTrackerProductIds[0], kTrackerVendorIds[1],
                             kTrackerProductIds[1]);
    }
    log::info(kLogTarget, "{}: {} backend ({})", device->symbolic_link, capture_backend_name(kPlatformBackend),
              named ? std::string_view("forced by the caller") : kPlatformName);

    // From here every failure destroys the driver without a switch-off, so IR
    // LEDs switched on below stay on; the next open switches them on again.
    auto driver = MV_TRY(drivers.open_tracker_camera(*device));
    ExtensionUnit& unit = driver->as_extension_unit();

    if (options.activate) {
        // A failed probe is only logged and the start-up goes on, whereas a failed LED write below
        // ends the open with an error.
        if (auto probe = probe_extension_unit(unit); !probe)
            log::warn(kLogTarget, "extension-unit handshake failed: {}", probe.error());
        else
            log::info(kLogTarget, "extension unit answered (control length {})", unit.control_len());
        MV_TRY_CONTEXT(ir_leds_on(unit, clock), "switching the IR LEDs on");
    }

    // The stream starts even without activation. Tracking-on is sent after this, so its first try
    // reaches a streaming tracker.
    uint32_t stride = MV_TRY(driver->start_stream());

    if (options.activate) {
        if (auto on = xu_command(unit, kTrackingOnCommand, clock); !on) {
            // The tracker may leave the command unanswered while it streams.
            log::warn(kLogTarget, "tracking-on while streaming: {}; retrying with the stream stopped", on.error());
            driver->stop_stream();
            MV_TRY_CONTEXT(xu_command(unit, kTrackingOnCommand, clock), "tracking-on command (stream stopped)");
            log::info(kLogTarget, "tracking-on answered with the stream stopped; restarting the stream");
            // The restart reports its own bytes per row, which replace the first value; later
            // reads must use the stride of the stream that is running.
            stride = MV_TRY(driver->start_stream());
        }
    }

    return ViveTrackerCamera(std::move(*device), std::move(driver), stride, options, clock);
}

}  // namespace vive_facial_tracker
