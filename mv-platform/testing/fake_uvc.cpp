/*
 * Imitates UVC cameras for tests without a kernel driver. A temporary sysfs tree shows which
 * devices exist, and nodes keyed by /dev path answer open, ioctl, poll and map calls. Each node
 * holds the test's settings and the recorded calls, while m_states holds its buffers and queue
 * from REQBUFS until close. Streaming needs REQBUFS before QBUF and STREAMON, and a queued buffer
 * before a frame can be dequeued. ioctl and map return a positive errno, but open_device and
 * poll_readable return it negated. Nothing here locks, so calls must not overlap.
 */
#include "mv_platform_testing/fake_uvc.hpp"

#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace mv_platform::testing {

namespace fs = std::filesystem;

namespace {

// Spaces the buffers' map offsets so that an offset names its buffer: index 2 is given 0x200000,
// and map divides to get 2 back.
constexpr int64_t kOffsetStep = 0x100000;
constexpr uint32_t kCaptureCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
constexpr uint32_t kMetadataCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;

fs::path make_root() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/mirava-uvc-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

void write_file(const fs::path& path, std::string_view bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the caller goes on.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The names serve both as entries in a node's calls and as keys into its failing map, so a changed
// spelling here would break tests that use either.
std::string request_name(unsigned long request, const void* arg) {
    switch (request) {
        case VIDIOC_QUERYCAP: return "VIDIOC_QUERYCAP";
        case VIDIOC_ENUM_FMT: return "VIDIOC_ENUM_FMT";
        case VIDIOC_ENUM_FRAMESIZES: return "VIDIOC_ENUM_FRAMESIZES";
        case VIDIOC_S_FMT: return "VIDIOC_S_FMT";
        case VIDIOC_REQBUFS: return "VIDIOC_REQBUFS";
        case VIDIOC_QUERYBUF: return "VIDIOC_QUERYBUF";
        case VIDIOC_QBUF: return "VIDIOC_QBUF";
        case VIDIOC_DQBUF: return "VIDIOC_DQBUF";
        case VIDIOC_STREAMON: return "VIDIOC_STREAMON";
        case VIDIOC_STREAMOFF: return "VIDIOC_STREAMOFF";
        case UVCIOC_CTRL_QUERY:
            // All extension-unit requests share one ioctl number, so the query field picks the
            // name. This lets a test fail UVC_SET_CUR while UVC_GET_CUR still works.
            switch (static_cast<const uvc_xu_control_query*>(arg)->query) {
                case UVC_GET_LEN: return "UVC_GET_LEN";
                case UVC_GET_CUR: return "UVC_GET_CUR";
                case UVC_SET_CUR: return "UVC_SET_CUR";
                default: return "UVCIOC_CTRL_QUERY";
            }
        default: return "unknown ioctl";
    }
}

}  // namespace

FakeUvcSystem::FakeUvcSystem() : LinuxUvcSystem(make_root()) {
    fs::create_directories(sysfs_root() / "class/video4linux");
}

FakeUvcSystem::~FakeUvcSystem() {
    std::error_code ec;
    // The error code form is used because a throw from a destructor would end the program.
    fs::remove_all(sysfs_root(), ec);
}

void FakeUvcSystem::add_usb_device(const std::string& usb_name, std::optional<std::string> id_vendor,
                                   std::optional<std::string> id_product, std::span<const uint8_t> descriptors) {
    const fs::path folder = sysfs_root() / "devices/usb1" / usb_name;
    fs::create_directories(folder);
    // An id that is not given leaves its file out altogether, which differs from an empty file.
    if (id_vendor) write_file(folder / "idVendor", *id_vendor);
    if (id_product) write_file(folder / "idProduct", *id_product);
    write_file(folder / "descriptors",
               std::string_view(reinterpret_cast<const char*>(descriptors.data()), descriptors.size()));
}

FakeNode& FakeUvcSystem::add_node(const fs::path& interface_folder, const std::string& video_name, uint32_t caps) {
    const fs::path folder = interface_folder / "video4linux" / video_name;
    fs::create_directories(folder);
    write_file(folder / "name", "USB Camera\n");
    // Three steps up from the node's folder is the parent of the interface folder, so the link
    // leads back to the interface. For a device 1-2 it reads ../../../1-2:1.0.
    fs::create_directory_symlink(fs::path("../../..") / interface_folder.filename(), folder / "device");
    // The class entry is a relative link, as in real sysfs, so it works under the temporary root.
    fs::create_directory_symlink(fs::relative(folder, sysfs_root() / "class/video4linux"),
                                 sysfs_root() / "class/video4linux" / video_name);
    auto& node = m_nodes["/dev/" + video_name];
    // The node lives on the heap, so the returned reference stays good while more nodes are added.
    node = std::make_unique<FakeNode>();
    node->device_caps = caps;
    return *node;
}

FakeNode& FakeUvcSystem::add_capture_node(const std::string& usb_name, const std::string& video_name) {
    // The interface folder lies inside the device folder, one level below the id and descriptor
    // files. Metadata nodes use the same interface.
    return add_node(sysfs_root() / "devices/usb1" / usb_name / (usb_name + ":1.0"), video_name, kCaptureCaps);
}

FakeNode& FakeUvcSystem::add_metadata_node(const std::string& usb_name, const std::string& video_name) {
    return add_node(sysfs_root() / "devices/usb1" / usb_name / (usb_name + ":1.0"), video_name, kMetadataCaps);
}

FakeNode& FakeUvcSystem::add_platform_node(const std::string& video_name) {
    // This path is outside the USB tree, so no USB id or descriptor files lie above the node.
    return add_node(sysfs_root() / "devices/platform/vivid.0", video_name, kCaptureCaps);
}

void FakeUvcSystem::unplug(const std::string& video_name) {
    std::error_code ec;
    fs::remove(sysfs_root() / "class/video4linux" / video_name, ec);
    // The node object itself stays, so a test can still read its recorded calls. New opens fail
    // with ENOENT.
    node(video_name).open_error = ENOENT;
    // Descriptors still open see the device gone.
    node(video_name).failing["*"] = ENODEV;
}

int FakeUvcSystem::open_device(const std::string& path) {
    const auto found = m_nodes.find(path);
    if (found == m_nodes.end()) return -ENOENT;
    FakeNode& node = *found->second;
    // Recorded before the error check, so failed opens show up in calls too.
    if (node.record_calls) node.calls.push_back("open");
    if (node.open_error) return -node.open_error;
    const int fd = m_next_fd++;
    // Descriptors are plain numbers from a counter and mean nothing to the kernel. Two opens of
    // one path get different numbers but share the node and its buffers.
    m_fds[fd] = &node;
    return fd;
}

void FakeUvcSystem::close_device(int fd) {
    const auto found = m_fds.find(fd);
    if (found == m_fds.end()) throw std::logic_error("close of a descriptor that is not open");
    if (found->second->record_calls) found->second->calls.push_back("close");
    // Closing a descriptor ends its stream and frees its buffers, as V4L2 does.
    found->second->streaming = false;
    // This frees the memory behind any mapped addresses, which must not be read afterwards.
    // m_mapped is left alone, so each mapping still needs its unmap.
    m_states.erase(found->second);
    m_fds.erase(found);
}

int FakeUvcSystem::ioctl(int fd, unsigned long request, void* arg) {
    const auto found = m_fds.find(fd);
    if (found == m_fds.end()) return EBADF;
    FakeNode& node = *found->second;
    // The first request creates an empty state, so buffer requests made before REQBUFS find no
    // buffers and get EINVAL.
    State& state = m_states[&node];
    const std::string name = request_name(request, arg);
    if (node.record_calls) node.calls.push_back(name);
    // The catch-all entry is looked up first and so wins over an entry for the single request. The
    // call has been recorded by then.
    if (auto failing = node.failing.find("*"); failing != node.failing.end()) return failing->second;
    if (auto failing = node.failing.find(name); failing != node.failing.end()) return failing->second;

    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* caps = static_cast<v4l2_capability*>(arg);
            *caps = {};
            std::strncpy(reinterpret_cast<char*>(caps->card), node.card.c_str(), sizeof caps->card - 1);  // the driver always ends the name with a zero
            caps->capabilities = node.device_caps | V4L2_CAP_DEVICE_CAPS;
            caps->device_caps = node.device_caps;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* desc = static_cast<v4l2_fmtdesc*>(arg);
            if (desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            // The formats list has one entry per size, so repeats are folded in order of first
            // appearance. MJPEG 640x480, MJPEG 1280x720 and YUYV 640x480 give MJPEG at index 0,
            // YUYV at 1 and EINVAL at 2, which ends the listing.
            std::vector<uint32_t> pixel_formats;
            for (const auto& f : node.formats)
                if (std::find(pixel_formats.begin(), pixel_formats.end(), f.pixel_format) == pixel_formats.end())
                    pixel_formats.push_back(f.pixel_format);
            if (desc->index >= pixel_formats.size()) return EINVAL;
            desc->pixelformat = pixel_formats[desc->index];
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* size = static_cast<v4l2_frmsizeenum*>(arg);
            uint32_t seen = 0;
            for (const auto& f : node.formats) {
                if (f.pixel_format != size->pixel_format) continue;
                // Only sizes of the requested format are counted. In a list of MJPEG 640x480, YUYV
                // 640x480 and MJPEG 1280x720, index 1 for MJPEG gives 1280x720.
                if (seen++ == size->index) {
                    size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                    size->discrete = {f.width, f.height};
                    return 0;
                }
            }
            return EINVAL;
        }
        case VIDIOC_S_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            // Any format is accepted and noted for the test. The line and image sizes in the reply
            // come from the node's settings and are not worked out from the width and height.
            node.format_set = StreamFormat{f->fmt.pix.pixelformat, f->fmt.pix.width, f->fmt.pix.height};
            f->fmt.pix.bytesperline = node.bytes_per_line;
            f->fmt.pix.sizeimage = node.buffer_length;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            if (r->memory != V4L2_MEMORY_MMAP) return EINVAL;
            if (node.streaming) return EBUSY;
            // Old buffers are freed even when the count is 0, which is how a caller gives them
            // back. Addresses mapped earlier are dead after this.
            state = {};
            if (r->count == 0) return 0;
            // The grant replaces the requested count, so the caller must read it back before it
            // loops over buffers.
            r->count = node.buffers_granted;
            state.buffers.resize(node.buffers_granted);
            for (auto& b : state.buffers) b.bytes.resize(node.buffer_length);
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= state.buffers.size()) return EINVAL;
            b->length = static_cast<uint32_t>(state.buffers[b->index].bytes.size());
            b->m.offset = static_cast<uint32_t>(b->index * kOffsetStep);
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            // A buffer belongs to the driver from QBUF until DQBUF or STREAMOFF, so queuing it
            // twice is refused.
            if (b->index >= state.buffers.size() || state.buffers[b->index].queued) return EINVAL;
            state.buffers[b->index].queued = true;
            state.queue.push_back(b->index);
            return 0;
        }
        case VIDIOC_DQBUF: return dequeue(node, state, arg);
        case VIDIOC_STREAMON:
            if (state.buffers.empty()) return EINVAL;
            node.streaming = true;
            return 0;
        case VIDIOC_STREAMOFF:
            node.streaming = false;
            // All buffers go back to the caller, who must queue them again before a restarted
            // stream can deliver. The buffers and their mappings stay.
            for (auto& b : state.buffers) b.queued = false;
            state.queue.clear();
            return 0;
        case UVCIOC_CTRL_QUERY: return control_query(node, arg);
        default: return ENOTTY;
    }
}

