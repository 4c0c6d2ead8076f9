// test-labels: gui
// mirava-shot's field fixtures in a real window under an Xvfb of the test's
// own, compared with reference screenshots: at rest, and after a refused
// port with the address typed, its end selected and its menu open.
// MIRAVA_UPDATE_SCREENSHOTS=1 rewrites the references.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "mv_ui/screenshot.hpp"
#include "xvfb_display.hpp"

namespace {

namespace fs = std::filesystem;
using mv_ui::testing::XvfbDisplay;

class gui_handlers_shots : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_display = new XvfbDisplay(); }
    static void TearDownTestSuite() {
        delete s_display;
        s_display = nullptr;
    }
    void SetUp() override {
        if (!s_display->ok()) GTEST_SKIP() << "Xvfb is not installed or did not start (scripts/setup installs it)";
        std::string pattern = (fs::temp_directory_path() / "mirava-shots-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        std::ofstream(dir / "mirava.toml") << "[consumers.vrchat]\ntype = \"vrchat\"\nhost = \"127.0.0.1\"\nport = 9000\nrate_hz = 60.0\n";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void shoot(std::vector<std::string> steps, const char* reference) {
        const fs::path out = dir / reference;
        std::vector<std::string> argv = {fs::path(MIRAVA_BINARY_DIR) / "mirava-shot", "--config", dir / "mirava.toml",
                                         "--fixture", reference == std::string("idle.png") ? "idle" : "fields"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        argv.push_back("--out");
        argv.push_back(out);
        mirava_testing::Child shot(argv);
        ASSERT_TRUE(shot.started());
        ASSERT_EQ(shot.wait(), 0);
        auto image = mv_ui::read_png(out);
        ASSERT_TRUE(image) << image.error().message();
        auto checked = mv_ui::check_screenshot(*image, fs::path(MIRAVA_TEST_DATA) / reference,
                                               fs::path(MIRAVA_BINARY_DIR) / "screenshots");
        EXPECT_TRUE(checked) << checked.error().message();
    }

    fs::path dir;
    static XvfbDisplay* s_display;
};

XvfbDisplay* gui_handlers_shots::s_display = nullptr;

TEST_F(gui_handlers_shots, Idle) { shoot({}, "idle.png"); }

TEST_F(gui_handlers_shots, RefusedFocusedAndMenuOpen) {
    shoot({"--script", fs::path(MIRAVA_TEST_DATA) / "refused.txt"}, "fields.png");
}

}  // namespace
