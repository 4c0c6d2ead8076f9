// UVC capture over a stand-in kernel: listing, the extension-unit search and
// its control queries, the stream's calls and their failures, and that every
// path gives back what it took.
#include "mv_platform/uvc_capture.hpp"

#include <linux/videodev2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mv_platform_testing/fake_uvc.hpp"

namespace mv_platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeFrame;
using testing::FakeUvcSystem;
using testing::uvc_descriptors;
using ::testing::ElementsAre;

// The text form of this GUID and its bytes in a descriptor differ in order, which the UsbGuid test
// below spells out.
constexpr UsbGuid kGuid =
    UsbGuid::from_fields(0x2CCB0BDA, 0x6331, 0x4FDB, {0x85, 0x0E, 0x79, 0x05, 0x4D, 0xBD, 0x56, 0x71});
constexpr UsbGuid kOtherGuid =
    UsbGuid::from_fields(0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});

// The text expected for a system error. It takes a positive errno value and asks strerror for the
// wording, so the tests don't depend on the C library's messages.
std::string os_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

TEST(ParseUsbId, ReadsExactlyFourHexDigitsAfterTheKeyInAnyCase) {
    struct Case {
        std::string_view text, key;
        std::optional<uint16_t> id;
    };
    // An empty key reads from the start of the text, and what follows the four digits is ignored,
    // such as the newline in a sysfs file. The "+bb4" row matters because common number parsers
    // accept a sign, which is no hex digit.
    const Case cases[] = {
        {"\\\\?\\usb#vid_0bb4&pid_0321&mi_00#7&1a2b", "vid_", 0x0BB4},
        {"\\\\?\\USB#VID_0BB4&PID_0321", "pid_", 0x0321},
        {"usb#vid_05a9", "vid_", 0x05A9},
        {"usb#vid_05a", "vid_", std::nullopt},  // ends before four characters
        {"usb#vid_05g9", "vid_", std::nullopt},
        {"usb#pid_0321", "vid_", std::nullopt},
        {"0bb4\n", "", 0x0BB4},  // a sysfs idVendor file
        {"05A9", "", 0x05A9},
        {"bb4\n", "", std::nullopt},
        {"+bb4", "", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(parse_usb_id(c.text, c.key), c.id);
    }
}

TEST(UsbGuid, KeepsTheFirstThreeFieldsLittleEndian) {
    EXPECT_EQ(kGuid.text(), "{2CCB0BDA-6331-4FDB-850E-79054DBD5671}");
    // The field 0x2CCB0BDA is stored as DA 0B CB 2C, and the two 16-bit fields are turned round
    // likewise. From the ninth byte on, here 0x85, the order is the written one.
    EXPECT_THAT(std::vector<uint8_t>(kGuid.bytes.begin(), kGuid.bytes.begin() + 9),
                ElementsAre(0xDA, 0x0B, 0xCB, 0x2C, 0x31, 0x63, 0xDB, 0x4F, 0x85));
    EXPECT_EQ(fourcc_text(kPixelFormatYuyv), "YUYV");
    // The code is read from its lowest byte up: 00, 32, 31, 00. The zero bytes can't be printed
    // and become dots, giving ".21.".
    EXPECT_EQ(fourcc_text(0x00313200), ".21.");
}

TEST(FindExtensionUnitId, FindsTheUnitWithTheGuidInTheVideoControlInterfaceOnly) {
    // The wanted unit comes second, so a search that took the first extension unit would answer 3
    // and fail.
    const std::pair<uint8_t, UsbGuid> both[] = {{3, kOtherGuid}, {4, kGuid}};
    const std::pair<uint8_t, UsbGuid> other[] = {{3, kOtherGuid}};
    const auto with_both = uvc_descriptors(both);
    // Cut inside the wanted unit's GUID.
    const auto guid_at = std::search(with_both.begin(), with_both.end(), kGuid.bytes.begin(), kGuid.bytes.end());
    // Keeps 8 of the GUID's 16 bytes. The unit's own length byte still promises the rest, so the
    // search has to check it against the bytes that are left.
    const std::vector<uint8_t> cut(with_both.begin(), guid_at + 8);

    // A descriptor shaped like the unit but in a streaming interface.
    std::vector<uint8_t> streaming = {0x09, 0x04, 0x01, 0x00, 0x00, 0x0E, 0x02, 0x00, 0x00, 27, 0x24, 0x06, 9};
    // Completes the descriptor to the 27 bytes its length byte states: 4 already there, 16 of the
    // GUID and 7 zeros. Only the interface's subclass, 2 for streaming instead of 1 for control,
    // rules it out.
    streaming.insert(streaming.end(), kGuid.bytes.begin(), kGuid.bytes.end());
    streaming.insert(streaming.end(), 7, 0);

    std::vector<uint8_t> zero_length = {0x09, 0x04, 0x00, 0x00, 0x00, 0x0E, 0x01, 0x00, 0x00, 0x00, 0x24};
    // The wanted unit still follows, but a walk that steps by each descriptor's length would stand
    // still on the zero. The search has to end there with no result.
    zero_length.insert(zero_length.end(), with_both.begin() + 18, with_both.end());

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::optional<uint8_t> unit;
    };
    const Case cases[] = {
        {"among other units", with_both, 4},
        {"absent", uvc_descriptors(other), std::nullopt},
        {"cut short", cut, std::nullopt},
        {"in a streaming interface", streaming, std::nullopt},
        {"after a zero-length descriptor", zero_length, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_extension_unit_id(c.bytes, kGuid), c.unit);
    }
}

