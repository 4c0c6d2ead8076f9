// test-labels: gui
// The Live page in a real window under an Xvfb of the test's own, fed by
// the test through the runtime's snapshot and camera-preview watches, and
// compared with reference screenshots: the eyes open, closed and not
// tracking, and the lip camera's card. Regenerate with
//   MIRAVA_UPDATE_SCREENSHOTS=1 ctest --test-dir build -R live_shots
// and look at every PNG before committing it.
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "live_window_shots.hpp"

namespace mv_gui::testing {
namespace {

using mv_core::Expression;
using mv_core::ModuleStatus;

constexpr std::string_view kConfig = R"([providers.demo]
type = "demo"

[consumers.vrchat]
type = "vrchat"
port = 9000

[adjustments.EyeSquint]
targets = ["EyeSquintLeft", "EyeSquintRight"]
multiplier = 1.2
)";

class live_shots : public LiveWindowShots {};

TEST_F(live_shots, eyes_open) {
    open(kConfig);
    publish(ModuleStatus::active(), 0.95f);
    check("live-eyes-open.png");
}

TEST_F(live_shots, eyes_closed) {
    open(kConfig);
    publish(ModuleStatus::degraded("noisy"), 0.05f);
    check("live-eyes-closed.png");
}

TEST_F(live_shots, eyes_not_tracking_hide_their_groups) {
    open(kConfig);
    publish(ModuleStatus::lost("headset asleep"), 0.95f);
    check("live-eyes-off.png");
}

TEST_F(live_shots, the_lip_camera_card_shows_the_preview_frame) {
    open(kConfig);
    publish(ModuleStatus::active(), 0.95f);
    // A 400 × 200 ramp with a bright square: contained in 320 × 160.
    constexpr uint32_t w = 400, h = 200;
    std::vector<uint8_t> gray(size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            gray[size_t{y} * w + x] = (x > 150 && x < 250 && y > 50 && y < 150) ? 240 : uint8_t(x * 200 / w);
    runtime->camera.send(mv_core::GrayFrame{std::move(gray), w, h});
    check("live-camera.png");
}

}  // namespace
}  // namespace mv_gui::testing
