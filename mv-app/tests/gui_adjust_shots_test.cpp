// test-labels: gui
// mirava-shot's rule cards in a real window under an Xvfb of the test's own,
// compared with reference screenshots: a rule switched off (its body at
// 0.55) beside one stretched over its seen range, and the same after a drag
// of the multiplier and an "Add" menu opened. No provider runs, so every
// value is still. MIRAVA_UPDATE_SCREENSHOTS=1 rewrites the references.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "shot_check.hpp"
#include "xvfb_display.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kRules = R"([providers.demo]
type = "demo"
enabled = false

[adjustments.blink]
targets = ["EyeOpenness*"]
multiplier = 1.25
enabled = false

[adjustments.jaw]
targets = ["JawOpen", "@jaw"]
bias = -0.125
provider = "demo"
range = "observed"
)";

class gui_adjust_shots : public mv_gui::testing::ShotSuite {
protected:
    void SetUp() override {
        ShotSuite::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(make_temp_folder("mirava-shots", dir));
        std::ofstream(dir / "mirava.toml") << kRules;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void shoot(std::vector<std::string> steps, const char* reference) {
        std::vector<std::string> argv = {"--config", dir / "mirava.toml", "--fixture", "rules"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        mv_gui::testing::shoot_and_check(std::move(argv), dir / reference, reference);
    }
    std::string file() {
        std::ifstream in(dir / "mirava.toml");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir;
};

TEST_F(gui_adjust_shots, OffRuleAndSeenRange) { shoot({}, "rules.png"); }

TEST_F(gui_adjust_shots, DraggedMultiplierAndAddMenu) {
    shoot({"--drag", "slider:rule-m-jaw 0.33,0.5 0.5,0.5", "--press", "menu:rule-add-target-jaw"}, "rules-drag.png");
    // Half-way along the track, written as a short decimal.
    const std::string text = file();
    const size_t at = text.find("multiplier = 1.5");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_LE(text.find('\n', at) - at, std::string_view("multiplier = 1.51").size()) << text;
}

}  // namespace
