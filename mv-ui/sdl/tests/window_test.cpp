// test-labels: gui
// Real windows under an Xvfb of the test's own with Mesa's llvmpipe: the
// gallery screenshot against its reference, frames drawn only when asked,
// posts from another thread waking the loop, the window buttons and the
// close decision, quit handlers, activation, and the error without a display.
#include <SDL.h>
#include <GL/gl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gallery.hpp"
#include "mirava_testing/peers.hpp"
#include "mv_ui/application.hpp"
#include "mv_ui/screenshot.hpp"
#include "mv_ui/text_input.hpp"
#include "support/screen_pixels.hpp"
#include "title_bar.hpp"
#include "window_fixture.hpp"

namespace mv_ui {
namespace {

using namespace std::chrono_literals;

class WindowTest : public testing::WindowFixture {
protected:
    // `scene` drawn whole in a window of its own (over the gallery's camera
    // image when `camera`) equals `partial`, byte for byte.
    template <class Scene>
    void expect_drawn_whole_alike(const WindowOptions& o, Scene scene, bool camera, const RgbaImage& partial) {
        auto h = app.open_window(o, [&](FrameContext& cx) -> Element& { return scene.render(cx); });
        ASSERT_TRUE(h) << h.error().message();
        Window& whole = *app.window(*h);
        if (camera) whole.images().set("camera", testing::gallery_image());
        whole.draw_now();
        auto full = whole.screenshot();
        ASSERT_TRUE(full) << full.error().message();
        ASSERT_EQ(partial.pixels.size(), full->pixels.size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < full->pixels.size(); ++i) differing += partial.pixels[i] != full->pixels[i];
        EXPECT_EQ(differing, 0u);
        app.close_window(*h);
        app.step(0ms);
    }
};

using testing::title_bar_fixture;

TEST_F(WindowTest, GalleryMatchesItsReference) {
    WindowOptions o;
    o.title = "gallery";
    o.size = testing::kGallerySize;
    o.min_size = {200, 200};
    o.resizable = false;
    auto h = app.open_window(o, testing::gallery);
    ASSERT_TRUE(h) << h.error().message();
    Window& w = *app.window(*h);
    w.images().set("camera", testing::gallery_image());
    // The context is Mesa's software renderer, OpenGL 3.3 core or later.
    const std::string renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    EXPECT_NE(renderer.find("llvmpipe"), std::string::npos) << renderer;
    int major = 0, minor = 0;
    SDL_GL_GetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, &major);
    SDL_GL_GetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, &minor);
    EXPECT_GE(major * 10 + minor, 33);

    w.draw_now();
    auto shot = w.screenshot();
    ASSERT_TRUE(shot) << shot.error().message();
    ASSERT_EQ(shot->width, int(testing::kGallerySize.width));
    ASSERT_EQ(shot->height, int(testing::kGallerySize.height));
    auto px_at = [&](int x, int y) {
        const std::uint8_t* p = &shot->pixels[std::size_t((y * shot->width + x) * 4)];
        return rgb(p[0], p[1], p[2]);
    };
    EXPECT_EQ(px_at(3, 3), rgb(0x0B0C0F));
    // The image was drawn from its texture, which stays while it is drawn.
    EXPECT_EQ(w.images().size(), 1u);

    const auto out = std::filesystem::path(MIRAVA_BINARY_DIR) / "screenshots";
    auto checked = check_screenshot(*shot, std::filesystem::path(MIRAVA_TEST_DATA) / "gallery.png", out);
    EXPECT_TRUE(checked) << checked.error().message();
}

