#pragma once

// An Xvfb of the test's own on a free display number, for the window tests:
// DISPLAY points at it while it lives. Skips the test when Xvfb is missing.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"

namespace mv_ui::testing {

// A session bus address that no bus listens on.
inline constexpr const char* kNoSessionBus = "unix:path=/nonexistent/mirava-tests-have-no-session-bus";

class XvfbDisplay {
public:
    // Starts Xvfb; `ok()` tells whether it runs.
    XvfbDisplay() {
        using namespace std::chrono_literals;
        if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
        // -noreset: the server would otherwise reset as the last client of a
        // test leaves, refusing the next test for a moment.
        m_xvfb = std::make_unique<mirava_testing::Child>(std::vector<std::string>{
            "Xvfb", "-displayfd", "1", "-screen", "0", "1600x1200x24", "-nolisten", "tcp", "-noreset", "+extension", "GLX"});
        if (!m_xvfb->started()) return;
        auto display = m_xvfb->line(20s);
        if (!display) return;
        m_display = ":" + *display;
        ::setenv("DISPLAY", m_display.c_str(), 1);
        ::setenv("SDL_VIDEODRIVER", "x11", 1);
        // Mesa's software rasteriser: the same pixels on every machine.
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        ::setenv("GALLIUM_DRIVER", "llvmpipe", 1);
        // A window program started here in a sanitizer build ends with what
        // SDL 2.26 (libdbus) and Mesa's unloaded driver leave allocated; that
        // is theirs, and our code is checked for leaks by the unit tests.
        // Read by child processes only: this one's checker has started.
        ::setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
        // Without a session bus, SDL's libdbus forks to launch one of its own.
        // The child of a process whose threads run (the runtime, the pools)
        // can hang there for ever: ASan's allocator lock may be held at the
        // fork. A bus address that cannot be reached makes libdbus give up
        // at once instead. A test that made a bus of its own keeps it.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBus, 0);
    }
    bool ok() const { return !m_display.empty(); }
    const std::string& display() const { return m_display; }

private:
    std::unique_ptr<mirava_testing::Child> m_xvfb;
    std::string m_display;
};

}  // namespace mv_ui::testing