TEST(ListCaptureDevices, ListsCaptureNodesByNumberWithTheirUsbIds) {
    FakeUvcSystem kernel;
    // The ids are given as sysfs holds them, as hex text with a newline.
    kernel.add_usb_device("1-1", "0bb4\n", "0321\n");
    kernel.add_capture_node("1-1", "video0").card = "HTC Multimedia Camera";
    kernel.add_metadata_node("1-1", "video1");
    kernel.add_usb_device("1-2", "046D\n", "085B\n");
    kernel.add_capture_node("1-2", "video2").card = "C925e";
    kernel.add_metadata_node("1-2", "video3");
    kernel.add_platform_node("video10").card = "vivid";
    kernel.add_usb_device("1-3", "05a9\n", "0581\n");
    // A camera that may not be opened is still listed, with a general name and false as its last
    // field, because its USB ids can be read without opening it.
    kernel.add_capture_node("1-3", "video4").open_error = EACCES;
    kernel.add_usb_device("1-4", "0bb4\n", std::nullopt);
    // This node opens but can't say what it is, so it is left out, unlike the one whose opening
    // was denied.
    kernel.add_capture_node("1-4", "video5").failing["VIDIOC_QUERYCAP"] = EIO;
    kernel.add_usb_device("1-5", "0bb4\n", "0xzz\n");
    // ENODEV means the device is gone, so the node is dropped from the list where EACCES kept it.
    kernel.add_capture_node("1-5", "video6").open_error = ENODEV;
    kernel.add_capture_node("1-5", "video7").card = "bad product id";

    const auto devices = list_capture_devices(kernel);
    // The order follows the node's number, not its text: video10 comes after video7, though as
    // text it would sort before video2. An unreadable product id empties that field alone and
    // keeps the vendor id.
    EXPECT_THAT(devices, ElementsAre(CaptureDevice{"/dev/video0", "HTC Multimedia Camera", 0x0BB4, 0x0321, true},
                                     CaptureDevice{"/dev/video2", "C925e", 0x046D, 0x085B, true},
                                     CaptureDevice{"/dev/video4", "USB Camera", 0x05A9, 0x0581, false},
                                     CaptureDevice{"/dev/video7", "bad product id", 0x0BB4, std::nullopt, true},
                                     CaptureDevice{"/dev/video10", "vivid", std::nullopt, std::nullopt, true}));
    // Also covers the node whose query failed after it was opened: its descriptor has to be closed
    // too.
    EXPECT_EQ(kernel.open_descriptors(), 0u);
}

TEST(ListCaptureDevices, FindsNothingWithoutVideo4linux) {
    // The root directory named here does not exist, which has to give an empty list and not a
    // failure.
    LinuxUvcSystem kernel(::testing::TempDir() + "/mirava-no-sysfs");
    EXPECT_TRUE(list_capture_devices(kernel).empty());
}