TEST_F(WindowTest, AnUnchangingWindowDrawsNothingAndOneRequestDrawsOneFrame) {
    int renders = 0;
    WindowOptions o;
    o.size = {400, 300};
    o.min_size = {100, 100};
    o.frame_interval = 5ms;
    auto h = app.open_window(o, [&](FrameContext&) -> Element& {
        ++renders;
        return div().bg(rgb(0x202020));
    });
    ASSERT_TRUE(h) << h.error().message();
    Window& w = *app.window(*h);
    ASSERT_TRUE(step_until([&] { return w.frames_drawn() >= 1; }));
    // The window system's first events (shown, exposed, focus) settle.
    std::uint64_t seen = 0;
    for (int quiet = 0; quiet < 10;) {
        seen = w.frames_drawn();
        step_for(50ms);
        quiet = w.frames_drawn() == seen ? quiet + 1 : 0;
    }
    const std::uint64_t before = w.frames_drawn();
    step_for(300ms);
    EXPECT_EQ(w.frames_drawn(), before);

    w.request_repaint();
    ASSERT_TRUE(step_until([&] { return w.frames_drawn() > before; }));
    step_for(200ms);
    EXPECT_EQ(w.frames_drawn(), before + 1);
    EXPECT_EQ(renders, int(w.frames_drawn()));

    // A view update asks every window for a frame too.
    app.app().request_repaint();
    ASSERT_TRUE(step_until([&] { return w.frames_drawn() == before + 2; }));
    // Running animations keep frames coming, one per interval.
    bool animating = true;
    app.set_frames_wanted([&] { return animating; });
    ASSERT_TRUE(step_until([&] { return w.frames_drawn() >= before + 6; }));
    animating = false;
    step_for(100ms);
    const std::uint64_t after = w.frames_drawn();
    step_for(200ms);
    EXPECT_EQ(w.frames_drawn(), after);
}

// The gallery with a badge that the test changes: its text, colour and place.
struct Badge {
    int step = 0;
    Element& render(FrameContext& cx) {
        Element& root = testing::gallery(cx);
        root.child(div()
                       .absolute()
                       .left(px(float(300 + 37 * (step % 3))))
                       .top(px(200))
                       .p(px(6))
                       .rounded(8)
                       .bg(step % 2 ? rgb(0xF5A524) : rgb(0x3B82C4))
                       .child(text(step % 2 ? "changed" : "badge 0")));
        return root;
    }
};

TEST_F(WindowTest, AFrameRedrawnWhereItChangedLooksLikeOneDrawnWhole) {
    WindowOptions o;
    o.size = testing::kGallerySize;
    o.min_size = {200, 200};
    o.resizable = false;
    o.frame_interval = 1ms;
    Badge badge;
    auto h = app.open_window(o, [&](FrameContext& cx) -> Element& { return badge.render(cx); });
    ASSERT_TRUE(h) << h.error().message();
    Window& w = *app.window(*h);
    w.images().set("camera", testing::gallery_image());
    settle(w);
    w.draw_now();
    EXPECT_TRUE(w.last_redrawn().empty()) << "the same frame again redraws nothing";

    for (int step = 1; step <= 3; ++step) {
        SCOPED_TRACE(step);
        badge.step = step;
        const std::uint64_t shown = w.frames_shown();
        w.draw_now();
        EXPECT_EQ(w.frames_shown(), shown + 1);
        ASSERT_FALSE(w.last_redrawn().empty());
        long long area = 0;
        for (const PixelRect& r : w.last_redrawn()) area += (long long)(r.x1 - r.x0) * (r.y1 - r.y0);
        EXPECT_LT(area * 8, (long long)(testing::kGallerySize.width * testing::kGallerySize.height)) << "only around the badge";
        auto partial = w.screenshot();
        ASSERT_TRUE(partial) << partial.error().message();

        ASSERT_NO_FATAL_FAILURE(expect_drawn_whole_alike(o, Badge{step}, true, *partial));
    }
}

// A clip whose edges fall between pixels, over a faint wash that reaches past
// it, and a dot inside it that the test moves: the dot's tiles reach the
// clip's edges.
struct FractionalClip {
    int step = 0;
    Element& render(FrameContext&) {
        Element& dot = div()
                           .absolute()
                           .left(px(float(40 + 9 * step)))
                           .top(px(float(20 + 7 * step)))
                           .size(px(6))
                           .bg(step % 2 ? rgb(0xF5A524) : rgb(0x3B82C4));
        Element& clip = div()
                            .absolute()
                            .left(px(100.7f))
                            .top(px(90.6f))
                            .w(px(90.55f))
                            .h(px(61.35f))
                            .overflow_hidden()
                            .child(div().absolute().left(px(-20)).top(px(-20)).w(px(200)).h(px(200)).bg(
                                rgba(255, 255, 255, 0.3f)))
                            .child(dot);
        return div().w_full().h_full().bg(rgb(0x101014)).child(clip);
    }
};

