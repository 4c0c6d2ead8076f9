#include "mv_ui/window.hpp"

#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "mv_ui/application.hpp"
#include "mv_ui/fonts.hpp"
#include "mv_ui/gl_renderer.hpp"
#include "mv_ui/input.hpp"
#include "mv_ui/sdl_text.hpp"
#include "mv_ui/text_input.hpp"
#include "sub_buffer.hpp"

namespace mv_ui {

using mv_base::Error;

const char* name_of(HitArea area) {
    switch (area) {
        case HitArea::Normal: return "normal";
        case HitArea::Drag: return "drag";
        case HitArea::ResizeTopLeft: return "resize-top-left";
        case HitArea::ResizeTop: return "resize-top";
        case HitArea::ResizeTopRight: return "resize-top-right";
        case HitArea::ResizeRight: return "resize-right";
        case HitArea::ResizeBottomRight: return "resize-bottom-right";
        case HitArea::ResizeBottom: return "resize-bottom";
        case HitArea::ResizeBottomLeft: return "resize-bottom-left";
        case HitArea::ResizeLeft: return "resize-left";
    }
    return "normal";
}

ControlHit window_control_at(const Element* root, Point p) {
    if (!root) return {};
    for (const Element* e = hit_test(*root, p); e; e = e->parent()) {
        const Extras* x = e->extras_if_any();
        if (x && x->window_control != WindowControl::None) return {x->window_control, e->state_key()};
    }
    return {};
}

HitArea window_hit_area(const Element* root, Point p, Size window, bool resize_edges, float edge) {
    if (resize_edges) {
        const bool left = p.x < edge, right = p.x >= window.width - edge;
        const bool top = p.y < edge, bottom = p.y >= window.height - edge;
        if (top && left) return HitArea::ResizeTopLeft;
        if (top && right) return HitArea::ResizeTopRight;
        if (bottom && left) return HitArea::ResizeBottomLeft;
        if (bottom && right) return HitArea::ResizeBottomRight;
        if (top) return HitArea::ResizeTop;
        if (bottom) return HitArea::ResizeBottom;
        if (left) return HitArea::ResizeLeft;
        if (right) return HitArea::ResizeRight;
    }
    return window_control_at(root, p).control == WindowControl::Drag ? HitArea::Drag : HitArea::Normal;
}

namespace {

// At most this many copies to the screen a frame, and merged further while
// a merge adds no more than this many pixels (128 × 128).
constexpr std::size_t kScreenCopies = 4;
constexpr long long kScreenCopySlack = 128 * 128;

SDL_HitTestResult sdl_hit_test(SDL_Window*, const SDL_Point* area, void* data) {
    const Window& w = *static_cast<const Window*>(data);
    // SDL gives window coordinates; the views lay out in logical px.
    int ww = 0, wh = 0;
    SDL_GetWindowSize(w.sdl_window(), &ww, &wh);
    const float k = ww > 0 ? w.size().width / float(ww) : 1;
    switch (w.hit_area({float(area->x) * k, float(area->y) * k})) {
        case HitArea::Normal: return SDL_HITTEST_NORMAL;
        case HitArea::Drag: return SDL_HITTEST_DRAGGABLE;
        case HitArea::ResizeTopLeft: return SDL_HITTEST_RESIZE_TOPLEFT;
        case HitArea::ResizeTop: return SDL_HITTEST_RESIZE_TOP;
        case HitArea::ResizeTopRight: return SDL_HITTEST_RESIZE_TOPRIGHT;
        case HitArea::ResizeRight: return SDL_HITTEST_RESIZE_RIGHT;
        case HitArea::ResizeBottomRight: return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
        case HitArea::ResizeBottom: return SDL_HITTEST_RESIZE_BOTTOM;
        case HitArea::ResizeBottomLeft: return SDL_HITTEST_RESIZE_BOTTOMLEFT;
        case HitArea::ResizeLeft: return SDL_HITTEST_RESIZE_LEFT;
    }
    return SDL_HITTEST_NORMAL;
}

Modifiers modifiers_of(std::uint16_t mod) {
    return {(mod & KMOD_SHIFT) != 0, (mod & KMOD_CTRL) != 0, (mod & KMOD_ALT) != 0, (mod & KMOD_GUI) != 0};
}

std::string key_name(SDL_Keycode k) {
    switch (k) {
        case SDLK_ESCAPE: return "escape";
        case SDLK_TAB: return "tab";
        case SDLK_RETURN:
        case SDLK_KP_ENTER: return "enter";
        case SDLK_SPACE: return "space";
        case SDLK_BACKSPACE: return "backspace";
        case SDLK_DELETE: return "delete";
        case SDLK_INSERT: return "insert";
        case SDLK_HOME: return "home";
        case SDLK_END: return "end";
        case SDLK_PAGEUP: return "pageup";
        case SDLK_PAGEDOWN: return "pagedown";
        case SDLK_UP: return "up";
        case SDLK_DOWN: return "down";
        case SDLK_LEFT: return "left";
        case SDLK_RIGHT: return "right";
        default: break;
    }
    if ((k >= SDLK_a && k <= SDLK_z) || (k >= SDLK_0 && k <= SDLK_9)) return std::string(1, char(k));
    if (k >= SDLK_F1 && k <= SDLK_F12) return "f" + std::to_string(k - SDLK_F1 + 1);
    if (k >= SDLK_F13 && k <= SDLK_F24) return "f" + std::to_string(k - SDLK_F13 + 13);
    std::string name = SDL_GetKeyName(k);
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::optional<MouseButton> button_of(std::uint8_t b) {
    switch (b) {
        case SDL_BUTTON_LEFT: return MouseButton::Left;
        case SDL_BUTTON_RIGHT: return MouseButton::Right;
        case SDL_BUTTON_MIDDLE: return MouseButton::Middle;
        case SDL_BUTTON_X1: return MouseButton::Back;
        case SDL_BUTTON_X2: return MouseButton::Forward;
        default: return std::nullopt;
    }
}

SDL_SystemCursor system_cursor(Cursor c) {
    switch (c) {
        case Cursor::Default: return SDL_SYSTEM_CURSOR_ARROW;
        case Cursor::Pointer: return SDL_SYSTEM_CURSOR_HAND;
        case Cursor::Text: return SDL_SYSTEM_CURSOR_IBEAM;
        case Cursor::Grab:
        case Cursor::Grabbing: return SDL_SYSTEM_CURSOR_SIZEALL;
        case Cursor::ResizeX: return SDL_SYSTEM_CURSOR_SIZEWE;
        case Cursor::ResizeY: return SDL_SYSTEM_CURSOR_SIZENS;
    }
    return SDL_SYSTEM_CURSOR_ARROW;
}

}  // namespace

Window::Window(Application& app, WindowOptions options, RenderFn render)
    : m_application(app), m_options(std::move(options)), m_render(std::move(render)), m_dispatcher(app.app()) {}

mv_base::Result<std::unique_ptr<Window>> Window::create(Application& app, WindowOptions options, RenderFn render) {
    std::unique_ptr<Window> w(new Window(app, std::move(options), std::move(render)));
    const WindowOptions& o = w->m_options;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 0);
    const float ui_scale = o.scale > 0 && std::isfinite(o.scale) ? o.scale : 1.0f;
    const int pos = o.centred ? int(SDL_WINDOWPOS_CENTERED) : int(SDL_WINDOWPOS_UNDEFINED);
    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
    if (o.resizable) flags |= SDL_WINDOW_RESIZABLE;
    w->m_window = SDL_CreateWindow(o.title.c_str(), pos, pos, int(std::lround(o.size.width * ui_scale)),
                                   int(std::lround(o.size.height * ui_scale)), flags);
    if (!w->m_window) return Error::format("opening the window: {}", SDL_GetError());
    w->m_id = SDL_GetWindowID(w->m_window);
    SDL_SetWindowMinimumSize(w->m_window, int(std::lround(o.min_size.width * ui_scale)),
                             int(std::lround(o.min_size.height * ui_scale)));
    w->m_gl = SDL_GL_CreateContext(w->m_window);
    if (!w->m_gl) return Error::format("opening the window: no OpenGL 3.3 core context: {}", SDL_GetError());
    SDL_GL_MakeCurrent(w->m_window, w->m_gl);
    SDL_GL_SetSwapInterval(0);  // frames are paced by the frame interval, not the display