int FakeUvcSystem::control_query(FakeNode& node, void* arg) {
    auto* q = static_cast<uvc_xu_control_query*>(arg);
    if (q->unit != node.xu_unit || q->selector != node.xu_selector) return ENOENT;
    const std::span<uint8_t> data(q->data, q->size);
    if (q->query == UVC_GET_LEN) {
        if (q->size != 2) return EINVAL;
        // The length goes out low byte first: 384 is 0x0180 and becomes 0x80, 0x01.
        data[0] = static_cast<uint8_t>(node.xu_length);
        data[1] = static_cast<uint8_t>(node.xu_length >> 8);
        return 0;
    }
    if (q->query != UVC_GET_CUR && q->query != UVC_SET_CUR) return EINVAL;
    // uvcvideo refuses a transfer of any other size than the control's.
    if (node.xu_length != 0 && q->size != node.xu_length) return ENOBUFS;
    // Noted before on_control runs, so a write that the handler refuses is also in the record.
    if (q->query == UVC_SET_CUR) node.control_writes.emplace_back(data.begin(), data.end());
    if (node.on_control) return node.on_control(q->query, data);
    if (q->query == UVC_GET_CUR) {
        // Without a handler, a read gives 'V' followed by zeros, and a write simply succeeds.
        std::fill(data.begin(), data.end(), 0);
        if (!data.empty()) data[0] = 'V';
    }
    return 0;
}

