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
#include "mv_ui/screenshot.hpp"
#include "xvfb_display.hpp"

namespace mirava::gui {
namespace {

constexpr int kStatusBarHeight = 40;

mv_ui::RgbaImage without_status_bar(const mv_ui::RgbaImage& image) {
    mv_ui::RgbaImage out;
    out.width = image.width;
    out.height = std::max(0, image.height - kStatusBarHeight);
    out.pixels.assign(image.pixels.begin(), image.pixels.begin() + std::ptrdiff_t(out.width) * out.height * 4);
    return out;
}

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
        std::vector<std::string> args = {std::string(MIRAVA_BINARY_DIR) + "/mirava-shot", "--demo", "--config",
                                         (dir / "mirava.toml").string()};
        args.insert(args.end(), steps.begin(), steps.end());
        args.push_back("--out");
        args.push_back((dir / (name + ".png")).string());
        mirava_testing::Child shot(args);
        ASSERT_TRUE(shot.started());
        ASSERT_EQ(shot.wait(), 0);
        auto image = mv_ui::read_png(dir / (name + ".png"));
        ASSERT_TRUE(image.ok()) << image.error().message();
        const auto reference = std::filesystem::path(MIRAVA_TEST_DATA) / (name + ".png");
        auto checked = mv_ui::check_screenshot(without_status_bar(*image), reference,
                                               std::filesystem::path(MIRAVA_BINARY_DIR) / "screenshots");
        EXPECT_TRUE(checked) << checked.error().message();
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
}  // namespace mirava::gui
