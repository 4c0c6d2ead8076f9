// test-labels: gui
// A real SDL2 window under Xvfb: an SDL_TEXTEDITING and SDL_TEXTINPUT pair
// pushed into SDL's queue shows and then commits a composition in a field
// (text input started by the field gaining focus), and the clipboard makes a
// round trip through X11.
#include <SDL.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "mv_ui/driver.hpp"
#include "mv_ui/sdl_text.hpp"

namespace mv_ui {
namespace {

using namespace std::chrono_literals;

// Gives each test its own X server, SDL video session and window. The server is a member, so it is
// released only after TearDown has closed SDL's connection to it.
class SdlWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns from SetUp at once; the test body does not run, but TearDown still
        // does.
        if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
        // Xvfb picks a free display and writes its number to our pipe.
        xvfb = std::make_unique<mirava_testing::Child>(
            std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
        ASSERT_TRUE(xvfb->started());
        // The number arrives once the server has its display, so waiting for it keeps SDL_Init
        // from connecting too early. A line "99" becomes DISPLAY ":99", which has to be set before
        // SDL_Init reads it.
        auto display = xvfb->line(20s);
        ASSERT_TRUE(display) << "Xvfb told no display";
        ::setenv("DISPLAY", (":" + *display).c_str(), 1);
        ::setenv("SDL_VIDEODRIVER", "x11", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window = SDL_CreateWindow("mirava text", 0, 0, 320, 120, SDL_WINDOW_SHOWN);
        ASSERT_TRUE(window) << SDL_GetError();
        SDL_StopTextInput();  // SDL starts it by default; fields start it
    }
    // Also runs after a skipped or failed SetUp, when the window may be null and SDL not
    // initialised, hence both checks.
    void TearDown() override {
        if (window) SDL_DestroyWindow(window);
        if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_Quit();
    }

    // Pumps SDL's queue into the driver until `done` or a bounded wait.
    template <class F>
    bool pump_until(HeadlessDriver& d, F done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            SDL_Event e;
            while (SDL_PollEvent(&e)) {
                // Events that do not convert to a text event are dropped here.
                if (auto ev = text_event_from_sdl(e)) d.inject(*ev);
            }
            // Handle what was injected before asking `done`, so the condition sees the updated
            // state and tree.
            d.run_until_idle();
            if (done()) return true;
            // With a null event SDL leaves the arrival in the queue for the next poll. The 20 ms
            // limit lets `done` and the deadline be checked again even when nothing arrives.
            SDL_WaitEventTimeout(nullptr, 20);
        }
        return false;
    }

    std::unique_ptr<mirava_testing::Child> xvfb;
    SDL_Window* window = nullptr;
};

// The event starts zeroed and at most size - 1 bytes are copied, so the text always ends in a NUL;
// longer text is cut.
SDL_Event editing(const char* text) {
    SDL_Event e{};
    e.type = SDL_TEXTEDITING;
    e.edit.windowID = 0;
    std::strncpy(e.edit.text, text, sizeof e.edit.text - 1);
    e.edit.start = 1;
    return e;
}

SDL_Event input(const char* text) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::strncpy(e.text.text, text, sizeof e.text.text - 1);
    return e;
}