int FakeUvcSystem::dequeue(FakeNode& node, State& state, void* arg) {
    auto* b = static_cast<v4l2_buffer*>(arg);
    if (!node.streaming || node.frames.empty() || state.queue.empty()) return EAGAIN;
    const FakeFrame& frame = node.frames.front();
    // The failing frame stays at the front and no buffer is used up, so each further dequeue fails
    // the same way until the test changes the frames.
    if (frame.error) return frame.error;
    const uint32_t index = state.queue.front();
    state.queue.pop_front();
    Buffer& buffer = state.buffers[index];
    buffer.queued = false;
    // A frame longer than the buffer is cut to fit, and bytesused reports the cut size.
    const size_t used = std::min(frame.bytes.size(), buffer.bytes.size());
    // With repeated frames, each buffer is filled once and later rounds skip the copy. Otherwise
    // the mark is cleared, since a later frame could sit at the same address and be mistaken for
    // this one.
    if (buffer.filled_with != &frame) {
        std::memcpy(buffer.bytes.data(), frame.bytes.data(), used);
        buffer.filled_with = node.repeat_frames ? &frame : nullptr;
    }
    b->index = index;
    b->bytesused = static_cast<uint32_t>(used);
    b->flags = frame.flags;
    b->length = static_cast<uint32_t>(buffer.bytes.size());
    // Popped last, because `frame` refers into this queue. When repeating, the final frame is
    // kept: of three frames, the first two are delivered once and the third from then on.
    if (!node.repeat_frames || node.frames.size() > 1) node.frames.pop_front();
    return 0;
}

