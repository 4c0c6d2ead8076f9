// test-labels: gui
// The pages the root render builds itself, as mirava-shot draws them in a
// real window under an Xvfb of the test's own: Adjustments empty and with
// rules (help open), the Sources page, both device choices and an add flow
// with its confirm bar. The status bar is left out of the comparison (it
// names the configuration's temporary path).
// MIRAVA_UPDATE_SCREENSHOTS=1 rewrites the references; look at every PNG
// before committing it.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shot_check.hpp"
#include "xvfb_display.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kStatusBarHeight = 30;

// No provider runs, so nothing on the pages moves between runs.
constexpr std::string_view kConsumerOnly = "[consumers.vrchat]\ntype = \"vrchat\"\nport = 9000\n";
constexpr std::string_view kShellRules = R"([consumers.vrchat]
type = "vrchat"
port = 9000

[adjustments.wide_smile]
targets = ["MouthSmileLeft", "MouthSmileRight"]
multiplier = 1.4

[adjustments.blink]
targets = ["EyeOpenness*"]
bias = -0.1
)";

class gui_shellpages_shots : public mv_gui::testing::ShotSuite {
protected:
    void SetUp() override {
        ShotSuite::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(make_temp_folder("mirava-shellpages", dir));
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    void shoot(std::string_view config, std::string page, std::vector<std::string> steps, const char* reference) {
        std::ofstream(dir / "mirava.toml", std::ios::binary | std::ios::trunc) << config;
        std::vector<std::string> argv = {"--config", dir / "mirava.toml", "--page", std::move(page), "--wait", "100"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        mv_gui::testing::shoot_and_check(std::move(argv), dir / reference, reference,
                                              [](const mv_ui::RgbaImage& image) {
                                                  return mv_gui::testing::without_status_bar(image,
                                                                                                  kStatusBarHeight);
                                              });
    }

    fs::path dir;
};

TEST_F(gui_shellpages_shots, adjustments_empty) { shoot(kConsumerOnly, "adjustments", {}, "adjustments-empty.png"); }

TEST_F(gui_shellpages_shots, adjustments_with_rules_and_help) {
    shoot(kShellRules, "adjustments", {"--press", "target-help", "--wait", "100"}, "adjustments-rules.png");
}

TEST_F(gui_shellpages_shots, section_fusion) { shoot(kConsumerOnly, "section:fusion", {}, "section-fusion.png"); }

TEST_F(gui_shellpages_shots, add_flow_with_its_bar) {
    shoot(kConsumerOnly, "add:provider:iPhone / iPad (Live Link Face)", {}, "add-livelink.png");
}

TEST_F(gui_shellpages_shots, add_provider) { shoot(kConsumerOnly, "add:provider", {}, "add-provider.png"); }

TEST_F(gui_shellpages_shots, add_consumer) { shoot(kConsumerOnly, "add:consumer", {}, "add-consumer.png"); }

}  // namespace
