/*
 * Finds V4L2 capture nodes and drives one camera through extension-unit controls, format listing
 * and memory-mapped streaming. The listing function and UvcCamera reach the kernel and sysfs only
 * through a UvcSystem, which LinuxUvcSystem implements with real calls; a camera keeps a pointer
 * to it, so the system has to outlive the camera. Frames flow from start_stream, which maps and
 * queues the driver's buffers, to read_frame, which copies one out and queues it again, until
 * stop_stream undoes it. Two flags, m_buffers_requested and m_streaming, record what the driver
 * still holds, so teardown can run from any state.
 */
#include "mv_platform/uvc_capture.hpp"

#include <fcntl.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <utility>

#include <fmt/format.h>

namespace mv_platform {

namespace {

using mv_base::Error;
using mv_base::Result;

// Only a request: VIDIOC_REQBUFS writes back the count the driver chose, and start_stream works
// with that one.
constexpr uint32_t kStreamBuffers = 4;
// A driver may hand out more buffers than asked for; no camera needs this many.
constexpr uint32_t kMostBuffers = 32;
// Bounds on the format walk, so a driver that never ends a list cannot hold us.
constexpr uint32_t kMostFormats = 256;
// Counted afresh for each pixel format, not over the whole walk.
constexpr uint32_t kMostFrameSizes = 1024;
// sysfs attributes are a page; a device's descriptors a few kilobytes.
constexpr std::streamsize kMostSysfsBytes = 1 << 20;

// Relative on purpose: it is joined to m_root, and a leading slash would make the path join drop
// that root.
constexpr std::string_view kVideoClassFolder = "class/video4linux";

// "video12" → 12; nothing for other names.
std::optional<unsigned long> video_node_number(std::string_view name) {
    constexpr std::string_view prefix = "video";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
    unsigned long number = 0;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    const auto [end, ec] = std::from_chars(first, last, number);
    // Both checks are needed: a number too large sets ec, while "video1a" parses as 1 and is
    // caught only because end stops before the "a".
    if (ec != std::errc() || end != last) return std::nullopt;
    return number;
}

// Accepts a path or a bare name: "/dev/video2" and "video2" both give "class/video4linux/video2".
std::string node_sysfs_folder(std::string_view node) {
    const size_t slash = node.rfind('/');
    return fmt::format("{}/{}", kVideoClassFolder, slash == std::string_view::npos ? node : node.substr(slash + 1));
}

// The USB device is the parent of the interface a video node hangs from.
std::string usb_device_file(std::string_view node, std::string_view file) {
    // "device" is a symbolic link, so the kernel takes ".." from the folder it points to.
    // Normalising this path as text would cancel the two parts and end in the node's own folder.
    return fmt::format("{}/device/../{}", node_sysfs_folder(node), file);
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

Error os_error(int code, const char* call) { return Error::from_errno(code).context(call); }

}  // namespace

// Gives the descriptor, or the errno negated. O_NONBLOCK matters later: with it VIDIOC_DQBUF
// answers EAGAIN instead of blocking, which read_frame counts on to keep its deadline.
int LinuxUvcSystem::open_device(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? -errno : fd;
}

void LinuxUvcSystem::close_device(int fd) { ::close(fd); }

// Gives 0 or a positive errno, unlike open_device and poll_readable, whose results of zero and
// above carry a meaning and whose errors are therefore negative.
int LinuxUvcSystem::ioctl(int fd, unsigned long request, void* arg) {
    int r;
    do r = ::ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r < 0 ? errno : 0;
}

// Gives 1 when ready, 0 on timeout, or a negated errno. EINTR is passed on rather than retried,
// because a retry here would start the full timeout again; read_frame works out the time left
// instead.
int LinuxUvcSystem::poll_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    // A negative timeout would make poll wait without end, so it becomes 0.
    const auto ms = std::clamp<int64_t>(timeout.count(), 0, INT_MAX);
    // A result of 1 can also mean an error or hang-up on the device, not a frame; the dequeue that
    // follows tells which.
    const int r = ::poll(&p, 1, static_cast<int>(ms));
    return r < 0 ? -errno : r;
}

// The address is written only on success, so the caller's pointer never holds MAP_FAILED.
int LinuxUvcSystem::map(int fd, size_t length, int64_t offset, void** address) {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) return errno;
    *address = p;
    return 0;
}

void LinuxUvcSystem::unmap(void* address, size_t length) { ::munmap(address, length); }