int FakeUvcSystem::poll_readable(int fd, std::chrono::milliseconds timeout) {
    const auto found = m_fds.find(fd);
    if (found == m_fds.end()) return -EBADF;
    FakeNode& node = *found->second;
    if (node.record_calls) node.poll_timeouts.push_back(timeout);
    if (auto failing = node.failing.find("poll"); failing != node.failing.end()) return -failing->second;
    // A camera that is gone reports an error condition at once.
    if (node.failing.count("*")) return 1;
    const State& state = m_states[&node];
    // Readable means the stream runs and a frame waits, with either a queued buffer to take it or
    // an error to report.
    if (node.streaming && !node.frames.empty() && (!state.queue.empty() || node.frames.front().error)) return 1;
    // Nothing to deliver: the time-out has passed, without waiting for it.
    return 0;
}

int FakeUvcSystem::map(int fd, size_t length, int64_t offset, void** address) {
    const auto found = m_fds.find(fd);
    if (found == m_fds.end()) return EBADF;
    FakeNode& node = *found->second;
    if (node.record_calls) node.calls.push_back("mmap");
    if (auto failing = node.failing.find("mmap"); failing != node.failing.end()) return failing->second;
    State& state = m_states[&node];
    const auto index = static_cast<size_t>(offset / kOffsetStep);
    // Accepts only the exact start and full length of a buffer. A negative multiple of the step
    // turns into a huge index and fails the range test.
    if (offset % kOffsetStep || index >= state.buffers.size() || length != state.buffers[index].bytes.size())
        return EINVAL;
    *address = state.buffers[index].bytes.data();
    // The address points straight into the buffer's own storage, so dequeued bytes appear there
    // without another copy.
    m_mapped.insert(*address);
    return 0;
}

