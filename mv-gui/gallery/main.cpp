// The widget gallery: every widget in a window. With --screenshot FILE it
// draws once (after the given states and transitions settle) and writes a PNG.
// `--page shell` shows the pages' shared rows and cells, with their hover,
// focus and tooltip states.
//
//   widget_gallery [--screenshot FILE] [--states] [--surfaces] [--page shell] [--opaque]
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "mv_gui/widget_gallery.hpp"
#include "mv_ui/application.hpp"
#include "mv_ui/screenshot.hpp"
#include "mv_ui/window.hpp"

namespace {

using namespace std::chrono_literals;
using namespace mv_gui;

// Returns 2 so that main can pass it straight on; failures after the command line has been read
// exit with 1.
int usage() {
    std::fputs("usage: widget_gallery [--screenshot FILE] [--states] [--surfaces] [--page shell] [--opaque]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string shot;
    bool states = false, only_surfaces = false, shell = false, opaque = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // An option that lacks its value fails this test and runs on to the usage branch. The same
        // happens to `--page` with a name other than "shell".
        if (a == "--screenshot" && i + 1 < argc) {
            shot = argv[++i];
        } else if (a == "--states") {
            states = true;
        } else if (a == "--surfaces") {
            only_surfaces = true;
        } else if (a == "--page" && i + 1 < argc && std::string_view(argv[i + 1]) == "shell") {
            shell = true;
            ++i;
        } else if (a == "--opaque") {
            opaque = true;
        } else {
            return usage();
        }
    }
    // Set before the window exists, so the first frame is already built with the chosen setting.
    set_opaque_window(opaque);

    mv_ui::Application app;
    if (auto started = app.start(); !started) {
        std::fprintf(stderr, "widget_gallery: %s\n", started.error().message().c_str());
        return 1;
    }
    gallery::GalleryState state;
    mv_ui::WindowOptions o;
    o.title = "mirava widgets";
    o.size = only_surfaces ? gallery::kSurfacesSize : shell ? gallery::kShellSize : gallery::kGallerySize;
    // A fixed scale and size keep the screenshot's dimensions independent of the display's scaling
    // and of the user.
    o.scale = 1;
    o.resizable = false;
    // Runs again for each frame and holds main's locals by reference, so they must stay alive for
    // as long as the window can draw.
    auto h = app.open_window(o, [&](mv_ui::FrameContext& cx) -> mv_ui::Element& {
        if (shell) return gallery::shell(cx, state);
        return only_surfaces ? gallery::surfaces(cx) : gallery::gallery(cx, state);
    });
    if (!h) {
        std::fprintf(stderr, "widget_gallery: %s\n", h.error().message().c_str());
        return 1;
    }
    mv_ui::Window& w = *app.window(*h);
    if (states) {
        for (const char* id : gallery::kHoverIds) w.dispatcher().force_states(id, {.hover = true});
        // Pressed comes with hover, as it does when a real pointer holds a button down.
        for (const char* id : gallery::kPressedIds) w.dispatcher().force_states(id, {.hover = true, .pressed = true});
        for (const char* id : gallery::kFocusIds) w.dispatcher().force_states(id, {.focus_visible = true});
    }
    // The Reset button is looked up in the element tree, so one frame has to be drawn first.
    if (shell) {
        w.draw_now();
        gallery::show_shell_states(w);
    }
    // Without a file name the gallery is interactive: it steps until the window can no longer be
    // found by its handle, then exits with 0.
    if (shot.empty()) {
        while (app.window(*h)) app.step(1s);
        return 0;
    }
    // Colour transitions start on the first frame with the forced states.
    w.draw_now();
    // Steps by real time rather than by a number of frames, so transitions get 300 ms on a slow
    // machine too. The draw after the loop captures the settled colours.
    const auto end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < end) app.step(20ms);
    w.draw_now();
    auto image = w.screenshot();
    if (!image) {
        std::fprintf(stderr, "widget_gallery: %s\n", image.error().message().c_str());
        return 1;
    }
    if (auto written = mv_ui::write_png(*image, shot); !written) {
        std::fprintf(stderr, "widget_gallery: %s\n", written.error().message().c_str());
        return 1;
    }
    return 0;
}