std::optional<std::string> LinuxUvcSystem::read_sysfs(const std::string& path) {
    std::ifstream in(m_root / path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    char chunk[4096];
    // The limit is checked before each chunk. It is a multiple of 4096, so at most exactly 1 MiB
    // is kept, and a longer file comes back cut at that size without an error.
    while (in && static_cast<std::streamsize>(bytes.size()) < kMostSysfsBytes) {
        in.read(chunk, sizeof chunk);
        bytes.append(chunk, static_cast<size_t>(in.gcount()));
    }
    // Reaching the end sets the eof and fail bits, which is the normal way out of the loop; only
    // the bad bit means the read itself failed.
    if (in.bad()) return std::nullopt;
    return bytes;
}

// A missing folder gives an empty list, and an error midway gives the names found so far; the
// error code overloads keep the iteration from throwing.
std::vector<std::string> LinuxUvcSystem::list_sysfs(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(m_root / path, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

UvcSystem& system_uvc() {
    // Built on the first call, with initialisation that is safe between threads, and kept until
    // the program ends.
    static LinuxUvcSystem system;
    return system;
}

std::vector<CaptureDevice> list_capture_devices(UvcSystem& system) {
    // Paired with the number so the sort is numeric: video2 comes before video10, which sorting by
    // name would reverse.
    std::vector<std::pair<unsigned long, std::string>> nodes;
    for (auto& name : system.list_sysfs(std::string(kVideoClassFolder)))
        if (auto number = video_node_number(name)) nodes.emplace_back(*number, std::move(name));
    std::sort(nodes.begin(), nodes.end());

    std::vector<CaptureDevice> devices;
    for (const auto& [number, name] : nodes) {
        CaptureDevice device;
        device.node = "/dev/" + name;
        // The ids come from sysfs before the node is opened, so a node that refuses to open still
        // carries them.
        if (auto text = system.read_sysfs(usb_device_file(device.node, "idVendor")))
            device.vendor_id = parse_usb_id(*text, "");
        if (auto text = system.read_sysfs(usb_device_file(device.node, "idProduct")))
            device.product_id = parse_usb_id(*text, "");

        const int fd = system.open_device(device.node);
        if (fd < 0) {
            // Kept, so that opening it tells the user what to fix (access,
            // another program) instead of the camera seeming absent.
            if (-fd == EACCES || -fd == EPERM || -fd == EBUSY) {
                device.queried = false;
                // The card name needs an open descriptor, so the name in sysfs stands in for it.
                device.name = trimmed(system.read_sysfs(node_sysfs_folder(device.node) + "/name").value_or(""));
                devices.push_back(std::move(device));
            }
            continue;
        }
        v4l2_capability caps{};
        const int failed = system.ioctl(fd, VIDIOC_QUERYCAP, &caps);
        // Closed before the result is looked at, so no path below can leak the descriptor.
        system.close_device(fd);
        if (failed) continue;
        // The capabilities field covers the whole physical device, device_caps just this node. A
        // camera's metadata node would pass the capture test below by the former, though it gives
        // no images.
        const uint32_t node_caps = caps.capabilities & V4L2_CAP_DEVICE_CAPS ? caps.device_caps : caps.capabilities;
        if (!(node_caps & V4L2_CAP_VIDEO_CAPTURE)) continue;
        const auto* card = reinterpret_cast<const char*>(caps.card);
        // The length is bounded by the array, so a name that fills it without a terminator is not
        // read past its end.
        device.name.assign(card, ::strnlen(card, sizeof caps.card));
        devices.push_back(std::move(device));
    }
    return devices;
}

Result<UvcCamera> UvcCamera::open(const std::string& node, UvcSystem& system) {
    const int fd = system.open_device(node);
    if (fd < 0) return Error::from_errno(-fd);
    return UvcCamera(node, fd, system);
}

UvcCamera::UvcCamera(UvcCamera&& other) noexcept
    : m_node(std::move(other.m_node)),
      m_fd(std::exchange(other.m_fd, -1)),
      m_system(other.m_system),
      m_buffers(std::move(other.m_buffers)),
      m_buffers_requested(std::exchange(other.m_buffers_requested, false)),
      m_streaming(std::exchange(other.m_streaming, false)) {
    // With m_fd at -1 the source's close returns at once, so the mappings and the descriptor are
    // released by the new owner alone.
    other.m_buffers.clear();
}

UvcCamera& UvcCamera::operator=(UvcCamera&& other) noexcept {
    if (this != &other) {
        // Has to come first: it releases the old stream through the old m_fd and m_system, which
        // the next lines overwrite.
        close();
        m_node = std::move(other.m_node);
        m_fd = std::exchange(other.m_fd, -1);
        m_system = other.m_system;
        m_buffers = std::move(other.m_buffers);
        other.m_buffers.clear();
        m_buffers_requested = std::exchange(other.m_buffers_requested, false);
        m_streaming = std::exchange(other.m_streaming, false);
    }
    return *this;
}

UvcCamera::~UvcCamera() { close(); }

void UvcCamera::close() noexcept {
    if (m_fd < 0) return;
    // Stopping the stream and freeing the driver's buffers are ioctls on m_fd, so both must
    // precede the close.
    stop_stream();
    m_system->close_device(m_fd);
    m_fd = -1;
}

Result<void> UvcCamera::control_query(const ExtensionControl& control, uint8_t query, uint8_t* data, size_t size) {
    // The size field has 16 bits; without this check the cast would turn 65537 into 1.
    if (size > UINT16_MAX) return Error::format("a control transfer of {} bytes is too long", size);
    uvc_xu_control_query q{};
    q.unit = control.unit;
    q.selector = control.selector;
    q.query = query;
    q.size = static_cast<uint16_t>(size);
    q.data = data;
    if (const int e = m_system->ioctl(m_fd, UVCIOC_CTRL_QUERY, &q)) return Error::from_errno(e);
    return {};
}

// Looks up the unit's id by GUID in the device's raw descriptors, then asks the device how long
// the control is. The length has to be known before get_control or set_control, which send the
// size of the caller's span and do not consult control.length.
Result<ExtensionControl> UvcCamera::find_extension_control(const UsbGuid& guid, uint8_t selector) {
    const auto not_found = [&] { return fmt::format("extension unit {} not found", guid.text()); };
    const auto descriptors = m_system->read_sysfs(usb_device_file(m_node, "descriptors"));
    if (!descriptors) return Error::message(not_found());
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(descriptors->data()), descriptors->size());
    const auto unit = find_extension_unit_id(bytes, guid);
    if (!unit) return Error::message(not_found());

    ExtensionControl control{*unit, selector, 0};
    std::array<uint8_t, 2> length{};
    MV_TRY_CONTEXT(control_query(control, UVC_GET_LEN, length.data(), length.size()), not_found());
    // The device answers low byte first: 0x34, 0x02 gives 0x0234, that is 564 bytes.
    control.length = static_cast<uint16_t>(length[0] | length[1] << 8);
    return control;
}

Result<void> UvcCamera::get_control(const ExtensionControl& control, std::span<uint8_t> data) {
    return control_query(control, UVC_GET_CUR, data.data(), data.size());
}

Result<void> UvcCamera::set_control(const ExtensionControl& control, std::span<const uint8_t> data) {
    // The query struct is shared by both directions; SET_CUR only reads it.
    return control_query(control, UVC_SET_CUR, const_cast<uint8_t*>(data.data()), data.size());
}

Result<std::vector<StreamFormat>> UvcCamera::stream_formats() {
    std::vector<StreamFormat> formats;
    for (uint32_t index = 0; index < kMostFormats; ++index) {
        v4l2_fmtdesc desc{};
        desc.index = index;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (const int e = m_system->ioctl(m_fd, VIDIOC_ENUM_FMT, &desc)) {
            if (e == EINVAL) break;  // the end of the list
            return os_error(e, "VIDIOC_ENUM_FMT");
        }
        for (uint32_t size = 0; size < kMostFrameSizes; ++size) {
            v4l2_frmsizeenum frame{};
            frame.index = size;
            frame.pixel_format = desc.pixelformat;
            if (const int e = m_system->ioctl(m_fd, VIDIOC_ENUM_FRAMESIZES, &frame)) {
                // Ends the sizes of this pixel format only; the outer loop goes on to the next
                // one.
                if (e == EINVAL) break;
                return os_error(e, "VIDIOC_ENUM_FRAMESIZES");
            }
            // UVC cameras list discrete sizes; a range is another kind of device.
            if (frame.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
            formats.push_back({desc.pixelformat, frame.discrete.width, frame.discrete.height});
        }
    }
    return formats;
}

Result<uint32_t> UvcCamera::start_stream(const StreamFormat& format) {
    // The driver can refuse a new format while buffers are allocated, so an earlier stream is
    // taken down first.
    stop_stream();

    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = format.width;
    f.fmt.pix.height = format.height;
    f.fmt.pix.pixelformat = format.pixel_format;
    f.fmt.pix.field = V4L2_FIELD_ANY;
    if (const int e = m_system->ioctl(m_fd, VIDIOC_S_FMT, &f)) return os_error(e, "VIDIOC_S_FMT");
    // Read after the call, because the driver writes the format it settled on back into f. Rows
    // may be padded, so the stride can exceed the width times the bytes per pixel.
    const uint32_t stride = f.fmt.pix.bytesperline;

    v4l2_requestbuffers request{};
    request.count = kStreamBuffers;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (const int e = m_system->ioctl(m_fd, VIDIOC_REQBUFS, &request)) return os_error(e, "VIDIOC_REQBUFS");
    // Set before the count is checked, since release_buffers skips the driver's side while this is
    // false.
    m_buffers_requested = true;
    if (request.count == 0 || request.count > kMostBuffers) {
        release_buffers();
        return Error::format("the driver gave {} buffers", request.count).context("VIDIOC_REQBUFS");
    }

    // From here every failure gives the buffers back before it returns.
    auto fail = [this](Error error) {
        // m_buffers holds only buffers already mapped, so a failure at index 2 unmaps exactly 0
        // and 1.
        release_buffers();
        return error;
    };
    for (uint32_t index = 0; index < request.count; ++index) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = index;
        if (const int e = m_system->ioctl(m_fd, VIDIOC_QUERYBUF, &b)) return fail(os_error(e, "VIDIOC_QUERYBUF"));
        Buffer buffer{nullptr, b.length};
        if (const int e = m_system->map(m_fd, b.length, b.m.offset, &buffer.address))
            return fail(os_error(e, "mmap"));
        // Pushed in index order, so a position here equals the driver's buffer index, which
        // read_frame relies on. It also comes before the queueing, so a failure there still unmaps
        // this buffer.
        m_buffers.push_back(buffer);
        if (const int e = m_system->ioctl(m_fd, VIDIOC_QBUF, &b)) return fail(os_error(e, "VIDIOC_QBUF"));
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int e = m_system->ioctl(m_fd, VIDIOC_STREAMON, &type)) return fail(os_error(e, "VIDIOC_STREAMON"));
    m_streaming = true;
    return stride;
}

// Waits for one frame and returns a copy of it. An empty optional means either that the time ran
// out or that the driver marked the frame as damaged; errors are kept for failed calls and for a
// stream not started.
Result<std::optional<std::vector<uint8_t>>> UvcCamera::read_frame(std::chrono::milliseconds timeout) {
    using Frame = std::optional<std::vector<uint8_t>>;
    if (!m_streaming) return Error::message("stream not started");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Rounded up, so 0.4 ms left waits 1 ms rather than polling with 0 and giving up early.
        // Time already past becomes 0, which still picks up a frame that is ready.
        const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds(0));
        const int ready = m_system->poll_readable(m_fd, left);
        if (ready == 0) return Frame();
        if (ready < 0) {
            if (-ready == EINTR) continue;
            return Error::from_errno(-ready);
        }

        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (const int e = m_system->ioctl(m_fd, VIDIOC_DQBUF, &b)) {
            // Woken without a buffer ready: wait out the rest of the time.
            if (e == EAGAIN && std::chrono::steady_clock::now() < deadline) continue;
            if (e == EAGAIN) return Frame();
            return Error::from_errno(e);
        }
        // The index comes from the driver and is about to be used as a subscript.
        if (b.index >= m_buffers.size())
            return Error::format("the driver returned buffer {} of {}", b.index, m_buffers.size());

        Frame frame;
        if (!(b.flags & V4L2_BUF_FLAG_ERROR)) {
            const auto* bytes = static_cast<const uint8_t*>(m_buffers[b.index].address);
            // Copied before the buffer is queued again, because from then on the driver may
            // overwrite it. The driver's byte count is held to the mapped length: 700 reported in
            // a 600-byte buffer copies 600.
            frame.emplace(bytes, bytes + std::min<size_t>(b.bytesused, m_buffers[b.index].length));
        }
        // Damaged frames are queued again too; otherwise each would leave the driver one buffer
        // fewer until none was left to fill.
        if (const int e = m_system->ioctl(m_fd, VIDIOC_QBUF, &b)) return os_error(e, "VIDIOC_QBUF");
        return frame;
    }
}

// Does nothing harmful when no stream runs, so start_stream and close call it without checking.
// The ioctl's result is ignored, as the teardown goes on either way.
void UvcCamera::stop_stream() {
    if (m_streaming) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        m_system->ioctl(m_fd, VIDIOC_STREAMOFF, &type);
        m_streaming = false;
    }
    release_buffers();
}

void UvcCamera::release_buffers() {
    // Unmapped before the request below, since the driver can refuse to free buffers that are
    // still mapped.
    for (const auto& buffer : m_buffers) m_system->unmap(buffer.address, buffer.length);
    m_buffers.clear();
    if (!m_buffers_requested) return;
    m_buffers_requested = false;
    // Frees the driver's buffers, so another format can be set later.
    v4l2_requestbuffers request{};
    // The count stays 0 from the initialiser, and a request for 0 buffers is how V4L2 is told to
    // free them.
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    m_system->ioctl(m_fd, VIDIOC_REQBUFS, &request);
}

}  // namespace mv_platform
