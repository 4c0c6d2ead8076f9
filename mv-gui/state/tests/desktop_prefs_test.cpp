// test-labels: peer
// The desktop's look: the reduced-motion answer of the desktop portal (a
// python3-dbus fake on a private bus made by dbus-run-session), and the pure
// choices of fonts and transparency.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_gui/appearance.hpp"
#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"

namespace mv_gui {
namespace {

using namespace std::chrono_literals;

// Runs the fake portal for one mode and reads the process id and bus address it prints. If no line
// comes within 20 seconds the address stays empty, which the test checks before using it.
struct FakeSettingsPortal {
    std::unique_ptr<mirava_testing::Child> child;
    int pid = -1;
    std::string address;

    explicit FakeSettingsPortal(const std::string& mode) {
        child = std::make_unique<mirava_testing::Child>(std::vector<std::string>{
            "dbus-run-session", "--", "/usr/bin/python3", std::string(MIRAVA_TEST_DATA) + "/fake_settings_portal.py",
            mode});
        auto line = child->line(20s);
        if (!line) return;
        // The line holds three words separated by spaces. The first is read and dropped.
        std::istringstream in(*line);
        std::string word;
        in >> word >> pid >> address;
    }
    ~FakeSettingsPortal() {
        // The guard matters: kill with -1, the initial value, would signal every process this user
        // may signal. The fake itself is ended, not the child, because dbus-run-session exits once
        // the command it runs has ended.
        if (pid > 0) ::kill(pid, SIGTERM);
        child->wait();
    }
};

TEST(desktop_prefs, ThePortalDecidesReducedMotion) {
    struct Case {
        const char* mode;
        bool reduced;
    };
    // An absent portal and one that hangs both read as motion not reduced, the same answer as for
    // a portal that leaves animations on.
    const Case cases[] = {
        {"gnome-off", true}, {"gnome-on", false}, {"kde-zero", true},
        {"read-only", true}, {"absent", false},   {"hang", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        FakeSettingsPortal portal(c.mode);
        ASSERT_FALSE(portal.address.empty());
        const auto start = std::chrono::steady_clock::now();
        const MotionSettings settings = read_motion_settings(portal.address);
        // Bounded by the 200 ms it is given, not by D-Bus's 25 s default.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(motion_reduced(settings), c.reduced);
    }
    // A bus that cannot be reached gives the default as well.
    EXPECT_FALSE(motion_reduced(read_motion_settings("unix:path=/nonexistent/bus")));
}

TEST(desktop_prefs, FontsAndTransparencyFollowTheSystem) {
    const TextFontFamilies variable = choose_text_font_families(true);
    EXPECT_EQ(variable.display, "Segoe UI Variable Display");
    EXPECT_EQ(variable.text, "Segoe UI Variable Text");
    const TextFontFamilies plain = choose_text_font_families(false);
    EXPECT_EQ(plain.display, "Segoe UI");
    EXPECT_EQ(plain.text, "Segoe UI");
    // Chosen once: the same text every time.
    EXPECT_EQ(display_font_family().data(), display_font_family().data());

    const FontFeatures a = tabular_number_features();
    const FontFeatures b = tabular_number_features();
    // Each call gives its own object, though the contents are equal.
    EXPECT_NE(a.get(), b.get());
    ASSERT_EQ(a->size(), 1u);
    // The tag is compared over exactly four bytes, so it needs no terminating zero.
    EXPECT_EQ(std::string_view(a->front().tag.data(), 4), "tnum");
    EXPECT_EQ(a->front().value, 1u);

    // Only a stored 0 turns transparency off. 1, 2 and a missing value all leave it on.
    const std::vector<std::pair<std::optional<uint32_t>, bool>> transparency = {
        {0u, false}, {1u, true}, {2u, true}, {std::nullopt, true}};
    for (const auto& [value, enabled] : transparency)
        EXPECT_EQ(transparency_enabled([v = value] { return v; }), enabled);
    EXPECT_TRUE(transparency_enabled());
}

}  // namespace
}  // namespace mv_gui