TEST_F(WindowTest, ARedrawAcrossAClipEdgeBetweenPixelsLooksLikeOneDrawnWhole) {
    WindowOptions o;
    o.size = {320, 240};
    o.min_size = {200, 200};
    o.resizable = false;
    o.frame_interval = 1ms;
    FractionalClip scene;
    auto h = app.open_window(o, [&](FrameContext& cx) -> Element& { return scene.render(cx); });
    ASSERT_TRUE(h) << h.error().message();
    Window& w = *app.window(*h);
    settle(w);
    for (int step = 1; step <= 6; ++step) {
        SCOPED_TRACE(step);
        scene.step = step;
        w.draw_now();
        ASSERT_FALSE(w.last_redrawn().empty());
        auto partial = w.screenshot();
        ASSERT_TRUE(partial) << partial.error().message();

        ASSERT_NO_FATAL_FAILURE(expect_drawn_whole_alike(o, FractionalClip{step}, false, *partial));
    }
}

// Pixels whose colour differs between two images of one size (alpha left out).
std::size_t differing_pixels(const RgbaImage& a, const RgbaImage& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < a.pixels.size() && i + 3 < b.pixels.size(); i += 4)
        n += a.pixels[i] != b.pixels[i] || a.pixels[i + 1] != b.pixels[i + 1] || a.pixels[i + 2] != b.pixels[i + 2];
    return n;
}

TEST_F(WindowTest, TheScreenShowsEachFrameWhenOnlyItsChangedPartsAreCopiedThere) {
    WindowOptions o;
    o.size = testing::kGallerySize;
    o.min_size = {200, 200};
    o.resizable = false;
    o.frame_interval = 1ms;
    Badge badge;
    auto h = app.open_window(o, [&](FrameContext& cx) -> Element& { return badge.render(cx); });
    ASSERT_TRUE(h) << h.error().message();
    Window& w = *app.window(*h);
    w.images().set("camera", testing::gallery_image());
    settle(w);
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE(step);
        badge.step = step;
        const std::uint64_t in_parts = w.frames_shown_in_parts();
        w.draw_now();
        if (w.frames_shown_in_parts() == in_parts && step == 1)
            GTEST_SKIP() << "this display cannot take parts of a frame (no GLX_MESA_copy_sub_buffer)";
        EXPECT_EQ(w.frames_shown_in_parts(), in_parts + 1);
        auto frame = w.screenshot();
        ASSERT_TRUE(frame) << frame.error().message();
        auto screen = testing::screen_pixels(w.sdl_window());
        ASSERT_TRUE(screen);
        ASSERT_EQ(screen->width, frame->width);
        ASSERT_EQ(screen->height, frame->height);
        EXPECT_EQ(differing_pixels(*screen, *frame), 0u);
    }
}

TEST_F(WindowTest, AFrameThatChangesNothingIsNotShownAndDoesNotHoldBackInput) {
    WindowOptions o;
    o.size = {300, 200};
    o.min_size = {100, 100};
    o.frame_interval = 1s;
    Rgba colour = rgb(0x202020);
    auto h = app.open_window(o, [&](FrameContext&) -> Element& { return div().w_full().h_full().bg(colour); });
    ASSERT_TRUE(h) << h.error().message();
    Window& w = *app.window(*h);
    ASSERT_TRUE(step_until([&] { return w.frames_shown() >= 1; }));
    step_for(1100ms);  // the interval since the frame shown has passed

    // A repaint that changes nothing is built but not shown.
    const std::uint64_t shown = w.frames_shown(), built = w.frames_drawn();
    w.request_repaint();
    ASSERT_TRUE(step_until([&] { return w.frames_drawn() > built; }));
    EXPECT_EQ(w.frames_shown(), shown);

    // Without input the next frame waits out the interval from that build.
    colour = rgb(0x404040);
    w.request_repaint();
    step_for(100ms);
    EXPECT_EQ(w.frames_shown(), shown);

    // A wheel turn (any key, text or button too) draws at once: the interval
    // counts from the frame last shown, a second ago.
    wheel(w, {10, 10}, 0, 1);
    ASSERT_TRUE(step_until([&] { return w.frames_shown() > shown; }, 500ms));
}