// One camera with the unit as id 4 among others, streaming YUYV 400 × 400.
struct Camera {
    Camera() {
        const std::pair<uint8_t, UsbGuid> units[] = {{3, kOtherGuid}, {4, kGuid}};
        kernel.add_usb_device("1-1", "0bb4\n", "0321\n", uvc_descriptors(units));
        // The fake kernel answers control queries for unit 4, so unit 3 can be found in the
        // descriptors and yet be refused.
        node.xu_unit = 4;
        node.formats = {{kPixelFormatMjpeg, 400, 400}, {kPixelFormatYuyv, 400, 400}, {kPixelFormatYuyv, 640, 480}};
    }
    // EXPECT is used because ASSERT needs a function that returns void. The returned camera goes
    // on using this object's kernel, so the Camera has to outlive it; the tests declare it first
    // for that reason.
    UvcCamera open() {
        auto camera = UvcCamera::open("/dev/video0", kernel);
        EXPECT_TRUE(camera.ok());
        return std::move(camera).value();
    }
    FakeUvcSystem kernel;
    // Members are initialised in the order they are declared, so kernel has to stay above this
    // line. The node is thus added before the constructor's body adds its USB device.
    testing::FakeNode& node = kernel.add_capture_node("1-1", "video0");
};

TEST(UvcCamera, FindsTheExtensionControlAndTransfersExactlyItsLength) {
    Camera c;
    auto camera = c.open();
    auto control = camera.find_extension_control(kGuid, 2);
    ASSERT_TRUE(control.ok()) << mv_base::format_error_chain(control.error());
    EXPECT_EQ(control->unit, 4);
    EXPECT_EQ(control->selector, 2);
    // The length is the one the device reports for the control, and each transfer has to match it
    // exactly.
    EXPECT_EQ(control->length, 384);

    std::vector<uint8_t> command(384, 0);
    command[0] = 0x51;
    ASSERT_TRUE(camera.set_control(*control, command).ok());
    // The filler differs from the expected answer, so the 'V' below proves that the reply was
    // written into the buffer.
    std::vector<uint8_t> reply(384, 0xEE);
    ASSERT_TRUE(camera.get_control(*control, reply).ok());
    EXPECT_EQ(reply[0], 'V');
    EXPECT_THAT(c.node.control_writes, ElementsAre(command));

    // A transfer of another size is the driver's refusal, as the OS says it.
    std::vector<uint8_t> short_buffer(383);
    auto refused = camera.get_control(*control, short_buffer);
    ASSERT_FALSE(refused.ok());
    // The chain is the system's text alone: control transfers add no call name, unlike a failed
    // stream start.
    EXPECT_EQ(mv_base::format_error_chain(refused.error()), os_text(ENOBUFS));
}

TEST(UvcCamera, AnExtensionUnitThatCannotBeFoundIsReportedByItsGuid) {
    const std::string not_found = "extension unit {2CCB0BDA-6331-4FDB-850E-79054DBD5671} not found";
    {
        Camera c;
        auto camera = c.open();
        auto control = camera.find_extension_control(kOtherGuid, 2);  // unit 3: GET_LEN refused
        ASSERT_FALSE(control.ok());
        EXPECT_EQ(control.error().message(), "extension unit {12345678-9ABC-DEF0-0102-030405060708} not found");
        // The GUID is in the descriptors here, but the unit does not answer, and the caller gets
        // the same ENOENT as for a unit that is absent.
        EXPECT_EQ(control.error().os_code(), ENOENT);
    }
    {
        Camera c;
        // Adding the same port again replaces the device that the constructor made.
        c.kernel.add_usb_device("1-1", "0bb4\n", "0321\n", {});  // no descriptors
        auto camera = c.open();
        auto control = camera.find_extension_control(kGuid, 2);
        ASSERT_FALSE(control.ok());
        EXPECT_EQ(mv_base::format_error_chain(control.error()), not_found);
    }
    {
        Camera c;
        c.node.failing["UVC_GET_LEN"] = EIO;
        auto camera = c.open();
        auto control = camera.find_extension_control(kGuid, 2);
        ASSERT_FALSE(control.ok());
        // An unexpected failure of the length query stays attached as the cause, so an I/O error
        // can be told from a unit that is merely absent.
        EXPECT_EQ(mv_base::format_error_chain(control.error()), not_found + ": " + os_text(EIO));
    }
}