TEST_F(SdlWindow, CompositionShownThenCommittedAndTextInputFollowsFocus) {
    App app;
    HeadlessDriver d(app, {320, 120});
    SdlClipboard clipboard;
    SdlTextInputHost host;
    Keymap keymap;
    ASSERT_TRUE(bind_editable_text_keys(keymap).ok());
    app.set_global(std::move(keymap));
    // The field reaches the dispatcher, clipboard and text input host through this global, so it
    // is set before the first frame builds the field.
    app.set_global(TextServices{&d.dispatcher(), nullptr, &clipboard, &host});
    View<TextState> state = app.new_view<TextState>();
    d.set_root([&](FrameContext& cx) -> Element& {
        return div().id("root").child(text_input(cx, TextInputProps("name", state)).w(px(200)).h(px(30)));
    });
    d.frame();
    // Drawing the field is not enough to start text input; the click below, which focuses it, is.
    EXPECT_FALSE(SDL_IsTextInputActive());
    ASSERT_TRUE(d.click("root/tfw:name"));
    d.run_until_idle();
    EXPECT_TRUE(SDL_IsTextInputActive());

    SDL_Event e1 = editing("\xE3\x81\x8B");  // か
    // SDL_PushEvent returns 1 when the event is queued, 0 when it is filtered out and a negative
    // value on error.
    ASSERT_EQ(SDL_PushEvent(&e1), 1) << SDL_GetError();
    ASSERT_TRUE(pump_until(d, [&] { return !state->buffer.composition().empty(); }));
    // The composition is held apart from the text: it is shown in its own underlined element while
    // the buffer's text stays empty.
    EXPECT_EQ(state->buffer.text(), "");
    auto comp = d.find("root/tfw:name/ti:name/composition");
    ASSERT_TRUE(comp);
    EXPECT_EQ(comp->element->shown_text(), "\xE3\x81\x8B");
    EXPECT_TRUE(comp->text_style->underline);

    SDL_Event e2 = input("\xE6\xBC\xA2");  // 漢
    ASSERT_EQ(SDL_PushEvent(&e2), 1);
    ASSERT_TRUE(pump_until(d, [&] { return !state->buffer.text().empty(); }));
    EXPECT_EQ(state->buffer.text(), "\xE6\xBC\xA2");
    EXPECT_EQ(state->buffer.composition(), "");
    // Committing replaces the composition, so its element leaves the tree as well.
    EXPECT_FALSE(d.find("root/tfw:name/ti:name/composition"));

    // Focus leaving stops text input: SDL drops text events from then on.
    d.dispatcher().blur();
    d.run_until_idle();
    EXPECT_FALSE(SDL_IsTextInputActive());
}

TEST_F(SdlWindow, ClipboardRoundTrip) {
    SdlClipboard clipboard;
    // The check mark is three bytes in UTF-8, so this also covers text beyond ASCII.
    clipboard.write("mirava \xE2\x9C\x93 clipboard");
    EXPECT_EQ(clipboard.read(), "mirava \xE2\x9C\x93 clipboard");

    // Through a field: copy from one, paste into another.
    App app;
    HeadlessDriver d(app, {320, 120});
    SdlTextInputHost host;
    Keymap keymap;
    ASSERT_TRUE(bind_editable_text_keys(keymap).ok());
    app.set_global(std::move(keymap));
    app.set_global(TextServices{&d.dispatcher(), nullptr, &clipboard, &host});
    View<TextState> a = app.new_view<TextState>();
    View<TextState> b = app.new_view<TextState>();
    // Only the first field gets text, so whatever the second one holds at the end came through the
    // paste.
    a->buffer.set_text("copied text");
    d.set_root([&](FrameContext& cx) -> Element& {
        return div()
            .id("root")
            .flex_col()
            .child(text_input(cx, TextInputProps("a", a)).w(px(200)).h(px(30)))
            .child(text_input(cx, TextInputProps("b", b)).w(px(200)).h(px(30)));
    });
    d.frame();
    d.click("root/tfw:a");
    // Let the focus change settle before sending keys, which go to the focused field.
    d.run_until_idle();
    d.press_key("ctrl-a");
    d.press_key("ctrl-c");
    d.click("root/tfw:b");
    d.run_until_idle();
    d.press_key("ctrl-v");
    EXPECT_EQ(b->buffer.text(), "copied text");
    // Ask SDL directly, past SdlClipboard, to show that the copy reached the system clipboard. SDL
    // returns an allocated string that the caller frees with SDL_free.
    char* raw = SDL_GetClipboardText();
    ASSERT_TRUE(raw);
    EXPECT_STREQ(raw, "copied text");
    SDL_free(raw);
}

}  // namespace
}  // namespace mv_ui
