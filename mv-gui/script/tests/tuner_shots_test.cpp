// test-labels: gui
// The tuner popover in a real window under an Xvfb of the test's own, over
// the Live page fed a still snapshot by the test, compared with reference
// screenshots: opened on a paired row whose value another rule also
// adjusts, and after a drag of its multiplier. Regenerate with
//   MIRAVA_UPDATE_SCREENSHOTS=1 ctest --test-dir build -R tuner_shots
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

constexpr std::string_view kTunerConfig = R"([providers.demo]
type = "demo"

[consumers.vrchat]
type = "vrchat"
port = 9000

[adjustments.EyeSquint]
targets = ["EyeSquintLeft", "EyeSquintRight"]
multiplier = 1.2

[adjustments.Squints]
targets = ["EyeSquint*"]
bias = -0.05
)";

class tuner_shots : public LiveWindowShots {};

TEST_F(tuner_shots, opened_on_a_paired_row) {
    open(kTunerConfig);
    publish(ModuleStatus::active(), 0.95f);
    check("tuner-open.png", "wait 300; press row:EyeSquintLeft; wait 400");
}

TEST_F(tuner_shots, after_a_multiplier_drag) {
    open(kTunerConfig);
    publish(ModuleStatus::active(), 0.95f);
    check("tuner-dragged.png", "wait 300; press row:EyeSquintLeft; wait 400; drag slider:tuner-m 0.4,0.5 0.75,0.5; wait 300");
    // The release saved the shared rule once, as a short decimal.
    std::ifstream in(dir / "mirava.toml");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const size_t at = text.find("multiplier = 2.2");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_LE(text.find('\n', at) - at, std::string_view("multiplier = 2.25").size()) << text;
    EXPECT_EQ(view->get().controller.undo_entries().back().label, "Adjusted EyeSquint");
}

}  // namespace
}  // namespace mv_gui::testing