TEST_F(WindowTest, APostFromAnotherThreadWakesTheSleepingLoop) {
    WindowOptions o;
    o.size = {300, 200};
    o.min_size = {100, 100};
    auto h = app.open_window(o, [](FrameContext&) -> Element& { return div(); });
    ASSERT_TRUE(h) << h.error().message();
    step_for(200ms);
    std::atomic<bool> ran{false};
    std::thread other([p = app.poster(), &ran] {
        std::this_thread::sleep_for(100ms);
        p.post([&ran](Application&) { ran = true; });
    });
    const auto t0 = std::chrono::steady_clock::now();
    while (!ran && std::chrono::steady_clock::now() - t0 < 8s) app.step(10s);  // sleeps until woken
    other.join();
    EXPECT_TRUE(ran);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    // Without windows the loop sleeps on its own queue; a post wakes it too.
    app.close_window(*h);
    app.step(0ms);
    ASSERT_EQ(app.window_count(), 0u);
    ran = false;
    std::thread again([p = app.poster(), &ran] {
        std::this_thread::sleep_for(100ms);
        p.post([&ran](Application&) { ran = true; });
    });
    const auto t1 = std::chrono::steady_clock::now();
    while (!ran && std::chrono::steady_clock::now() - t1 < 8s) app.step(10s);
    again.join();
    EXPECT_TRUE(ran);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 3s);
}

TEST_F(WindowTest, TheCloseButtonAsksAndTheApplicationRunsOnWithoutWindows) {
    WindowOptions o;
    o.size = {600, 300};
    o.min_size = {200, 100};
    auto h = app.open_window(o, title_bar_fixture);
    ASSERT_TRUE(h) << h.error().message();
    Window& w = *app.window(*h);
    int asked = 0;
    bool allow = false;
    w.set_should_close([&](Window&) {
        ++asked;
        return allow;
    });
    ASSERT_TRUE(step_until([&] { return w.root() != nullptr; }));

    // The hit test over the real window: drag area, button, resize edge.
    EXPECT_EQ(w.hit_area({100, 20}), HitArea::Drag);
    EXPECT_EQ(w.hit_area(centre(w, "root/titlebar/win-close")), HitArea::Normal);
    EXPECT_EQ(w.hit_area({300, 298}), HitArea::ResizeBottom);

    click(w, centre(w, "root/titlebar/win-close"));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(app.window(*h), &w);  // kept
    // A press on the button and a release elsewhere closes nothing.
    {
        SDL_Event down{}, up{};
        down.type = SDL_MOUSEBUTTONDOWN;
        up.type = SDL_MOUSEBUTTONUP;
        down.button.windowID = up.button.windowID = w.id();
        down.button.button = up.button.button = SDL_BUTTON_LEFT;
        const Point c = centre(w, "root/titlebar/win-close");
        down.button.x = int(c.x);
        down.button.y = int(c.y);
        up.button.x = 100;
        up.button.y = 150;
        SDL_PushEvent(&down);
        SDL_PushEvent(&up);
        app.step(0ms);
    }
    EXPECT_EQ(asked, 1);
    // The window system's own close request goes the same way.
    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    close.window.windowID = w.id();
    SDL_PushEvent(&close);
    app.step(0ms);
    EXPECT_EQ(asked, 2);
    ASSERT_EQ(app.window(*h), &w);

    allow = true;
    click(w, centre(w, "root/titlebar/win-close"));
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(app.window(*h), nullptr);
    EXPECT_EQ(app.window_count(), 0u);
    auto gone = app.activate(*h);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "window not found");

    // With its last window closed, the application runs until told to quit.
    EXPECT_TRUE(app.step(50ms));
    EXPECT_FALSE(app.quitting());
    std::vector<std::string> order;
    app.on_quit([&] { order.push_back("first"); });
    app.on_quit([&] {
        order.push_back("second");
        app.quit();  // asking again from a handler runs nothing twice
    });
    app.quit();
    app.quit();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(app.step(0ms));
    EXPECT_FALSE(app.poster().post([](Application&) {}));
}

