#pragma once

// A real window: SDL2, borderless (the view draws its own title bar), an
// OpenGL 3.3 core context, the kit's frame runner and dispatcher, the painter
// and the renderer. The title bar works through SDL's hit test, answered from
// the last frame: an element marked as the drag area moves the window, the
// window's edges resize it, and elements marked as window buttons minimise,
// maximise or restore, and ask to close, when clicked.
//
// Frames are drawn only when something asks: a repaint request, a view
// update, an input event that changed hover or focus, a resize, a running
// animation, a tooltip's delay ending, or the application's "frames wanted"
// query; never more often than the frame interval.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_ui/damage.hpp"
#include "mv_ui/driver.hpp"
#include "mv_ui/paint.hpp"

struct SDL_Window;
union SDL_Event;

namespace mv_ui {

class Application;
class FontRegistry;
class FontMeasurer;
class GlRenderer;
class SdlClipboard;
class SdlTextInputHost;
class SubBufferCopy;

struct WindowOptions {
    std::string title = "mirava";
    std::string app_id = "mirava";          // the X11 window class
    Size size{1240, 840};                   // logical px
    Size min_size{820, 520};
    bool centred = true;
    // The views' wish for a see-through background. Kept for their fills:
    // on Linux the window itself is always opaque.
    bool translucent = false;
    Rgba background = rgb(0x111216);        // behind everything the views draw
    std::chrono::nanoseconds frame_interval{33'333'000};
    float scale = 0;                        // logical to physical px; 0: the display's
    bool resizable = true;
};

// What a point of the window is to the window system.
enum class HitArea : std::uint8_t {
    Normal, Drag, ResizeTopLeft, ResizeTop, ResizeTopRight, ResizeRight, ResizeBottomRight, ResizeBottom,
    ResizeBottomLeft, ResizeLeft,
};
const char* name_of(HitArea area);

// The hit test of a laid-out frame: within `edge` px of the window's border
// a resize edge (corners first) when `resize_edges`; else the drag area when
// the nearest element marked with a window control, from the topmost element
// under `p` up, is the drag area; else normal (the window buttons too: their
// clicks come to the window as clicks).
HitArea window_hit_area(const Element* root, Point p, Size window, bool resize_edges, float edge = 6);

// The nearest element marked with a window control at `p`, as above.
struct ControlHit {
    WindowControl control = WindowControl::None;
    std::uint64_t key = 0;  // the element's state key
};
ControlHit window_control_at(const Element* root, Point p);

class Window {
public:
    using RenderFn = FrameRunner::RenderFn;
    // Asked on every close request (the window system's or the close
    // button's); true lets the window close.
    using ShouldClose = std::function<bool(Window&)>;

    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    std::uint32_t id() const { return m_id; }
    Application& application() { return m_application; }
    const WindowOptions& options() const { return m_options; }

    void set_should_close(ShouldClose fn) { m_should_close = std::move(fn); }
    void request_repaint() { m_dirty = true; }

    bool is_maximized() const;
    bool is_minimized() const;
    void minimize();
    void maximize();
    void restore();
    // Asks the should-close callback; the window closes (after the event
    // being handled) when it agrees.
    void request_close();
    // Shown, restored when minimised, raised and given the input focus.
    void activate();

    std::uint64_t frames_drawn() const { return m_frames; }
    // Frames that changed what the window shows and were put on screen.
    std::uint64_t frames_shown() const { return m_frames_shown; }
    // Frames shown by copying only their redrawn rectangles to the window
    // (where the window system offers it), not by a swap of the whole.
    std::uint64_t frames_shown_in_parts() const { return m_frames_in_parts; }
    // What the last frame redrew (the whole window, a few rectangles, or
    // nothing when it looked like the one before).
    std::span<const PixelRect> last_redrawn() const;
    Size size() const { return m_logical; }
    float scale() const { return m_scale; }
    Dispatcher& dispatcher() { return m_dispatcher; }
    ImageStore& images() { return m_images; }
    FontRegistry& fonts() { return *m_fonts; }
    FontMeasurer& measurer() { return *m_measurer; }
    const Element* root() const { return m_runner.root(); }
    // The frame runner: its animator, tooltips (their delay) and state.
    FrameRunner& runner() { return m_runner; }
    HitArea hit_area(Point logical) const;
    SDL_Window* sdl_window() const { return m_window; }

    // The last frame drawn, read back, top row first.
    mv_base::Result<RgbaImage> screenshot();
    // Draws a frame now, whatever the interval (tests and screenshots).
    void draw_now();

private:
    friend class Application;
    Window(Application& app, WindowOptions options, RenderFn render);
    static mv_base::Result<std::unique_ptr<Window>> create(Application& app, WindowOptions options, RenderFn render);

    // When this window should draw its next frame, or nothing while it has
    // no reason to: `animating` is the application's "frames wanted".
    std::optional<std::chrono::steady_clock::time_point> next_frame_due(bool animating) const;
    // The interval runs from the last frame built; after input, from the
    // last frame shown, so a build that changed nothing on screen (the
    // refresh's periodic one) does not hold back what the user typed.
    std::chrono::steady_clock::time_point next_frame_at() const {
        return (m_input_waiting ? m_last_frame : m_last_run) + m_options.frame_interval;
    }
    void draw_frame();
    void update_size();
    void handle(const SDL_Event& event);
    void make_current() const;
    void take_text_services();

    Application& m_application;
    WindowOptions m_options;
    RenderFn m_render;
    ShouldClose m_should_close;
    SDL_Window* m_window = nullptr;
    void* m_gl = nullptr;
    std::uint32_t m_id = 0;
    std::unique_ptr<FontRegistry> m_fonts;
    std::unique_ptr<FontMeasurer> m_measurer;
    std::unique_ptr<GlRenderer> m_renderer;
    std::unique_ptr<SubBufferCopy> m_sub_buffer;  // none: every frame shown is swapped whole
    std::vector<PixelRect> m_shown;               // what the last frame copied to the screen
    std::unique_ptr<SdlClipboard> m_clipboard;
    std::unique_ptr<SdlTextInputHost> m_input_host;
    std::unique_ptr<Painter> m_painter;
    ImageStore m_images;
    FrameRunner m_runner;
    Dispatcher m_dispatcher;
    Size m_logical;
    int m_pixel_w = 0, m_pixel_h = 0;
    int m_drawn_w = 0, m_drawn_h = 0;  // the size the GL driver last learnt at a swap
    float m_scale = 1;
    std::uint64_t m_frames = 0;
    std::uint64_t m_frames_shown = 0;
    std::uint64_t m_frames_in_parts = 0;
    bool m_dirty = true;
    bool m_close_pending = false;
    std::chrono::steady_clock::time_point m_last_frame{};  // the last frame shown
    std::chrono::steady_clock::time_point m_last_run{};    // the last frame built
    bool m_present_pending = true;
    // The X server's size for the window was seen to be the size drawn, and
    // no window event came since: asking again would cost a round trip to
    // the server every frame.
    bool m_server_size_seen = false;
    bool m_input_waiting = false;  // keys, text, buttons or the wheel since the last frame built
    ControlHit m_pressed_control;
    Point m_pointer{-1, -1};
    void* m_cursors[8] = {};
};

}  // namespace mv_ui