    int dw = 0, dh = 0, ww = 0, wh = 0;
    SDL_GL_GetDrawableSize(w->m_window, &dw, &dh);
    SDL_GetWindowSize(w->m_window, &ww, &wh);
    w->m_scale = ui_scale * (ww > 0 ? float(dw) / float(ww) : 1.0f);
    FontOptions fo;
    fo.scale = w->m_scale;
    auto fonts = FontRegistry::create(std::move(fo));
    if (!fonts) return Error::format("opening the window: {}", fonts.error().message());
    w->m_fonts = std::move(*fonts);
    w->m_measurer = std::make_unique<FontMeasurer>(*w->m_fonts);
    auto renderer = GlRenderer::create(*w->m_fonts);
    if (!renderer) return Error::format("opening the window: {}", renderer.error().message());
    w->m_renderer = std::move(*renderer);
    w->m_sub_buffer = SubBufferCopy::for_window(w->m_window);
    if (w->m_sub_buffer) w->m_renderer->draw_into_window();
    w->m_painter = std::make_unique<Painter>(w->m_fonts.get());
    w->update_size();

    if (SDL_SetWindowHitTest(w->m_window, sdl_hit_test, w.get()) != 0) {
        return Error::format("opening the window: the title bar's hit test: {}", SDL_GetError());
    }
    w->m_clipboard = std::make_unique<SdlClipboard>();
    w->m_input_host = std::make_unique<SdlTextInputHost>(w->m_scale);
    w->take_text_services();
    w->m_dispatcher.set_cursor_handler([win = w.get()](Cursor c) {
        auto& slot = win->m_cursors[std::size_t(c) % 8];
        if (!slot) slot = SDL_CreateSystemCursor(system_cursor(c));
        if (slot) SDL_SetCursor(static_cast<SDL_Cursor*>(slot));
    });
    SDL_ShowWindow(w->m_window);
    return w;
}

Window::~Window() {
    if (auto* services = m_application.app().global<TextServices>(); services && services->dispatcher == &m_dispatcher) {
        if (services->input_owner != 0 && services->input_host) services->input_host->stop_text_input();
        *services = TextServices{};
    }
    if (m_gl) {
        make_current();
        m_renderer.reset();
        SDL_GL_DeleteContext(m_gl);
    }
    for (void* c : m_cursors) {
        if (c) SDL_FreeCursor(static_cast<SDL_Cursor*>(c));
    }
    if (m_window) SDL_DestroyWindow(m_window);
}

void Window::make_current() const { SDL_GL_MakeCurrent(m_window, m_gl); }

// The fields of the window being built or handling input use its measurer,
// clipboard and text input; the one App global follows whichever window that
// is, so a window opened after another closed (or beside it) has them too.
void Window::take_text_services() {
    App& app = m_application.app();
    TextServices* services = app.global<TextServices>();
    if (services && services->dispatcher == &m_dispatcher) return;
    // Its fields learn in the next frame that their focus counts again.
    m_dirty = true;
    TextServices own{&m_dispatcher, m_measurer.get(), m_clipboard.get(), m_input_host.get(), 0};
    // The other window's field gives up text input; a focused field here
    // claims it in the next frame.
    if (services && services->input_owner != 0 && services->input_host) services->input_host->stop_text_input();
    // In place: a caller may hold the global's address.
    if (services)
        *services = own;
    else
        app.set_global(own);
}

void Window::update_size() {
    int ww = 0, wh = 0;
    SDL_GetWindowSize(m_window, &ww, &wh);
    SDL_GL_GetDrawableSize(m_window, &m_pixel_w, &m_pixel_h);
    m_logical = {float(m_pixel_w) / m_scale, float(m_pixel_h) / m_scale};
}

bool Window::is_maximized() const { return (SDL_GetWindowFlags(m_window) & SDL_WINDOW_MAXIMIZED) != 0; }
bool Window::is_minimized() const { return (SDL_GetWindowFlags(m_window) & SDL_WINDOW_MINIMIZED) != 0; }
void Window::minimize() { SDL_MinimizeWindow(m_window); }
void Window::maximize() { SDL_MaximizeWindow(m_window); }
void Window::restore() { SDL_RestoreWindow(m_window); }

void Window::request_close() {
    if (m_close_pending) return;
    if (m_should_close && !m_should_close(*this)) return;
    m_close_pending = true;
}

void Window::activate() {
    SDL_ShowWindow(m_window);
    if (is_minimized()) SDL_RestoreWindow(m_window);
    SDL_RaiseWindow(m_window);
    m_dirty = true;
}

std::optional<std::chrono::steady_clock::time_point> Window::next_frame_due(bool animating) const {
    if (m_dirty || animating || m_runner.animations_running()) return next_frame_at();
    // A tooltip waiting for its delay needs the frame that shows it.
    if (auto t = m_runner.next_deadline()) {
        const std::chrono::steady_clock::time_point at(std::chrono::duration_cast<std::chrono::steady_clock::duration>(*t));
        return std::max(at, next_frame_at());
    }
    return std::nullopt;
}

HitArea Window::hit_area(Point logical) const {
    return window_hit_area(m_runner.root(), logical, m_logical, m_options.resizable && !is_maximized());
}

void Window::draw_frame() {
    take_text_services();
    make_current();
    update_size();
    ++m_frames;
    m_dirty = false;
    m_input_waiting = false;
    m_last_run = std::chrono::steady_clock::now();
    if (m_sub_buffer && (m_pixel_w != m_drawn_w || m_pixel_h != m_drawn_h)) {
        // The GL driver learns the window's new size only at a swap, and
        // copies to the screen never swap: one swap of the frame already on
        // screen first, and the frame is drawn whole at the new size.
        SDL_GL_SwapWindow(m_window);
        m_renderer->invalidate();
        m_drawn_w = m_pixel_w;
        m_drawn_h = m_pixel_h;
        m_server_size_seen = false;
    }
    const Instant now = std::chrono::duration_cast<Instant>(m_last_run.time_since_epoch());
    Element& root = m_runner.run(m_application.app(), m_render, m_frames, now, m_logical, m_scale, *m_measurer,
                                 &m_dispatcher);
    m_renderer->prepare();
    m_painter->begin(m_logical, m_scale);
    m_painter->paint_tree(root, &m_images, m_renderer.get());
    const bool changed = m_renderer->render(m_painter->list(), m_pixel_w, m_pixel_h, m_options.background, m_painter->opaque_fills());
    // A frame that looks like the one on screen is not shown again: it
    // costs no swap, and the interval keeps counting from the frame shown.
    if (changed || m_present_pending) {
        const auto rects = m_renderer->last_damage();
        const PixelRect whole{0, 0, m_pixel_w, m_pixel_h};
        // Drawn into the back buffer, which is never swapped and so keeps
        // every frame, only the redrawn rectangles go to the screen (the
        // whole after an expose). Each copy costs a flush and a round trip
        // to the X server, so a few larger ones cost less than many small.
        // While the server's size is not the size drawn (a resize under
        // way) the whole is swapped instead; the back buffer is undefined
        // after that, so the next frame is drawn whole.
        if (m_sub_buffer && !m_server_size_seen) m_server_size_seen = m_sub_buffer->server_size_is(m_pixel_w, m_pixel_h);
        if (m_sub_buffer && m_server_size_seen) {
            if (m_present_pending || rects.empty() || (rects.size() == 1 && rects[0] == whole)) {
                m_shown.assign(1, whole);
            } else {
                merge_rects(rects, kScreenCopies, kScreenCopySlack, m_shown);
                ++m_frames_in_parts;
            }
            // GL's rows run bottom up.
            for (const PixelRect& r : m_shown) m_sub_buffer->copy(r.x0, m_pixel_h - r.y1, r.x1 - r.x0, r.y1 - r.y0);
        } else {
            m_renderer->present(m_pixel_w, m_pixel_h);
            SDL_GL_SwapWindow(m_window);
            if (m_sub_buffer) m_renderer->invalidate();
        }
        m_last_frame = m_last_run;
        m_present_pending = false;
        ++m_frames_shown;
    }
    m_renderer->end_frame();
}

void Window::draw_now() { draw_frame(); }

std::span<const PixelRect> Window::last_redrawn() const { return m_renderer->last_damage(); }

mv_base::Result<RgbaImage> Window::screenshot() {
    if (!m_runner.root()) draw_frame();
    make_current();
    // The renderer's framebuffer holds the last frame as it was shown; the
    // window's own back buffer is undefined after a swap, so without one the
    // frame is drawn again.
    if (!m_renderer->keeps_frames()) m_renderer->render(m_painter->list(), m_pixel_w, m_pixel_h, m_options.background, m_painter->opaque_fills());
    return m_renderer->read_pixels(m_pixel_w, m_pixel_h);
}

void Window::handle(const SDL_Event& e) {
    take_text_services();
    // SDL gives window coordinates: physical px over the HiDPI ratio.
    auto logical = [&](int x, int y) {
        int ww = 0, wh = 0;
        SDL_GetWindowSize(m_window, &ww, &wh);
        const float f = (ww > 0 ? float(m_pixel_w) / float(ww) : 1.0f) / m_scale;
        return Point{float(x) * f, float(y) * f};
    };
    const Modifiers mods = modifiers_of(std::uint16_t(SDL_GetModState()));
    // What the user pressed or typed; pointer motion comes too often to
    // count, and mostly changes nothing.
    if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP || e.type == SDL_MOUSEWHEEL ||
        e.type == SDL_KEYDOWN || e.type == SDL_KEYUP || e.type == SDL_TEXTINPUT || e.type == SDL_TEXTEDITING)
        m_input_waiting = true;
    switch (e.type) {
        case SDL_WINDOWEVENT:
            switch (e.window.event) {
                case SDL_WINDOWEVENT_CLOSE: request_close(); break;
                case SDL_WINDOWEVENT_LEAVE:
                    m_pointer = {-1, -1};
                    m_dispatcher.dispatch(MouseMove{m_pointer, false, mods});
                    break;
                default:  // shown, exposed, resized, maximised, restored, focus
                    m_dirty = true;
                    m_present_pending = true;  // the window system may have lost what it showed
                    m_server_size_seen = false;
                    break;
            }
            return;
        case SDL_MOUSEMOTION:
            m_pointer = logical(e.motion.x, e.motion.y);
            m_dispatcher.dispatch(MouseMove{m_pointer, (e.motion.state & SDL_BUTTON_LMASK) != 0, mods});
            return;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            const auto button = button_of(e.button.button);
            if (!button) return;
            m_pointer = logical(e.button.x, e.button.y);
            if (e.type == SDL_MOUSEBUTTONDOWN) {
                if (*button == MouseButton::Left) m_pressed_control = window_control_at(m_runner.root(), m_pointer);
                m_dispatcher.dispatch(MouseDown{m_pointer, *button, e.button.clicks, mods});
                return;
            }
            m_dispatcher.dispatch(MouseUp{m_pointer, *button, e.button.clicks, mods});
            if (*button != MouseButton::Left) return;
            // A window button acts when pressed and released on it.
            const ControlHit pressed = std::exchange(m_pressed_control, {});
            const ControlHit released = window_control_at(m_runner.root(), m_pointer);
            if (pressed.control == WindowControl::None || pressed.key != released.key) return;
            switch (pressed.control) {
                case WindowControl::Minimize: minimize(); break;
                case WindowControl::Maximize: is_maximized() ? restore() : maximize(); break;
                case WindowControl::Close: request_close(); break;
                default: break;
            }
            m_dirty = true;
            return;
        }
        case SDL_MOUSEWHEEL: {
            // Notches become lines (`kWheelLinePx` each). SDL's y is positive
            // away from the user, which moves content down, as ours does; its x
            // is positive to the right, which moves content left: turned.
            const float dir = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
            m_pointer = logical(e.wheel.mouseX, e.wheel.mouseY);
            m_dispatcher.dispatch(ScrollWheel{m_pointer, -dir * e.wheel.preciseX, dir * e.wheel.preciseY, mods, true});
            return;
        }
        case SDL_KEYDOWN:
            m_dispatcher.dispatch(KeyDown{key_name(e.key.keysym.sym), modifiers_of(e.key.keysym.mod), e.key.repeat != 0});
            return;
        case SDL_KEYUP:
            m_dispatcher.dispatch(KeyUp{key_name(e.key.keysym.sym), modifiers_of(e.key.keysym.mod)});
            return;
        default:
            if (auto text = text_event_from_sdl(e)) m_dispatcher.dispatch(*text);
            return;
    }
}

}  // namespace mv_ui
