// test-labels: gui
// mirava-shot's form fixtures in a real window under an Xvfb of the test's
// own, compared with reference screenshots: the fusion and engines forms,
// the headset runtime's form with Advanced open, and its SRanipal panel in
// each state it can rest in. The folders the panel names are fixed, so the
// pictures do not depend on a temporary name.
// MIRAVA_UPDATE_SCREENSHOTS=1 rewrites the references.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "shot_check.hpp"
#include "support/tvm_fixture.hpp"
#include "xvfb_display.hpp"

namespace {

namespace fs = std::filesystem;

// One fixed folder per test: the panel shows it, and the tests may run at
// the same time.
fs::path shots_dir() {
    return fs::path("/tmp/mirava-form-shots") / ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

class gui_form_shots : public mv_gui::testing::ShotSuite {
protected:
    void SetUp() override {
        ShotSuite::SetUp();
        if (IsSkipped()) return;
        shots = shots_dir();
        std::error_code ec;
        fs::remove_all(shots, ec);
        fs::create_directories(shots);
        ::unsetenv("SRANIPAL_DIR");
    }
    void TearDown() override {
        ::unsetenv("SRANIPAL_DIR");
        std::error_code ec;
        fs::remove_all(shots, ec);
    }

    void config(std::string_view lip) {
        std::ofstream(shots / "mirava.toml") << "[providers.mvruntime]\ntype = \"mvruntime\"\n" << lip << "\n";
    }

    void shoot(const char* fixture, std::vector<std::string> steps, const char* reference) {
        std::vector<std::string> argv = {"--config", shots / "mirava.toml", "--fixture", fixture};
        argv.insert(argv.end(), steps.begin(), steps.end());
        mv_gui::testing::shoot_and_check(std::move(argv), shots / reference, reference);
    }

    fs::path shots;
};

TEST_F(gui_form_shots, FusionAndEngines) {
    config("");
    shoot("form-sources", {}, "form-sources.png");
}

TEST_F(gui_form_shots, HeadsetFormWithAdvancedOpen) {
    config("");
    // Each wheel lets the scroll settle before the next step looks for its element.
    shoot("form",
          {"--wheel", "root 12", "--wait", "500", "--press", "adv-providers.mvruntime", "--wheel", "root 20", "--wait",
           "500"},
          "form-advanced.png");
}

TEST_F(gui_form_shots, PanelNotFound) {
    config("");
    shoot("form", {}, "form-not-found.png");
}

TEST_F(gui_form_shots, PanelInstallFound) {
    sranipal_testing::write_install(shots / "SRanipal", sranipal_testing::make_lip_fixture(1, 8));
    ::setenv("SRANIPAL_DIR", (shots / "SRanipal").c_str(), 1);
    config("");
    shoot("form", {}, "form-install-found.png");
}

TEST_F(gui_form_shots, PanelConvertedModelPresent) {
    fs::create_directories(shots / "models");
    std::ofstream(shots / "models" / "sranipal_lip.onnx") << "onnx";
    config("");
    shoot("form", {}, "form-converted.png");
}

TEST_F(gui_form_shots, PanelWithAMissingModelPath) {
    config("lip = { type = \"sranipal_net\", model = \"/nowhere/lip.onnx\" }");
    shoot("form", {}, "form-missing-model.png");
}

}  // namespace
