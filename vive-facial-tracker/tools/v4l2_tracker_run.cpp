// Opens a tracker through the V4L2 driver over the stand-in kernel, as the
// provider will, reads its frames and closes it, then prints what the
// "device" saw: every extension-unit write and every V4L2 call. The kernel
// has the tracker's node and its metadata twin, a webcam beside it, and a
// descriptors file with the tracker's unit among others; the unit answers
// each command at its third poll.
//
//   v4l2_tracker_run [--unplug-after N] [FRAME_FILE...]
//   v4l2_tracker_run --system     lists this machine's cameras and opens a
//                                 real tracker, reading three frames
//
// Each frame file holds one 800 × 400 frame (320,000 bytes); without files
// three patterned frames are sent. Log records go to standard error
// (MIRAVA_LOG sets the filter; default info,vive_facial_tracker=debug).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "mv_base/log.hpp"
#include "mv_platform_testing/fake_uvc.hpp"
#include "support/stand_in_tracker.hpp"
#include "vive_facial_tracker/device.hpp"
#include "vive_facial_tracker/v4l2.hpp"

using namespace vive_facial_tracker;
using mv_platform::testing::FakeUvcSystem;

int main(int argc, char** argv) {
    auto settings = mv_base::log::settings_from_env(true, {});
    if (!std::getenv("MIRAVA_LOG")) settings.filter = "info,vive_facial_tracker=debug";
    mv_base::log::init(settings);

    if (argc == 2 && std::string_view(argv[1]) == "--system") {
        for (const auto& device : mv_platform::list_capture_devices())
            std::printf("%s: %s, USB %s:%s%s\n", device.node.c_str(), device.name.c_str(),
                        device.vendor_id ? fmt::format("{:04x}", *device.vendor_id).c_str() : "-",
                        device.product_id ? fmt::format("{:04x}", *device.product_id).c_str() : "-",
                        device.queried ? "" : " (could not be opened)");
        auto camera = open_tracker(platform_drivers(), std::nullopt, TrackerOpenOptions{true, true, std::nullopt});
        if (!camera) {
            std::printf("open failed: %s\n", mv_base::format_error_chain(camera.error()).c_str());
            return 1;
        }
        for (int i = 0; i < 3; ++i) {
            auto frame = camera->read_tracker_frame(std::chrono::milliseconds(200));
            std::printf("read %d: %s\n", i,
                        !frame ? mv_base::format_error_chain(frame.error()).c_str()
                               : *frame ? "a frame" : "no frame within 200 ms");
        }
        return 0;
    }

    std::optional<size_t> unplug_after;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--unplug-after" && i + 1 < argc) {
            unplug_after = std::strtoul(argv[++i], nullptr, 10);
        } else if (auto bytes = testing::read_frame_file(argv[i])) {
            frames.push_back(std::move(*bytes));
        } else {
            std::fprintf(stderr, "usage: v4l2_tracker_run [--unplug-after N] [FRAME_FILE...]\ncannot read %s\n",
                         argv[i]);
            return 2;
        }
    }
    if (frames.empty())
        for (int f = 0; f < 3; ++f) {
            std::vector<uint8_t> frame(kFrameBytes);
            for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + i / 800 + f);
            frames.push_back(std::move(frame));
        }

    FakeUvcSystem kernel;
    auto& node = testing::add_stand_in_tracker(kernel);
    int polls = 0;
    node.on_control = [&](uint8_t query, std::span<uint8_t> data) {
        if (query == 0x01) {  // SET_CUR: a new command
            polls = 0;
            return 0;
        }
        std::fill(data.begin(), data.end(), 0);
        if (++polls >= 3) data[0] = 'V';
        return 0;
    };
    for (auto& bytes : frames) node.frames.push_back({std::move(bytes)});

    V4l2Drivers drivers(kernel);
    {
        auto camera = open_tracker(drivers, std::nullopt, TrackerOpenOptions{true, true, std::nullopt});
        if (!camera) {
            std::printf("open failed: %s\n", mv_base::format_error_chain(camera.error()).c_str());
            return 1;
        }
        std::printf("opened %s (%s), %04x:%04x, stride %u\n", camera->device().friendly_name.c_str(),
                    camera->device().symbolic_link.c_str(), camera->device().vendor_id, camera->device().product_id,
                    camera->stride());
        for (size_t read = 0;; ++read) {
            if (unplug_after && read == *unplug_after) kernel.unplug("video2");
            auto frame = camera->read_tracker_frame(std::chrono::milliseconds(200));
            if (!frame) {
                std::printf("read %zu: error: %s\n", read, mv_base::format_error_chain(frame.error()).c_str());
                break;
            }
            if (!*frame) {
                std::printf("read %zu: no frame within 200 ms\n", read);
                break;
            }
            uint64_t sum = 0;
            for (uint8_t b : (*frame)->bytes) sum += b;
            std::printf("read %zu: frame %llu, %zu bytes, byte sum %llu\n", read,
                        static_cast<unsigned long long>((*frame)->sequence), (*frame)->bytes.size(),
                        static_cast<unsigned long long>(sum));
        }
        std::printf("closing\n");
    }

    std::printf("extension-unit writes (%zu bytes each):\n", node.control_writes.front().size());
    for (const auto& write : node.control_writes)
        std::printf("  %s\n", byte_list(std::span(write).first(std::min<size_t>(write.size(), 17))).c_str());
    std::string calls;
    for (const auto& call : node.calls) {
        if (!calls.empty()) calls += ' ';
        calls += call;
    }
    std::printf("V4L2 calls on %s: %s\n", "/dev/video2", calls.c_str());
    std::printf("left open: %zu descriptors, %zu mapped buffers\n", kernel.open_descriptors(), kernel.mapped_buffers());
    return 0;
}
