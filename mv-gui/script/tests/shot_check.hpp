#pragma once

// The screenshot tests' checks: mirava-shot run with its arguments and its
// picture compared with a reference under the test data, and a window of
// this process stepped through a script and compared the same way. A miss
// keeps the actual image and a diff under build/screenshots.

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "mv_gui/script.hpp"
#include "mv_gui/script_runner.hpp"
#include "mirava_testing/peers.hpp"
#include "mv_base/error.hpp"
#include "mv_ui/application.hpp"
#include "mv_ui/screenshot.hpp"
#include "xvfb_display.hpp"

namespace mv_gui::testing {

// `image` without the `bar_height` rows of the status bar at its foot,
// which shows the temporary folder's path.
inline mv_ui::RgbaImage without_status_bar(const mv_ui::RgbaImage& image, int bar_height) {
    mv_ui::RgbaImage out = image;
    out.height = std::max(0, image.height - bar_height);
    out.pixels.resize(size_t(out.width) * size_t(out.height) * 4);
    return out;
}

inline void expect_reference(const mv_ui::RgbaImage& image, const std::string& reference) {
    auto checked = mv_ui::check_screenshot(image, std::filesystem::path(MIRAVA_TEST_DATA) / reference,
                                           std::filesystem::path(MIRAVA_BINARY_DIR) / "screenshots");
    EXPECT_TRUE(checked) << checked.error().message();
}

// Runs mirava-shot with `args` and "--out `out`", then compares its picture,
// cut by `cut` when given, with `reference`.
inline void shoot_and_check(std::vector<std::string> args, const std::filesystem::path& out,
                            const std::string& reference,
                            const std::function<mv_ui::RgbaImage(const mv_ui::RgbaImage&)>& cut = {}) {
    args.insert(args.begin(), (std::filesystem::path(MIRAVA_BINARY_DIR) / "mirava-shot").string());
    args.push_back("--out");
    args.push_back(out.string());
    mirava_testing::Child shot(args);
    ASSERT_TRUE(shot.started());
    ASSERT_EQ(shot.wait(), 0);
    auto image = mv_ui::read_png(out);
    ASSERT_TRUE(image) << image.error().message();
    expect_reference(cut ? cut(*image) : *image, reference);
}

// Runs `script` in the window, draws it, and compares it with `reference`.
inline void check_window(mv_ui::Application& app, mv_ui::WindowHandle handle, std::string_view script,
                         const std::string& reference) {
    auto steps = parse_script(script);
    ASSERT_TRUE(steps.ok()) << mv_base::format_error_chain(steps.error());
    ScriptRunner runner(app, handle);
    auto ran = runner.run(*steps);
    ASSERT_TRUE(ran.ok()) << mv_base::format_error_chain(ran.error());
    runner.settle();
    mv_ui::Window* w = app.window(handle);
    ASSERT_NE(w, nullptr);
    w->draw_now();
    auto shot = w->screenshot();
    ASSERT_TRUE(shot) << shot.error().message();
    expect_reference(*shot, reference);
}

// A suite of mirava-shot tests with one Xvfb of its own, skipped without it.
class ShotSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_display = new mv_ui::testing::XvfbDisplay(); }
    static void TearDownTestSuite() {
        delete s_display;
        s_display = nullptr;
    }
    void SetUp() override {
        if (!s_display->ok()) GTEST_SKIP() << "Xvfb is not installed or did not start (scripts/setup installs it)";
    }
    // A new folder "`prefix`-XXXXXX" in the temporary folder, in `dir`.
    static void make_temp_folder(const char* prefix, std::filesystem::path& dir) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }

    static inline mv_ui::testing::XvfbDisplay* s_display = nullptr;
};

}  // namespace mv_gui::testing
