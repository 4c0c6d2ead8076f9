// test-labels: gui
// The program's window run end to end: the real `mirava` under an Xvfb of
// the test's own, driven by MIRAVA_GUI_SCRIPT or a signal, and without any
// display.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../../mv-ui/sdl/tests/xvfb_display.hpp"
#include "mirava_testing/peers.hpp"

namespace {

using namespace std::chrono_literals;
using mirava_testing::Child;

const std::string kMirava = std::string(MIRAVA_BINARY_DIR) + "/mirava";

// Started by the first call and shared by every test in the process, because a function-local
// static is built once and destroyed at exit.
mv_ui::testing::XvfbDisplay& display() {
    static mv_ui::testing::XvfbDisplay d;
    return d;
}

// A file that cannot be opened reads as an empty string, so a missing view.toml shows up as a text
// that is not found.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class window_run : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns from here with `dir` still empty, and the test body does not run.
        if (!display().ok()) GTEST_SKIP() << "no Xvfb";
        std::string pattern = (std::filesystem::temp_directory_path() / "mirava-window-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so it needs a writable buffer, and `pattern`
        // holds the real name only once it succeeds.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The check covers a skipped or failed setup. With the error code, a failed removal does
        // not throw out of the teardown.
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    // mirava with the demo provider, its output and errors on one pipe; a
    // session bus that cannot be reached, so no icon (and no bus launched).
    // `env` holds assignments, `unset` env's "-u"s.
    std::unique_ptr<Child> run(const std::string& env, const std::string& unset = "") {
        // The cd makes a relative shot path such as start.png land in `dir`. exec lets env, and
        // then mirava, take over the shell's process, so a signal sent to the child's pid reaches
        // mirava itself. `unset` stands before the assignments because env reads its options
        // first.
        const std::string command = fmt::format(
            "cd '{}' && exec env {} DBUS_SESSION_BUS_ADDRESS='{}' XDG_CONFIG_HOME='{}' {} '{}' --demo --set "
            "consumers.vrchat_oscquery.enabled=false --config '{}/mirava.toml' 2>&1",
            dir.string(), unset, mv_ui::testing::kNoSessionBus, dir.string(), env, kMirava, dir.string());
        return std::make_unique<Child>(std::vector<std::string>{"sh", "-c", command});
    }
    // The 20 seconds bound the wait for each line, not the whole run. Callers drain the pipe
    // before wait(), since a child blocked on a full pipe could not exit.
    static std::string all_output(Child& child) {
        std::string text;
        while (auto line = child.line(20s)) text += *line + "\n";
        return text;
    }

    std::filesystem::path dir;
};

TEST_F(window_run, AScriptTakesAShotAndQuitsTheOrdinaryWay) {
    auto p = run("MIRAVA_GUI_SCRIPT='wait 300; shot start.png; quit'");
    const std::string out = all_output(*p);
    EXPECT_EQ(p->wait(), 0) << out;
    EXPECT_NE(out.find("running; close the window or Ctrl+C to stop"), std::string::npos) << out;
    // A PNG file opens with one non-text byte followed by the letters PNG, hence offset 1 and
    // length 3.
    EXPECT_EQ(read_file(dir / "start.png").substr(1, 3), "PNG");
    EXPECT_NE(read_file(dir / "mirava" / "view.toml").find("close_to_tray = true"), std::string::npos);
    EXPECT_NE(out.find("quitting: stopping the runtime"), std::string::npos) << out;
}

TEST_F(window_run, InterruptEndsTheWindowRunCleanly) {
    auto p = run("");
    std::string out;
    // Reading stops at the "running;" line because this run has no script to end it; all_output()
    // here would sit out its timeout.
    for (int i = 0; i < 30; ++i) {
        auto line = p->line(20s);
        if (!line) break;
        out += *line + "\n";
        if (line->starts_with("running;")) break;
    }
    ASSERT_NE(out.find("running; close the window"), std::string::npos) << out;
    std::this_thread::sleep_for(1s);  // the window is up
    ::kill(p->pid(), SIGINT);
    out += all_output(*p);
    EXPECT_EQ(p->wait(), 0) << out;
    EXPECT_TRUE(std::filesystem::exists(dir / "mirava" / "view.toml")) << out;
}

TEST_F(window_run, ARefusedScriptOrNoDisplayEndsWithAnErrorAndStatusOne) {
    struct Case {
        std::string env;
        std::string unset;
        std::string error;
    };
    // The first script is refused while parsing, before any window exists; the second parses and
    // fails as it runs. The third fails on opening the window, and its headless hint is added
    // after the message, so the text still matches.
    const Case cases[] = {
        {"MIRAVA_GUI_SCRIPT='wait 10; jump high'", "", "script step 'jump high': unknown step"},
        {"MIRAVA_GUI_SCRIPT='click no-such-element'", "", "no element 'no-such-element'"},
        {"", "-u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER", "opening the window: no display: "},
    };
    for (const Case& c : cases) {
        auto p = run(c.env, c.unset);
        const std::string out = all_output(*p);
        EXPECT_EQ(p->wait(), 1) << out;
        EXPECT_NE(out.find(c.error), std::string::npos) << out;
        EXPECT_NE(out.find("Error: "), std::string::npos) << out;
    }
}

}  // namespace
