// test-labels: gui
// The sidebar as mirava-shot draws it in a real window under an Xvfb of the
// test's own, over a demo run: the Live page first, then the Sources page
// after a click. Only the sidebar's column is compared with the references
// (the status bar names the configuration's temporary path).
// MIRAVA_UPDATE_SCREENSHOTS=1 rewrites the references.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "mv_gui/sidebar.hpp"
#include "mirava_testing/peers.hpp"
#include "shot_check.hpp"
#include "xvfb_display.hpp"

namespace mv_gui {
namespace {

mv_ui::RgbaImage left_column(const mv_ui::RgbaImage& image, int width) {
    mv_ui::RgbaImage out;
    out.width = std::min(width, image.width);
    out.height = image.height;
    out.pixels.reserve(size_t(out.width) * size_t(out.height) * 4);
    for (int y = 0; y < image.height; ++y) {
        const auto row = image.pixels.begin() + std::ptrdiff_t(y) * image.width * 4;
        out.pixels.insert(out.pixels.end(), row, row + std::ptrdiff_t(out.width) * 4);
    }
    return out;
}

TEST(sidebar_shot, ADemoRunShowsBothCapabilitiesTrackingAndTheDemoRow) {
    mv_ui::testing::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb is not installed or did not start (scripts/setup installs it)";
    std::string pattern = (std::filesystem::temp_directory_path() / "mirava-sidebar-shot-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    std::ofstream(dir / "mirava.toml", std::ios::binary) << "[providers.demo]\ntype = \"demo\"\n";
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

    mirava_testing::Child shot({std::string(MIRAVA_BINARY_DIR) + "/mirava-shot", "--demo", "--config",
                                (dir / "mirava.toml").string(), "--wait", "1500", "--out",
                                (dir / "live.png").string(), "--click", "nav-sources", "--out",
                                (dir / "sources.png").string()});
    ASSERT_TRUE(shot.started());
    ASSERT_EQ(shot.wait(), 0);

    for (const char* name : {"live", "sources"}) {
        SCOPED_TRACE(name);
        auto image = mv_ui::read_png(dir / (std::string(name) + ".png"));
        ASSERT_TRUE(image.ok()) << image.error().message();
        testing::expect_reference(left_column(*image, int(kSidebarWidth)), std::string("sidebar-") + name + ".png");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace mv_gui
