// The tracker's V4L2 driver over a stand-in kernel: which cameras are
// trackers, the stream format, the texts a user sees when the camera cannot
// be had, and a whole open, read and close through the device handle.
#include "vive_facial_tracker/v4l2.hpp"

#include <cerrno>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"
#include "mv_platform_testing/fake_uvc.hpp"
#include "support/scripted_driver.hpp"
#include "vive_facial_tracker/device.hpp"

namespace vive_facial_tracker {
namespace {

using namespace std::chrono_literals;
using mv_platform::kPixelFormatMjpeg;
using mv_platform::kPixelFormatYuyv;
using mv_platform::StreamFormat;
using mv_platform::testing::FakeNode;
using mv_platform::testing::FakeUvcSystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;


const TrackerOpenOptions kProviderOptions{true, true, std::nullopt};

// A YUYV 400x400 offer wins wherever it stands in the list. Failing that, the first format with
// 160,000 pixels is taken in the order offered: 800 by 200 gives 160,000 and beats the MJPG
// 400x400 after it, while 640 by 480 gives 307,200 and is refused.
TEST(ChooseStreamFormat, TakesYuyv400ThenAny160000PixelFormat) {
    struct Case {
        const char* name;
        std::vector<StreamFormat> offered;
        std::optional<StreamFormat> chosen;
    };
    const Case cases[] = {
        {"MJPG then YUYV", {{kPixelFormatMjpeg, 400, 400}, {kPixelFormatYuyv, 400, 400}}, {{kPixelFormatYuyv, 400, 400}}},
        {"MJPG only", {{kPixelFormatYuyv, 640, 480}, {kPixelFormatMjpeg, 400, 400}}, {{kPixelFormatMjpeg, 400, 400}}},
        {"first fallback", {{kPixelFormatYuyv, 800, 200}, {kPixelFormatMjpeg, 400, 400}}, {{kPixelFormatYuyv, 800, 200}}},
        // 2^31 + 80,000 by 2 is 160,000 only in 32 bits.
        {"no 32-bit wrap", {{kPixelFormatYuyv, 2147563648u, 2}}, std::nullopt},
        {"640x480 only", {{kPixelFormatYuyv, 640, 480}}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chosen = choose_stream_format(c.offered);
        if (c.chosen) {
            ASSERT_TRUE(chosen.ok());
            EXPECT_EQ(*chosen, *c.chosen);
        } else {
            ASSERT_FALSE(chosen.ok());
            EXPECT_EQ(chosen.error().message(), "the camera offers no 400x400 YUY2 stream");
        }
    }
}

// Vendor and product are matched independently, so any listed vendor with any listed product is a
// tracker. The last three cases each break just one side or the other: an unlisted product under
// either listed vendor, and a listed product under an unlisted vendor.
TEST(V4l2Drivers, ListsCaptureNodesWhoseVendorAndProductAreEachOnTheirList) {
    struct Case {
        const char* vendor;
        const char* product;
        bool tracker;
    };
    // The ids end in a newline, as sysfs attribute files do, and come in both letter cases, so
    // parsing has to cope with both.
    const Case cases[] = {
        {"0bb4\n", "0321\n", true}, {"0BB4\n", "0581\n", true}, {"05a9\n", "0321\n", true},
        {"05A9\n", "0581\n", true}, {"0bb4\n", "0322\n", false}, {"046d\n", "0321\n", false},
        {"05a9\n", "085b\n", false},
    };
    FakeUvcSystem kernel;
    std::vector<TrackerDevice> expected;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string usb = fmt::format("1-{}", i + 1);
        // Each device gets an even capture number and the odd metadata number after it: case 1 has
        // video2 and video3. The metadata nodes are never expected in the listing.
        const std::string capture = fmt::format("video{}", 2 * i), metadata = fmt::format("video{}", 2 * i + 1);
        kernel.add_usb_device(usb, cases[i].vendor, cases[i].product);
        kernel.add_capture_node(usb, capture).card = fmt::format("camera {}", i);
        kernel.add_metadata_node(usb, metadata);
        if (cases[i].tracker)
            expected.push_back({"/dev/" + capture, fmt::format("camera {}", i),
                                *mv_platform::parse_usb_id(cases[i].vendor, ""),
                                *mv_platform::parse_usb_id(cases[i].product, "")});
    }
    V4l2Drivers drivers(kernel);
    auto trackers = drivers.enumerate_trackers();
    ASSERT_TRUE(trackers.ok());
    EXPECT_EQ(*trackers, expected);
}

// One tracker at /dev/video0 with its metadata twin, the unit as id 4 among
// others, offering MJPG and YUYV 400 × 400.
struct Tracker {
    Tracker() {
        // The unit with id 3 carries a different GUID and comes first, so a lookup that took the
        // first unit instead of matching the GUID would fail.
        const std::pair<uint8_t, mv_platform::UsbGuid> units[] = {
            {3, mv_platform::UsbGuid::from_fields(1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11})}, {4, kExtensionUnitGuid}};
        kernel.add_usb_device("3-2", "0bb4\n", "0321\n", mv_platform::testing::uvc_descriptors(units));
        node.card = "HTC Multimedia Camera";
        node.xu_unit = 4;
        node.formats = {{kPixelFormatMjpeg, 400, 400}, {kPixelFormatYuyv, 400, 400}};
        kernel.add_metadata_node("3-2", "video1");
    }
    // Goes through the same open_tracker entry as a user of the library, so listing, driver
    // opening and the start-up commands all run.
    mv_base::Result<ViveTrackerCamera> open(TrackerOpenOptions options = kProviderOptions) {
        return open_tracker(drivers, std::nullopt, options);
    }
    FakeUvcSystem kernel;
    // Both this initialiser and the one below use kernel, so kernel must stay declared before
    // them. The node is therefore in place when the constructor body describes its USB device.
    FakeNode& node = kernel.add_capture_node("3-2", "video0");
    V4l2Drivers drivers{kernel};
};

TEST(V4l2Camera, ACameraHeldElsewhereOrForbiddenSaysWhatToDo) {
    const std::string in_use = "activating the camera (in use by SRanipal?)";
    const std::string no_permission = "no permission to open /dev/video0 (is this user in the video group?)";
    struct Case {
        const char* call;
        int error;
        std::string outer;
    };
    // Busy gives one text whichever step reports it, since another program may hold the camera at
    // opening or only at the format, buffer or streaming step. An error with no advice of its own
    // keeps the name of the failed call.
    const Case cases[] = {
        {"open", EBUSY, in_use},
        {"VIDIOC_S_FMT", EBUSY, in_use},
        {"VIDIOC_REQBUFS", EBUSY, in_use},
        {"VIDIOC_STREAMON", EBUSY, in_use},
        {"open", EACCES, no_permission},
        {"open", EPERM, no_permission},
        {"open", EIO, "opening /dev/video0"},
        {"VIDIOC_S_FMT", EINVAL, "VIDIOC_S_FMT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.call, c.error));
        Tracker t;
        // A failing open is set through its own field; the ioctls are failed by name. Each case
        // has a fresh tracker, so no injected error carries over.
        if (std::string_view(c.call) == "open")
            t.node.open_error = c.error;
        else
            t.node.failing[c.call] = c.error;
        // EIO at open hides the node from the listing: it is not a tracker one can use.
        auto camera = t.open();
        ASSERT_FALSE(camera.ok());
        if (c.error == EIO) {
            EXPECT_THAT(camera.error().message(), HasSubstr("no VIVE Facial Tracker found"));
            continue;
        }
        EXPECT_EQ(camera.error().message(), c.outer);
        // The friendlier text must not cost the caller the system's error number.
        EXPECT_EQ(camera.error().os_code(), c.error);
        // A failure at VIDIOC_STREAMON comes after the buffers were requested, so both descriptors
        // and mappings have to be given back on the way out.
        EXPECT_EQ(t.kernel.open_descriptors(), 0u);
        EXPECT_EQ(t.kernel.mapped_buffers(), 0u);
    }
}

// The same stale listing entry is opened by two routes: through the provider, then straight
// through V4l2Camera::open. Both must report the loss in the same words.
TEST(V4l2Camera, ATrackerGoneBetweenListingAndOpeningHasDisappeared) {
    Tracker t;
    auto listed = t.drivers.enumerate_trackers();
    ASSERT_TRUE(listed.ok() && listed->size() == 1);
    t.kernel.unplug("video0");
    auto opened = t.drivers.open_tracker_camera(listed->front());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(mv_base::format_error_chain(opened.error()), "tracker /dev/video0 disappeared");

    // Gone after the listing of the open, at the open itself.
    auto direct = V4l2Camera::open(listed->front(), t.kernel);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().message(), "tracker /dev/video0 disappeared");
}

// Covers three cases: a unit that reports length 0 falls back to 384 bytes, a reported 64 is kept
// as it is, and a device whose descriptors lack the unit fails to open.
TEST(V4l2Camera, TheExtensionUnitComesFromTheDescriptorsWith384BytesWhenUnannounced) {
    {
        mirava_testing::LogCapture log;
        Tracker t;
        t.node.xu_length = 0;
        // Opening the driver directly, not through open_tracker, tests finding the unit without
        // the command sequence on top.
        auto camera = V4l2Camera::open(t.drivers.enumerate_trackers()->front(), t.kernel);
        ASSERT_TRUE(camera.ok()) << mv_base::format_error_chain(camera.error());
        EXPECT_EQ((*camera)->control_len(), 384u);
        EXPECT_THAT(log.text(),
                    HasSubstr(" INFO vive_facial_tracker::v4l2: extension unit on node 4, selector 2, 384 bytes\n"));
    }
    {
        Tracker t;
        t.node.xu_length = 64;
        auto camera = V4l2Camera::open(t.drivers.enumerate_trackers()->front(), t.kernel);
        ASSERT_TRUE(camera.ok());
        EXPECT_EQ((*camera)->control_len(), 64u);
    }
    {
        Tracker t;
        // Describes the fixture's USB device again with empty descriptors. Its ids still make it a
        // tracker, so the open gets past the listing and fails at the unit.
        t.kernel.add_usb_device("3-2", "0bb4\n", "0321\n", {});
        auto camera = t.open();
        ASSERT_FALSE(camera.ok());
        EXPECT_EQ(camera.error().message(), "extension unit {2CCB0BDA-6331-4FDB-850E-79054DBD5671} not found");
        EXPECT_EQ(t.kernel.open_descriptors(), 0u);
    }
}

// Follows one camera through its whole life and checks the control writes by position: 13 from
// opening, then 2 more from closing. The inner scope ends the camera's life, so the checks after
// it see the finished shutdown.
TEST(V4l2Camera, OpensRunsTheStartUpSequenceReadsAndSwitchesOffOnClose) {
    // Created before the open, and with debug enabled for the driver's target, because the format
    // lines checked at the end are logged at that level during opening.
    mirava_testing::LogCapture log("info,vive_facial_tracker::v4l2=debug");
    Tracker t;
    // With no line length from the driver, the stride has to be worked out: 400 pixels at 2 bytes
    // each in YUYV make 800.
    t.node.bytes_per_line = 0;
    const auto frame = testing::patterned(kFrameBytes);
    t.node.frames = {{frame}, {frame}};
    {
        auto camera = t.open();
        ASSERT_TRUE(camera.ok()) << mv_base::format_error_chain(camera.error());
        EXPECT_EQ(camera->device(), (TrackerDevice{"/dev/video0", "HTC Multimedia Camera", 0x0BB4, 0x0321}));
        EXPECT_EQ(camera->stride(), 800u);  // the driver gave none
        EXPECT_EQ(t.node.format_set, (StreamFormat{kPixelFormatYuyv, 400, 400}));

        // Probe, the eleven IR writes, tracking on.
        ASSERT_EQ(t.node.control_writes.size(), 13u);
        // Commands are padded to the full control length, which is why the comparisons below look
        // only at the start of each write.
        for (const auto& write : t.node.control_writes) EXPECT_EQ(write.size(), 384u);
        EXPECT_EQ(t.node.control_writes[0][0], 'Q');
        EXPECT_EQ(t.node.control_writes[0][254], 'S');
        // Write 0 is the probe, so LED command i sits at 1 + i: the eleven commands fill 1 to 11
        // and tracking on is write 12.
        for (size_t i = 0; i < kIrLedsOnWrites.size(); ++i) {
            const auto command = register_write_command(kIrLedsOnWrites[i].reg, kIrLedsOnWrites[i].value);
            EXPECT_TRUE(std::equal(command.begin(), command.end(), t.node.control_writes[1 + i].begin())) << i;
        }
        EXPECT_TRUE(std::equal(kTrackingOnCommand.begin(), kTrackingOnCommand.end(),
                               t.node.control_writes[12].begin()));

        for (uint64_t sequence = 0; sequence < 2; ++sequence) {
            auto read = camera->read_tracker_frame(200ms);
            ASSERT_TRUE(read.ok() && *read);
            EXPECT_EQ((*read)->bytes, frame);
            EXPECT_EQ((*read)->sequence, sequence);
        }
        // Both queued frames are used up. Running out of time is a success without a frame, not an
        // error.
        auto silent = camera->read_tracker_frame(200ms);
        ASSERT_TRUE(silent.ok());
        EXPECT_FALSE(*silent);
        // The wait passed to poll must not exceed the caller's timeout.
        EXPECT_LE(t.node.poll_timeouts.back(), 200ms);
        // Forgets the calls made so far, so that the first entry checked after the scope is the
        // first call of closing.
        t.node.calls.clear();
    }
    // Closed: stream off first, then tracking off and the IR LEDs off.
    ASSERT_EQ(t.node.control_writes.size(), 15u);
    EXPECT_TRUE(std::equal(kTrackingOffCommand.begin(), kTrackingOffCommand.end(), t.node.control_writes[13].begin()));
    const auto off = register_write_command(kIrLedsOffWrite.reg, kIrLedsOffWrite.value);
    EXPECT_TRUE(std::equal(off.begin(), off.end(), t.node.control_writes[14].begin()));
    // The control writes need the open descriptor, so close has to be the last call.
    EXPECT_EQ(t.node.calls.front(), "VIDIOC_STREAMOFF");
    EXPECT_EQ(t.node.calls.back(), "close");
    EXPECT_EQ(t.kernel.open_descriptors(), 0u);
    EXPECT_EQ(t.kernel.mapped_buffers(), 0u);
    // Formats are logged with numbers from 0 in the order the node offers them, including the MJPG
    // one that is not chosen.
    EXPECT_THAT(log.text(), HasSubstr(" DEBUG vive_facial_tracker::v4l2: native type 0: 400x400 MJPG\n"));
    EXPECT_THAT(log.text(), HasSubstr(" DEBUG vive_facial_tracker::v4l2: native type 1: 400x400 YUYV\n"));
}

// Said as what happened, with the system's words and its error number kept.
TEST(V4l2Camera, ATrackerUnpluggedWhileStreamingSaysItWasUnplugged) {
    Tracker t;
    auto camera = t.open();
    ASSERT_TRUE(camera.ok()) << mv_base::format_error_chain(camera.error());
    // Pulled only after a successful open, so the loss is first met by the read.
    t.kernel.unplug("video0");
    auto read = camera->read_tracker_frame(200ms);
    ASSERT_FALSE(read.ok());
    // Comparing the whole chain shows that the system's words appear once, inside the brackets,
    // and not again as a separate cause.
    EXPECT_EQ(mv_base::format_error_chain(read.error()),
              fmt::format("the tracker was unplugged ({})", std::strerror(ENODEV)));
    EXPECT_EQ(read.error().os_code(), ENODEV);
}

}  // namespace
}  // namespace vive_facial_tracker