void FakeUvcSystem::unmap(void* address, size_t) {
    // Throws on a second or wrong unmap, so the mistake shows in the test at once.
    if (!m_mapped.erase(address)) throw std::logic_error("unmap of an address that is not mapped");
}

std::vector<uint8_t> uvc_descriptors(std::span<const std::pair<uint8_t, UsbGuid>> extension_units) {
    std::vector<uint8_t> d = {
        // device: USB 2.0, miscellaneous class (interface association), one configuration
        0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0xB4, 0x0B, 0x21, 0x03, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01,
        // configuration (total length filled in below), two interfaces
        0x09, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0xFA,
        // interface association: video, interfaces 0 and 1
        0x08, 0x0B, 0x00, 0x02, 0x0E, 0x03, 0x00, 0x00,
        // interface 0: video control
        0x09, 0x04, 0x00, 0x00, 0x01, 0x0E, 0x01, 0x00, 0x00,
        // VC header, UVC 1.00, one streaming interface
        0x0D, 0x24, 0x01, 0x00, 0x01, 0x00, 0x00, 0x80, 0x8D, 0x5B, 0x00, 0x01, 0x01,
        // camera terminal 1
        0x12, 0x24, 0x02, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
        // processing unit 2 from 1
        0x0B, 0x24, 0x05, 0x02, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
    };
    for (const auto& [unit, guid] : extension_units) {
        // 27 is the whole descriptor: 4 bytes here, the 16-byte GUID and the 7 bytes after it.
        // find_extension_unit_id steps by this length and expects the GUID at offset 4.
        d.insert(d.end(), {27, 0x24, 0x06, unit});
        d.insert(d.end(), guid.bytes.begin(), guid.bytes.end());
        // controls, one input pin from unit 2, a two-byte control bitmap, no string
        d.insert(d.end(), {0x02, 0x01, 0x02, 0x02, 0x06, 0x00, 0x00});
    }
    const std::vector<uint8_t> tail = {
        // output terminal 3
        0x09, 0x24, 0x03, 0x03, 0x01, 0x01, 0x00, 0x02, 0x00,
        // interrupt endpoint and its class-specific descriptor
        0x07, 0x05, 0x81, 0x03, 0x10, 0x00, 0x06, 0x05, 0x25, 0x03, 0x10, 0x00,
        // interface 1: video streaming
        0x09, 0x04, 0x01, 0x00, 0x00, 0x0E, 0x02, 0x00, 0x00,
        // input header
        0x0E, 0x24, 0x01, 0x01, 0x00, 0x00, 0x82, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00,
        // MJPEG format (subtype 6 here is not an extension unit)
        0x0B, 0x24, 0x06, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
    };
    d.insert(d.end(), tail.begin(), tail.end());
    // The total covers everything but the 18-byte device descriptor. It belongs at bytes 2 and 3
    // of the configuration, so at 20 and 21 here, low byte first. With no extension units it is
    // 123; each unit adds 27.
    const size_t total = d.size() - 18;
    d[20] = static_cast<uint8_t>(total);
    d[21] = static_cast<uint8_t>(total >> 8);
    return d;
}

}  // namespace mv_platform::testing