TEST_F(WindowTest, MinimiseMaximiseAndRestoreThroughTheirElements) {
    // Minimising and maximising are the window manager's to do.
    if (::access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "openbox is not installed (scripts/setup installs it)";
    mirava_testing::Child wm({"openbox", "--sm-disable"});
    ASSERT_TRUE(wm.started());
    std::this_thread::sleep_for(500ms);
    WindowOptions o;
    o.size = {600, 300};
    o.min_size = {200, 100};
    auto h = app.open_window(o, title_bar_fixture);
    ASSERT_TRUE(h) << h.error().message();
    Window& w = *app.window(*h);
    ASSERT_TRUE(step_until([&] { return w.root() != nullptr && (SDL_GetWindowFlags(w.sdl_window()) & SDL_WINDOW_SHOWN); }));
    step_for(300ms);

    click(w, centre(w, "root/titlebar/win-max"));
    ASSERT_TRUE(step_until([&] { return w.is_maximized(); })) << "maximise";
    // Maximised, the edges no longer resize.
    EXPECT_NE(w.hit_area({2, 100}), HitArea::ResizeLeft);
    ASSERT_TRUE(step_until([&] { return w.root() && w.size().width > 600; }));
    click(w, centre(w, "root/titlebar/win-max"));
    ASSERT_TRUE(step_until([&] { return !w.is_maximized(); })) << "restore";
    // The next frame lays the title bar out at the restored size.
    const std::uint64_t drawn = w.frames_drawn();
    ASSERT_TRUE(step_until([&] { return w.frames_drawn() > drawn && w.size().width == 600; }));

    click(w, centre(w, "root/titlebar/win-min"));
    ASSERT_TRUE(step_until([&] { return w.is_minimized(); })) << "minimise";
    // Activation brings it back.
    ASSERT_TRUE(app.activate(*h));
    ASSERT_TRUE(step_until([&] { return !w.is_minimized(); })) << "activate";
}

TEST_F(WindowTest, TheWindowClassIsTheApplicationId) {
    if (::access("/usr/bin/xprop", X_OK) != 0) GTEST_SKIP() << "xprop is not installed";
    WindowOptions o;
    o.title = "mirava-class-probe";
    o.size = {300, 200};
    o.min_size = {100, 100};
    auto h = app.open_window(o, [](FrameContext&) -> Element& { return div(); });
    ASSERT_TRUE(h) << h.error().message();
    step_for(200ms);
    mirava_testing::Child xprop({"xprop", "-name", "mirava-class-probe", "WM_CLASS"});
    ASSERT_TRUE(xprop.started());
    auto line = xprop.line(5s);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("\"mirava\""), std::string::npos) << *line;
}

TEST_F(WindowTest, RunCallsTheLaunchCallbackAndReturnsAfterAQuit) {
    Application own;
    std::vector<std::string> steps;
    std::thread quitter;
    auto ran = own.run([&](Application& a) {
        steps.push_back("launch");
        a.app().set_global(std::string("global state"));
        a.on_quit([&steps, &a] { steps.push_back("quit: " + *a.app().global<std::string>()); });
        // Asked from another thread, the quit reaches the UI thread as a post.
        quitter = std::thread([p = a.poster()] {
            std::this_thread::sleep_for(100ms);
            p.post([](Application& ui) { ui.quit(); });
        });
    });
    quitter.join();
    ASSERT_TRUE(ran);
    EXPECT_EQ(steps, (std::vector<std::string>{"launch", "quit: global state"}));
}