TEST(UvcCamera, StreamsFourMappedBuffersAndRequeuesEachFrame) {
    Camera c;
    auto camera = c.open();
    auto formats = camera.stream_formats();
    ASSERT_TRUE(formats.ok());
    EXPECT_EQ(*formats, c.node.formats);

    // A full YUYV frame: 400 * 400 pixels at 2 bytes each make 320000 bytes.
    c.node.frames.push_back({std::vector<uint8_t>(320000, 7)});
    c.node.frames.push_back({std::vector<uint8_t>(100, 1), V4L2_BUF_FLAG_ERROR});
    c.node.frames.push_back({std::vector<uint8_t>(319000, 9)});
    // With the three above this makes nine frames for four buffers, so the stream would run dry if
    // a read failed to requeue its buffer.
    for (int i = 0; i < 6; ++i) c.node.frames.push_back({std::vector<uint8_t>(10, static_cast<uint8_t>(i))});

    auto stride = camera.start_stream({kPixelFormatYuyv, 400, 400});
    ASSERT_TRUE(stride.ok()) << mv_base::format_error_chain(stride.error());
    // The stride is in bytes: 400 pixels of 2 bytes each.
    EXPECT_EQ(*stride, 800u);
    EXPECT_EQ(c.node.format_set, (StreamFormat{kPixelFormatYuyv, 400, 400}));
    EXPECT_EQ(c.kernel.mapped_buffers(), 4u);

    auto first = camera.read_frame(200ms);
    // The first check is for an error, the second for a frame; a read can succeed without one.
    ASSERT_TRUE(first.ok() && *first);
    EXPECT_EQ(**first, std::vector<uint8_t>(320000, 7));
    // A buffer the driver flagged as damaged is no frame, and goes back.
    auto damaged = camera.read_frame(200ms);
    ASSERT_TRUE(damaged.ok());
    EXPECT_FALSE(*damaged);
    auto third = camera.read_frame(200ms);
    ASSERT_TRUE(third.ok() && *third);
    EXPECT_EQ((*third)->size(), 319000u);  // bytesused, not the buffer's length
    // More frames than buffers: each one went back to the driver.
    for (int i = 0; i < 6; ++i) {
        auto frame = camera.read_frame(200ms);
        ASSERT_TRUE(frame.ok() && *frame) << i;
        // The first byte carries the frame's number, so this also shows that frames arrive in
        // order and none is repeated.
        EXPECT_EQ((**frame)[0], i);
    }

    camera.stop_stream();
    EXPECT_FALSE(camera.streaming());
    EXPECT_EQ(c.kernel.mapped_buffers(), 0u);
    // Stopping unmapped the buffers, so a later read has to be refused before it touches them.
    auto after = camera.read_frame(200ms);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message(), "stream not started");
}

TEST(UvcCamera, AReadWaitsNoLongerThanItsTimeOut) {
    Camera c;
    auto camera = c.open();
    auto before = camera.read_frame(200ms);
    ASSERT_FALSE(before.ok());
    EXPECT_EQ(before.error().message(), "stream not started");

    ASSERT_TRUE(camera.start_stream({kPixelFormatYuyv, 400, 400}).ok());
    auto silent = camera.read_frame(200ms);
    // Running out of time is a success without a frame, so a caller can simply read again.
    ASSERT_TRUE(silent.ok());
    EXPECT_FALSE(*silent);
    ASSERT_EQ(c.node.poll_timeouts.size(), 1u);
    EXPECT_LE(c.node.poll_timeouts[0], 200ms);
    // The wait handed to poll may be slightly below the 200 ms asked for, since some time can pass
    // before the call, but never above it.
    EXPECT_GE(c.node.poll_timeouts[0], 190ms);
}

