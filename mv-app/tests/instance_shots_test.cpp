// test-labels: gui
// The instance page and the add-device flow as mirava-shot draws them in a
// real window under an Xvfb of the test's own, over a demo run: the demo
// provider's page once it runs, and the Steam Frame flow with its Steam Link
// way chosen. The status bar, which names the configuration's temporary
// path, is left out of the comparison.
// MIRAVA_UPDATE_SCREENSHOTS=1 rewrites the references; look at every PNG
// before committing it.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "shot_check.hpp"
#include "xvfb_display.hpp"

namespace mv_gui {
namespace {

constexpr int kStatusBarHeight = 40;

class instance_shots : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirava-instance-shot-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        std::ofstream(dir / "mirava.toml", std::ios::binary)
            << "[providers.demo]\ntype = \"demo\"\n\n[consumers.vrchat]\ntype = \"vrchat\"\nhost = \"127.0.0.1\"\n";
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Runs mirava-shot with `steps` after the common options and compares
    // its one screenshot with the reference `name`.
    void shoot(const std::string& name, std::vector<std::string> steps) {
        std::vector<std::string> args = {"--demo", "--config", (dir / "mirava.toml").string()};
        args.insert(args.end(), steps.begin(), steps.end());
        testing::shoot_and_check(std::move(args), dir / (name + ".png"), name + ".png",
                                 [](const mv_ui::RgbaImage& image) {
                                     return testing::without_status_bar(image, kStatusBarHeight);
                                 });
    }

    std::filesystem::path dir;
};

TEST_F(instance_shots, TheDemoProvidersPageOnceItRuns) {
    mv_ui::testing::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb is not installed or did not start (scripts/setup installs it)";
    shoot("instance-demo", {"--page", "provider:demo", "--wait", "1500"});
}

TEST_F(instance_shots, TheSteamFrameFlowWithItsSteamLinkWayChosen) {
    mv_ui::testing::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb is not installed or did not start (scripts/setup installs it)";
    shoot("add-steam-frame", {"--page", "add:provider:Steam Frame", "--wait", "500", "--click", "way-steamlink_eyes"});
}

}  // namespace
}  // namespace mv_gui
