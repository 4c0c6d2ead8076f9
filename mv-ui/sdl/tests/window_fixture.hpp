#pragma once

// The fixture of the window tests: one Xvfb of the test program's own with
// Mesa's llvmpipe, a started `Application`, and SDL input as the window
// system delivers it.

#include <SDL.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

#include "mv_ui/application.hpp"
#include "xvfb_display.hpp"

namespace mv_ui::testing {

class WindowFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Mesa's driver is unloaded when SDL's video stops, and what its
        // globals still held would be reported as leaked. Pinned, it stays.
        for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
            ::dlopen(lib, RTLD_NOW | RTLD_NODELETE);
        }
        s_display = new XvfbDisplay();
    }
    static void TearDownTestSuite() {
        delete s_display;
        s_display = nullptr;
    }
    void SetUp() override {
        if (!s_display->ok()) GTEST_SKIP() << "Xvfb is not installed or did not start (scripts/setup installs it)";
        ::setenv("DISPLAY", s_display->display().c_str(), 1);
        ASSERT_TRUE(app.start());
    }
    static const XvfbDisplay& display() { return *s_display; }

    // Steps the loop until `done` or `limit` passes.
    template <class F>
    bool step_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            app.step(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Steps for `d`, whatever happens.
    void step_for(std::chrono::milliseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) app.step(std::chrono::milliseconds(20));
    }
    // Steps until the window's first frames are drawn and the window
    // system's first events (shown, exposed, focus) have settled.
    void settle(Window& w) {
        ASSERT_TRUE(step_until([&] { return w.frames_drawn() >= 1; }));
        for (int quiet = 0; quiet < 6;) {
            const std::uint64_t seen = w.frames_drawn();
            step_for(std::chrono::milliseconds(50));
            quiet = w.frames_drawn() == seen ? quiet + 1 : 0;
        }
    }
    // A left click at logical `p`, as SDL delivers one.
    void click(Window& w, Point p) {
        for (Uint32 type : {Uint32(SDL_MOUSEBUTTONDOWN), Uint32(SDL_MOUSEBUTTONUP)}) {
            SDL_Event e{};
            e.type = type;
            e.button.windowID = w.id();
            e.button.button = SDL_BUTTON_LEFT;
            e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
            e.button.clicks = 1;
            e.button.x = int(p.x);
            e.button.y = int(p.y);
            SDL_PushEvent(&e);
        }
        app.step(std::chrono::milliseconds(0));
    }
    // The pointer moved to logical `p` (the window's scale is 1 here).
    void move_to(Window& w, Point p) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = w.id();
        e.motion.x = int(p.x);
        e.motion.y = int(p.y);
        SDL_PushEvent(&e);
        app.step(std::chrono::milliseconds(0));
    }
    // Wheel notches at logical `p`: `x` positive to the right, `y` away
    // from the user, as SDL reports them.
    void wheel(Window& w, Point p, float x, float y, bool flipped = false) {
        SDL_Event e{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = w.id();
        e.wheel.x = int(x);
        e.wheel.y = int(y);
        e.wheel.preciseX = x;
        e.wheel.preciseY = y;
        e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
        e.wheel.mouseX = int(p.x);
        e.wheel.mouseY = int(p.y);
        SDL_PushEvent(&e);
        app.step(std::chrono::milliseconds(0));
    }
    Point centre(Window& w, std::string_view path) {
        const Element* e = w.root() ? find_by_id_path(*w.root(), parse_id_path(path)) : nullptr;
        EXPECT_TRUE(e) << path;
        if (!e) return {};
        return {e->bounds().x + e->bounds().width / 2, e->bounds().y + e->bounds().height / 2};
    }

    Application app;

private:
    static inline XvfbDisplay* s_display = nullptr;
};

}  // namespace mv_ui::testing
