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

class gui_handlers_shots : public mv_gui::testing::ShotSuite {
protected:
    void SetUp() override {
        ShotSuite::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(make_temp_folder("mirava-shots", dir));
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
        mv_gui::testing::shoot_and_check(std::move(argv), dir / reference, reference);
    }

    fs::path dir;
};

TEST_F(gui_handlers_shots, Idle) { shoot({}, "idle.png"); }

TEST_F(gui_handlers_shots, RefusedFocusedAndMenuOpen) {
    shoot({"--script", fs::path(MIRAVA_TEST_DATA) / "refused.txt"}, "fields.png");
}

}  // namespace
