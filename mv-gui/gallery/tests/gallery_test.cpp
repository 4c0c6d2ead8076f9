// test-labels: gui
// The widget gallery in a real window under an Xvfb of the test's own,
// compared with its reference screenshots: at rest, with hover, pressed and
// keyboard focus forced on some widgets, the surfaces with the window
// opaque and translucent, and the pages' shared rows and cells. MIRAVA_UPDATE_SCREENSHOTS=1 rewrites the references.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "mv_gui/widget_gallery.hpp"
#include "mv_ui/application.hpp"
#include "mv_ui/screenshot.hpp"
#include "window_fixture.hpp"

namespace mv_gui {
namespace {

using namespace std::chrono_literals;
using GalleryWindow = mv_ui::testing::WindowFixture;

class widgets_gallery : public GalleryWindow {
protected:
    // Opens the view, lets forced states' transitions finish, and compares
    // the frame with `reference`.
    void check(mv_ui::Size size, mv_ui::Window::RenderFn render, const char* reference, bool forced_states,
               bool shell_states = false) {
        mv_ui::WindowOptions o;
        o.title = "widgets";
        o.size = size;
        o.min_size = {200, 200};
        o.scale = 1;
        o.resizable = false;
        auto h = app.open_window(o, std::move(render));
        ASSERT_TRUE(h) << h.error().message();
        mv_ui::Window& w = *app.window(*h);
        if (forced_states) {
            for (const char* id : gallery::kHoverIds) w.dispatcher().force_states(id, {.hover = true});
            for (const char* id : gallery::kPressedIds) w.dispatcher().force_states(id, {.hover = true, .pressed = true});
            for (const char* id : gallery::kFocusIds) w.dispatcher().force_states(id, {.focus_visible = true});
        }
        w.draw_now();
        if (shell_states) gallery::show_shell_states(w);
        step_for(300ms);
        w.draw_now();
        auto shot = w.screenshot();
        ASSERT_TRUE(shot) << shot.error().message();
        const auto out = std::filesystem::path(MIRAVA_BINARY_DIR) / "screenshots";
        auto checked = mv_ui::check_screenshot(*shot, std::filesystem::path(MIRAVA_TEST_DATA) / reference, out);
        EXPECT_TRUE(checked) << checked.error().message();
    }
    gallery::GalleryState state;
};

TEST_F(widgets_gallery, AtRest) {
    check(gallery::kGallerySize, [this](mv_ui::FrameContext& cx) -> mv_ui::Element& { return gallery::gallery(cx, state); },
          "gallery.png", false);
}

TEST_F(widgets_gallery, WithHoverPressedAndKeyboardFocus) {
    check(gallery::kGallerySize, [this](mv_ui::FrameContext& cx) -> mv_ui::Element& { return gallery::gallery(cx, state); },
          "gallery-states.png", true);
}

// Triggers closed, open, hovered and focused; the tuner rows with the Reset
// tooltip; live and idle value cells; steppers, rule rows, number cells; the
// sidebar's entries.
TEST_F(widgets_gallery, shell_rows_ShellPage) {
    check(gallery::kShellSize, [this](mv_ui::FrameContext& cx) -> mv_ui::Element& { return gallery::shell(cx, state); },
          "shell.png", false, true);
}

TEST_F(widgets_gallery, SurfacesOpaqueAndTranslucent) {
    for (bool opaque : {true, false}) {
        SCOPED_TRACE(opaque ? "opaque" : "translucent");
        set_opaque_window(opaque);
        check(gallery::kSurfacesSize, gallery::surfaces, opaque ? "surfaces-opaque.png" : "surfaces-translucent.png",
              false);
    }
    set_opaque_window(false);
}

}  // namespace
}  // namespace mv_gui