TEST(UvcCamera, ACameraGoneWhileStreamingFailsTheReadWithTheOsError) {
    Camera c;
    auto camera = c.open();
    ASSERT_TRUE(camera.start_stream({kPixelFormatYuyv, 400, 400}).ok());
    // The third field makes taking this frame fail with ENODEV, as when the camera vanishes during
    // a read.
    c.node.frames.push_back({{}, 0, ENODEV});
    auto read = camera.read_frame(200ms);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(mv_base::format_error_chain(read.error()), os_text(ENODEV));

    // With the node gone, an open descriptor reports ENODEV while a new open finds no path and
    // reports ENOENT. Callers have to expect both codes for a lost camera.
    c.kernel.unplug("video0");
    auto again = camera.read_frame(200ms);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().os_code(), ENODEV);
    auto reopened = UvcCamera::open("/dev/video0", c.kernel);
    ASSERT_FALSE(reopened.ok());
    EXPECT_EQ(reopened.error().os_code(), ENOENT);
}

TEST(UvcCamera, AFailedStartNamesTheCallAndGivesEverythingBack) {
    // The calls stand in the order a start makes them, so each turn fails one step later and
    // leaves more to undo. At VIDIOC_STREAMON all four buffers are already mapped.
    for (const char* call :
         {"VIDIOC_S_FMT", "VIDIOC_REQBUFS", "VIDIOC_QUERYBUF", "mmap", "VIDIOC_QBUF", "VIDIOC_STREAMON"}) {
        SCOPED_TRACE(call);
        Camera c;
        c.node.failing[call] = EBUSY;
        {
            auto camera = c.open();
            auto started = camera.start_stream({kPixelFormatYuyv, 400, 400});
            ASSERT_FALSE(started.ok());
            EXPECT_EQ(mv_base::format_error_chain(started.error()), std::string(call) + ": " + os_text(EBUSY));
            EXPECT_FALSE(camera.streaming());
            // Checked while the camera is still open: the failed start itself has to unmap, not
            // the destructor.
            EXPECT_EQ(c.kernel.mapped_buffers(), 0u);
        }
        // The inner block has closed the camera by now. Until then the descriptor stays open,
        // since a failed start does not close the device.
        EXPECT_EQ(c.kernel.open_descriptors(), 0u);
    }
}

TEST(UvcCamera, ClosingAStreamingCameraStopsItAndReleasesEverything) {
    Camera c;
    {
        auto camera = c.open();
        ASSERT_TRUE(camera.start_stream({kPixelFormatYuyv, 400, 400}).ok());
        // A second start replaces the running stream.
        ASSERT_TRUE(camera.start_stream({kPixelFormatYuyv, 400, 400}).ok());
        // Four and not eight: the second start released the first stream's buffers before it
        // mapped its own.
        EXPECT_EQ(c.kernel.mapped_buffers(), 4u);
        // The stream passes to the new object, and the old one must release nothing when it is
        // destroyed. The calls are cleared next, so the list below holds only what the closing
        // does.
        UvcCamera moved = std::move(camera);
        EXPECT_TRUE(moved.streaming());
        c.node.calls.clear();
    }
    // The order and the count both matter: streaming stops before the buffers are given back, and
    // the descriptor closes last. A second "close" would mean that the moved-from camera had
    // released it too.
    EXPECT_THAT(c.node.calls, ElementsAre("VIDIOC_STREAMOFF", "VIDIOC_REQBUFS", "close"));
    EXPECT_EQ(c.kernel.mapped_buffers(), 0u);
    EXPECT_EQ(c.kernel.open_descriptors(), 0u);
}

TEST(LinuxUvcSystem, OpenAndPollReportTheKernelsAnswers) {
    LinuxUvcSystem kernel;
    // open_device returns a descriptor or a negated errno, whereas ioctl below returns the errno
    // as a positive number.
    EXPECT_EQ(kernel.open_device("/nonexistent/video0"), -ENOENT);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // A pipe stands in for a device, as poll works on any descriptor: 0 means the time ran out, 1
    // that there is something to read.
    EXPECT_EQ(kernel.poll_readable(pipe_fds[0], 5ms), 0);
    ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
    EXPECT_EQ(kernel.poll_readable(pipe_fds[0], 5ms), 1);
    // A pipe does not know this request, so the kernel answers ENOTTY and the null argument is
    // never used.
    EXPECT_EQ(kernel.ioctl(pipe_fds[0], VIDIOC_QUERYCAP, nullptr), ENOTTY);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace mv_platform
