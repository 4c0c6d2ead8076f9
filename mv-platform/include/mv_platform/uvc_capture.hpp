#pragma once

// Capture from USB video (UVC) cameras: listing the capture devices with
// their USB ids, opening one, the controls of a vendor extension unit, and
// a memory-mapped video stream read frame by frame with a time-out.
//
// Every call into the kernel (open, ioctl, poll, mmap, sysfs reads) goes
// through one `UvcSystem`, so tests can stand in for the kernel, the camera
// and the sysfs tree. On Linux this is V4L2 and the uvcvideo driver.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mv_base/result.hpp"

namespace mv_platform {

// A four-character code as V4L2 packs it: the first character in the low byte.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}
inline constexpr uint32_t kPixelFormatYuyv = fourcc('Y', 'U', 'Y', 'V');
inline constexpr uint32_t kPixelFormatMjpeg = fourcc('M', 'J', 'P', 'G');

// "YUYV"; a byte that is not printable ASCII shows as '.'.
std::string fourcc_text(uint32_t code);

// A GUID in the byte order USB descriptors carry it: the first three fields
// little-endian, the last eight bytes as written.
struct UsbGuid {
    std::array<uint8_t, 16> bytes{};

    static constexpr UsbGuid from_fields(uint32_t data1, uint16_t data2, uint16_t data3,
                                         std::array<uint8_t, 8> data4) {
        UsbGuid g;
        for (int i = 0; i < 4; ++i) g.bytes[i] = static_cast<uint8_t>(data1 >> (8 * i));
        for (int i = 0; i < 2; ++i) g.bytes[4 + i] = static_cast<uint8_t>(data2 >> (8 * i));
        for (int i = 0; i < 2; ++i) g.bytes[6 + i] = static_cast<uint8_t>(data3 >> (8 * i));
        for (int i = 0; i < 8; ++i) g.bytes[8 + i] = data4[i];
        return g;
    }
    // "{2CCB0BDA-6331-4FDB-850E-79054DBD5671}".
    std::string text() const;
    bool operator==(const UsbGuid&) const = default;
};

// The id in `text` after the first occurrence of `key` (both compared in
// lower case): exactly four hexadecimal digits. Nothing when the key is
// missing, fewer than four characters follow, or they are not all hex
// digits. An empty key reads the start of the text, as in a sysfs
// `idVendor` file ("0bb4\n").
std::optional<uint16_t> parse_usb_id(std::string_view text, std::string_view key);

// The unit id of the first VideoControl extension unit whose GUID is `guid`
// in a device's raw USB descriptors (the sysfs `descriptors` file). Nothing
// when there is none, or when the descriptors end before one is complete.
std::optional<uint8_t> find_extension_unit_id(std::span<const uint8_t> descriptors, const UsbGuid& guid);

// The kernel as this layer uses it. Device calls return the error number
// (or -errno) instead of setting errno, so a stand-in needs no globals.
class UvcSystem {
public:
    virtual ~UvcSystem() = default;
    // A descriptor opened read-write, non-blocking and close-on-exec, or -errno.
    virtual int open_device(const std::string& path) = 0;
    virtual void close_device(int fd) = 0;
    // 0, or the error number.
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    // Waits at most `timeout` for the descriptor to become readable: > 0 when
    // it is (or has an error or hang-up pending), 0 on time-out, -errno.
    virtual int poll_readable(int fd, std::chrono::milliseconds timeout) = 0;
    // A shared read-write mapping of `length` bytes at `offset`; 0 or the
    // error number.
    virtual int map(int fd, size_t length, int64_t offset, void** address) = 0;
    virtual void unmap(void* address, size_t length) = 0;
    // A sysfs file's bytes, the path relative to the sysfs root
    // ("class/video4linux/video0/name"); nothing when it cannot be read.
    virtual std::optional<std::string> read_sysfs(const std::string& path) = 0;
    // The entry names of a sysfs folder; empty when it cannot be read.
    virtual std::vector<std::string> list_sysfs(const std::string& path) = 0;
};

// The real kernel, with sysfs read under `sysfs_root`. Tests derive from it
// to replace the device calls while reading a sysfs tree of their own.
class LinuxUvcSystem : public UvcSystem {
public:
    explicit LinuxUvcSystem(std::filesystem::path sysfs_root = "/sys") : m_root(std::move(sysfs_root)) {}
    int open_device(const std::string& path) override;
    void close_device(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    int poll_readable(int fd, std::chrono::milliseconds timeout) override;
    int map(int fd, size_t length, int64_t offset, void** address) override;
    void unmap(void* address, size_t length) override;
    std::optional<std::string> read_sysfs(const std::string& path) override;
    std::vector<std::string> list_sysfs(const std::string& path) override;

    const std::filesystem::path& sysfs_root() const { return m_root; }

private:
    std::filesystem::path m_root;
};

// The process's real kernel, sysfs at /sys.
UvcSystem& system_uvc();

// One video capture device.
struct CaptureDevice {
    std::string node;  // "/dev/video0"
    std::string name;  // the driver's card name
    // From the USB device the node belongs to; nothing for other buses.
    std::optional<uint16_t> vendor_id;
    std::optional<uint16_t> product_id;
    // False when the node could not be opened to ask it (no permission, or
    // busy): the name is then sysfs's and the node may be a metadata node. It
    // is listed so that opening it reports why it cannot be used.
    bool queried = true;