// A window closed (to the notification area) and opened again must take
// typing like the first one did; so must a second window while the first is
// still open, and the one left open after the other closes.
TEST_F(WindowTest, TextFieldsTakeTypingInEveryWindowOpened) {
    Keymap keymap;
    ASSERT_TRUE(bind_editable_text_keys(keymap).ok());
    app.app().set_global(std::move(keymap));
    // Each window has a field of its own.
    std::map<std::uint32_t, View<TextState>> states;
    auto open = [&] {
        WindowOptions o;
        o.size = {320, 120};
        View<TextState> state = app.app().new_view<TextState>();
        auto h = app.open_window(o, [state](FrameContext& cx) -> Element& {
            return div().id("root").child(text_input(cx, TextInputProps("name", state)).w(px(200)).h(px(30)).focusable());
        });
        EXPECT_TRUE(h) << h.error().message();
        if (!h) return WindowHandle{};
        states.emplace(h->id, state);
        return *h;
    };
    auto type_into = [&](Window& w, const char* text) {
        View<TextState>& state = states.at(w.id());
        settle(w);
        w.dispatcher().blur();  // a field used before is left; the click must start text input again
        step_for(60ms);
        SDL_StopTextInput();
        click(w, centre(w, "root/tfw:name"));
        step_for(60ms);
        EXPECT_TRUE(SDL_IsTextInputActive()) << "the focused field did not start text input";
        state->buffer.set_text("");
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        e.text.windowID = w.id();
        std::snprintf(e.text.text, sizeof e.text.text, "%s", text);
        SDL_PushEvent(&e);
        step_until([&] { return !state->buffer.text().empty(); }, 1s);
        // Tab reaches the field too.
        w.dispatcher().blur();
        w.dispatcher().focus_next();
        EXPECT_TRUE(w.dispatcher().is_focused(state->focus)) << "Tab passed the field by";
        return state->buffer.text();
    };
    struct Case {
        const char* what;
        const char* text;
        bool close_first;  // the window before this one is closed first
    };
    const Case cases[] = {
        {"the first window", "one", false},
        {"the window opened again after a close", "two", true},
        {"a third window, opened after another close", "three", true},
        {"a second window beside the open one", "four", false},
    };
    std::vector<WindowHandle> open_windows;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.close_first && !open_windows.empty()) {
            app.close_window(open_windows.back());
            open_windows.pop_back();
            step_for(60ms);
        }
        open_windows.push_back(open());
        Window* w = app.window(open_windows.back());
        ASSERT_TRUE(w);
        EXPECT_EQ(type_into(*w, c.text), c.text);
    }
    // The newer of the two closes: the one left open still takes typing.
    ASSERT_EQ(open_windows.size(), 2u);
    app.close_window(open_windows.back());
    step_for(60ms);
    Window* left = app.window(open_windows.front());
    ASSERT_TRUE(left);
    EXPECT_EQ(type_into(*left, "five"), "five");
}

TEST_F(WindowTest, WithoutADisplayOpeningFailsWithSdlsReason) {
    // With no driver named, SDL would otherwise settle for its offscreen one.
    ::unsetenv("DISPLAY");
    ::unsetenv("SDL_VIDEODRIVER");
    auto h = app.open_window(WindowOptions{}, [](FrameContext&) -> Element& { return div(); });
    ::setenv("DISPLAY", display().display().c_str(), 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_FALSE(h);
    const std::string message = h.error().message();
    EXPECT_NE(message.find("opening the window: no display: "), std::string::npos) << message;
    EXPECT_GT(message.size(), std::string("opening the window: no display: ").size()) << message;
    EXPECT_EQ(app.window_count(), 0u);
    // The application itself still quits cleanly.
    bool quit_ran = false;
    app.on_quit([&] { quit_ran = true; });
    app.quit();
    EXPECT_TRUE(quit_ran);
    EXPECT_FALSE(app.step(0ms));
}

}  // namespace
}  // namespace mv_ui
