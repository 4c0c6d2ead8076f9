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

#include "shot_check.hpp"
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
        std::vector<std::string> argv = {"--config", dir / "mirava.toml", "--fixture",
                                         reference == std::string("idle.png") ? "idle" : "fields"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        mirava::gui::testing::shoot_and_check(std::move(argv), dir / reference, reference);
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
