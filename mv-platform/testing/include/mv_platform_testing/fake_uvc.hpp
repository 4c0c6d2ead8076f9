#pragma once

// A stand-in kernel for UVC capture: a sysfs tree on disk (real folders,
// files and symbolic links under a temporary root, read by the real sysfs
// code) and scripted video nodes behind open, ioctl, poll and mmap. A node
// answers QUERYCAP, the format and frame-size lists, S_FMT, the buffer calls,
// streaming and the extension unit's control queries, and records what it
// was asked. Used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "mv_platform/uvc_capture.hpp"

namespace mv_platform::testing {

// One frame the camera delivers: its bytes and buffer flags, or an error
// number that the dequeue fails with (and keeps failing with: ENODEV is a
// camera that is gone).
struct FakeFrame {
    std::vector<uint8_t> bytes;
    uint32_t flags = 0;
    int error = 0;
};

struct FakeNode {
    // What QUERYCAP says.
    std::string card = "USB Camera";
    uint32_t device_caps = 0;  // set by add_*: video capture and streaming, or metadata
    // The open fails with this error number.
    int open_error = 0;
    // Listed by ENUM_FMT (each pixel format once, in order of first
    // appearance) and ENUM_FRAMESIZES.
    std::vector<StreamFormat> formats;
    uint32_t bytes_per_line = 800;  // what S_FMT reports
    uint32_t buffers_granted = 4;   // what REQBUFS grants
    uint32_t buffer_length = 320000;
    // A call by name ("VIDIOC_S_FMT", "VIDIOC_STREAMON", "mmap", "poll", …)
    // fails with this error number every time.
    std::map<std::string, int> failing;

    // The extension unit: its id and selector, and GET_LEN's answer.
    uint8_t xu_unit = 0;
    uint8_t xu_selector = 2;
    uint16_t xu_length = 384;
    // Answers GET_CUR and SET_CUR after the size check; by default SET_CUR
    // records the bytes and GET_CUR answers "V" and zeros. Returns an error
    // number or 0.
    std::function<int(uint8_t query, std::span<uint8_t> data)> on_control;
    std::vector<std::vector<uint8_t>> control_writes;

    // Delivered in order, one a dequeue; with `repeat_frames` the last stays.
    std::deque<FakeFrame> frames;
    bool repeat_frames = false;
    // Every call by name, in order (queue and dequeue calls too).
    std::vector<std::string> calls;
    bool record_calls = true;
    std::vector<std::chrono::milliseconds> poll_timeouts;
    std::optional<StreamFormat> format_set;
    bool streaming = false;
};

class FakeUvcSystem final : public LinuxUvcSystem {
public:
    FakeUvcSystem();
    ~FakeUvcSystem() override;
    FakeUvcSystem(const FakeUvcSystem&) = delete;
    FakeUvcSystem& operator=(const FakeUvcSystem&) = delete;

    // A USB device folder "devices/usbN/<usb_name>" with the given
    // `idVendor`/`idProduct` file texts (nothing: no file) and descriptors.
    void add_usb_device(const std::string& usb_name, std::optional<std::string> id_vendor,
                        std::optional<std::string> id_product, std::span<const uint8_t> descriptors = {});
    // A video capture node ("video0") on interface 0 of that USB device.
    FakeNode& add_capture_node(const std::string& usb_name, const std::string& video_name);
    // A metadata node (the twin uvcvideo adds to each camera).
    FakeNode& add_metadata_node(const std::string& usb_name, const std::string& video_name);
    // A capture node on a device that is not on USB.
    FakeNode& add_platform_node(const std::string& video_name);
    // Removes the node from sysfs and /dev, as an unplug does.
    void unplug(const std::string& video_name);

    FakeNode& node(const std::string& video_name) { return *m_nodes.at("/dev/" + video_name); }
    // Descriptors still open and buffers still mapped.
    size_t open_descriptors() const { return m_fds.size(); }
    size_t mapped_buffers() const { return m_mapped.size(); }

    int open_device(const std::string& path) override;
    void close_device(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    int poll_readable(int fd, std::chrono::milliseconds timeout) override;
    int map(int fd, size_t length, int64_t offset, void** address) override;
    void unmap(void* address, size_t length) override;

private:
    struct Buffer {
        std::vector<uint8_t> bytes;
        bool queued = false;
        const FakeFrame* filled_with = nullptr;  // skips refilling a repeated frame
    };
    struct State {
        std::vector<Buffer> buffers;
        std::deque<uint32_t> queue;  // queued buffer indexes, oldest first
    };

    FakeNode& add_node(const std::filesystem::path& interface_folder, const std::string& video_name, uint32_t caps);
    int control_query(FakeNode& node, void* arg);
    int dequeue(FakeNode& node, State& state, void* arg);

    std::map<std::string, std::unique_ptr<FakeNode>> m_nodes;  // by /dev path
    std::map<FakeNode*, State> m_states;
    std::map<int, FakeNode*> m_fds;
    std::set<void*> m_mapped;
    int m_next_fd = 100;
};

// A USB descriptors blob: a device descriptor, a configuration, a
// VideoControl interface with a camera terminal, a processing unit and the
// extension units given (unit id, GUID), and a VideoStreaming interface with
// an MJPEG format descriptor.
std::vector<uint8_t> uvc_descriptors(std::span<const std::pair<uint8_t, UsbGuid>> extension_units);

}  // namespace mv_platform::testing
