// Runs the VIVE tracker provider over the stand-in kernel, as the supervisor
// would, with a real lip engine, then prints what came out of it (statuses,
// lip samples) and what the "device" saw: every extension-unit write and the
// V4L2 calls. The kernel has the tracker's node and its metadata twin beside
// a webcam, and a descriptors file with the tracker's unit among others.
//
//   sranipal_provider_run [--silence] [--samples N] MODEL [FRAME_FILE...]
//
// MODEL is a converted SRanipal lip model (SRanipal-net engine). Each frame
// file holds one 800 × 400 frame (320,000 bytes); without files one patterned
// frame is used. The frames repeat until N lip samples (default 20) have come
// and the run is stopped; with --silence each is delivered once and the
// tracker then falls silent, so the run ends by itself. Log records go to
// standard error (MIRAVA_LOG sets the filter; default info).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "mv_base/log.hpp"
#include "mv_core/tracking.hpp"
#include "mv_platform_testing/fake_uvc.hpp"
#include "mv_providers/sranipal.hpp"
#include "support/provider_harness.hpp"
#include "support/stand_in_tracker.hpp"
#include "vive_facial_tracker/protocol.hpp"
#include "vive_facial_tracker/v4l2.hpp"

namespace {

using namespace vive_facial_tracker;
using mv_platform::testing::FakeUvcSystem;

int usage() {
    std::fprintf(stderr, "usage: sranipal_provider_run [--silence] [--samples N] MODEL [FRAME_FILE...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    auto settings = mv_base::log::settings_from_env(true, {});
    if (!std::getenv("MIRAVA_LOG")) settings.filter = "info";
    mv_base::log::init(settings);

    bool silence = false;
    size_t wanted = 20;
    std::optional<std::string> model;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--silence") {
            silence = true;
        } else if (arg == "--samples" && i + 1 < argc) {
            wanted = std::strtoul(argv[++i], nullptr, 10);
        } else if (!model) {
            model = arg;
        } else if (auto bytes = testing::read_frame_file(argv[i])) {
            frames.push_back(std::move(*bytes));
        } else {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return usage();
        }
    }
    if (!model) return usage();
    if (frames.empty()) {
        std::vector<uint8_t> frame(kFrameBytes);
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + i / 800);
        frames.push_back(std::move(frame));
    }

    FakeUvcSystem kernel;
    auto& node = testing::add_stand_in_tracker(kernel);
    for (auto& bytes : frames) node.frames.push_back({std::move(bytes)});
    node.repeat_frames = !silence;
    V4l2Drivers drivers(kernel);

    mv_providers::SranipalProvider provider;
    provider.lip_engine.kind = mv_providers::LipEngineKind::SranipalNet;
    provider.lip_engine.model = *model;
    provider.drivers = &drivers;

    mirava_testing::ProviderHarness run(mv_core::CapabilitySet::lip(), "vft");
    run.start([&](mv_core::ProviderContext context) { return provider.run(std::move(context)); });
    std::optional<mv_base::Result<void>> result;
    if (silence) {
        result = run.wait_finished();
    } else {
        const bool enough = run.wait_until([&](mirava_testing::ProviderHarness& h) {
            if (h.lip_samples().size() >= wanted) return true;
            const auto lip = h.statuses(mv_core::TrackingCapability::Lip);
            return !lip.empty() && lip.back().status.kind == mv_core::ModuleStatus::Kind::Lost;
        });
        if (!enough) std::printf("fewer than %zu lip samples within 10 s\n", wanted);
    }
    auto finished = run.stop();
    if (!result) result = std::move(finished.result);

    std::printf("run: %s\n", result->ok() ? "success" : mv_base::format_error_chain(result->error()).c_str());
    for (const auto& s : run.statuses(mv_core::TrackingCapability::Lip))
        std::printf("lip status: %s\n", mv_core::to_string(s.status).c_str());
    const auto lips = run.lip_samples();
    std::printf("lip samples: %zu\n", lips.size());
    if (!lips.empty()) {
        const auto& weights = lips.back().sample.expressions;
        std::printf("last sample: JawOpen %.4f, MouthClosed %.4f, TongueOut %.4f\n",
                    weights[mv_core::Expression::JawOpen.index()], weights[mv_core::Expression::MouthClosed.index()],
                    weights[mv_core::Expression::TongueOut.index()]);
    }

    std::printf("extension-unit writes (%zu bytes each):\n",
                node.control_writes.empty() ? size_t{0} : node.control_writes.front().size());
    for (const auto& write : node.control_writes)
        std::printf("  %s\n", byte_list(std::span(write).first(std::min<size_t>(write.size(), 17))).c_str());
    // The dequeue and queue pairs of the stream are counted, not listed.
    std::string calls;
    size_t dequeues = 0;
    bool streaming = false;
    for (const auto& call : node.calls) {
        if (call == "VIDIOC_STREAMON") streaming = true;
        if (call == "VIDIOC_STREAMOFF") streaming = false;
        if (streaming && (call == "VIDIOC_DQBUF" || call == "VIDIOC_QBUF")) {
            if (call == "VIDIOC_DQBUF" && dequeues++ == 0) calls += " [DQBUF/QBUF while streaming]";
            continue;
        }
        if (!calls.empty()) calls += ' ';
        calls += call;
    }
    std::printf("V4L2 calls on /dev/video2: %s\n", calls.c_str());
    std::printf("frames dequeued: %zu\n", dequeues);
    std::printf("left open: %zu descriptors, %zu mapped buffers\n", kernel.open_descriptors(), kernel.mapped_buffers());
    return result->ok() || silence ? 0 : 1;
}