    bool operator==(const CaptureDevice&) const = default;
};

// Every video4linux node that offers video capture, by node number; metadata
// nodes and nodes that are gone are left out.
std::vector<CaptureDevice> list_capture_devices(UvcSystem& system = system_uvc());

// One size of one pixel format a camera offers.
struct StreamFormat {
    uint32_t pixel_format = 0;  // fourcc
    uint32_t width = 0;
    uint32_t height = 0;

    bool operator==(const StreamFormat&) const = default;
};

// A found extension-unit control; `length` as the device reports it.
struct ExtensionControl {
    uint8_t unit = 0;
    uint8_t selector = 0;
    uint16_t length = 0;
};

// One open camera. Move-only; destroying it stops the stream and releases
// the buffers and the device.
class UvcCamera {
public:
    // Errors carry the OS error of the open.
    static mv_base::Result<UvcCamera> open(const std::string& node, UvcSystem& system = system_uvc());

    UvcCamera(UvcCamera&& other) noexcept;
    UvcCamera& operator=(UvcCamera&& other) noexcept;
    UvcCamera(const UvcCamera&) = delete;
    UvcCamera& operator=(const UvcCamera&) = delete;
    ~UvcCamera();

    const std::string& node() const { return m_node; }

    // The unit is found in the USB device's descriptors and its length asked
    // with UVC_GET_LEN. Every failure reads "extension unit {GUID} not
    // found", with the OS error as the cause where there is one.
    mv_base::Result<ExtensionControl> find_extension_control(const UsbGuid& guid, uint8_t selector);
    // UVC_GET_CUR and UVC_SET_CUR of exactly `data.size()` bytes; a failure is
    // the OS error.
    mv_base::Result<void> get_control(const ExtensionControl& control, std::span<uint8_t> data);
    mv_base::Result<void> set_control(const ExtensionControl& control, std::span<const uint8_t> data);

    // Every discrete frame size of every capture pixel format, in the
    // driver's order.
    mv_base::Result<std::vector<StreamFormat>> stream_formats();
    // Sets the format, maps four buffers and starts streaming; gives the
    // driver's bytes per row (0 when it gives none). A running stream is
    // stopped first. Failures name the call ("VIDIOC_S_FMT", "mmap", …) over
    // the OS error; nothing stays mapped.
    mv_base::Result<uint32_t> start_stream(const StreamFormat& format);
    // Waits at most `timeout` for a frame and gives a copy of its bytes;
    // nothing on time-out or when the driver flagged the buffer as damaged.
    // The buffer goes back to the driver either way.
    mv_base::Result<std::optional<std::vector<uint8_t>>> read_frame(std::chrono::milliseconds timeout);
    void stop_stream();
    bool streaming() const { return m_streaming; }

private:
    struct Buffer {
        void* address = nullptr;
        size_t length = 0;
    };

    UvcCamera(std::string node, int fd, UvcSystem& system) : m_node(std::move(node)), m_fd(fd), m_system(&system) {}
    mv_base::Result<void> control_query(const ExtensionControl& control, uint8_t query, uint8_t* data, size_t size);
    void release_buffers();
    void close() noexcept;

    std::string m_node;
    int m_fd = -1;
    UvcSystem* m_system;
    std::vector<Buffer> m_buffers;
    bool m_buffers_requested = false;  // the driver holds buffers for us
    bool m_streaming = false;
};

}  // namespace mv_platform
