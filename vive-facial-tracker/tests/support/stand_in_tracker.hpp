#pragma once

// The stand-in kernel as the tracker's tools and tests set it up: a webcam
// (video0, with its metadata twin video1) beside a tracker (video2 and its
// twin video3) whose descriptors hold the tracker's unit as id 4 after
// another vendor's unit, offering MJPG and YUYV 400 × 400.

#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "mv_platform_testing/fake_uvc.hpp"
#include "vive_facial_tracker/v4l2.hpp"

namespace vive_facial_tracker::testing {

// Adds both cameras and gives the tracker's node, at "/dev/video2".
inline mv_platform::testing::FakeNode& add_stand_in_tracker(mv_platform::testing::FakeUvcSystem& kernel) {
    kernel.add_usb_device("1-4", "046d\n", "085b\n");
    kernel.add_capture_node("1-4", "video0").card = "Logitech Webcam C925e";
    kernel.add_metadata_node("1-4", "video1");
    const std::pair<uint8_t, mv_platform::UsbGuid> units[] = {
        {3, mv_platform::UsbGuid::from_fields(0x0F3F95DC, 0x2632, 0x4C4E,
                                              {0x92, 0xC9, 0xA0, 0x47, 0x82, 0xF4, 0x3B, 0xC8})},
        {4, kExtensionUnitGuid}};
    kernel.add_usb_device("3-2", "0bb4\n", "0321\n", mv_platform::testing::uvc_descriptors(units));
    auto& node = kernel.add_capture_node("3-2", "video2");
    kernel.add_metadata_node("3-2", "video3");
    node.card = "HTC Multimedia Camera";
    node.xu_unit = 4;
    node.formats = {{mv_platform::kPixelFormatMjpeg, 400, 400}, {mv_platform::kPixelFormatYuyv, 400, 400}};
    return node;
}

// A frame file's bytes (one 800 × 400 frame is 320,000 of them); nothing
// when it cannot be read.
inline std::optional<std::vector<uint8_t>> read_frame_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace vive_facial_tracker::testing
