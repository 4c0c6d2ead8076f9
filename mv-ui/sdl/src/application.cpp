#include "mv_ui/application.hpp"

#include <SDL.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "mv_base/log.hpp"
#include "mv_base/log_text.hpp"
#include "mv_platform/dynamic_library.hpp"

namespace mv_ui {

using mv_base::Error;
using Steady = std::chrono::steady_clock;

namespace {

// libwayland-client prints its complaints ("error: XDG_RUNTIME_DIR is invalid
// or not set in the environment.") straight to standard error, unprefixed,
// while SDL looks for a Wayland display. Its log handler is set here, on the
// library SDL loads by the same name, so that they become debug records and
// the terminal shows only our own error.
void route_wayland_log() {
    static const bool routed = [] {
        auto library = mv_platform::DynamicLibrary::open("libwayland-client.so.0");
        if (!library) return false;
        using Handler = void (*)(const char*, va_list);
        using SetHandler = void (*)(Handler);
        auto set = reinterpret_cast<SetHandler>(library->symbol("wl_log_set_handler_client"));
        if (!set) return false;
        set([](const char* format, va_list args) {
            char text[512];
            std::vsnprintf(text, sizeof text, format, args);
            std::string_view line = text;
            while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
            mv_base::log::debug("mv_ui::wayland", "{}", mv_base::log_text(line));
        });
        // Kept loaded for the rest of the run, so the handler stays in place.
        static mv_platform::DynamicLibrary kept = std::move(library).value();
        return true;
    }();
    (void)routed;
}

}  // namespace

// The executor's waker for the SDL loop. `woken` says tasks may be queued
// since the loop last ran them; only its change from false to true pushes an
// SDL event, so a busy poster cannot fill SDL's queue.
class LoopWaker final : public Waker {
public:
    void wake() override {
        {
            std::lock_guard lock(m_mutex);
            if (m_woken) return;
            m_woken = true;
            if (m_sdl_event != 0) {
                // Wakes SDL_WaitEvent on the UI thread (SDL_PushEvent is
                // thread-safe); under the lock, so SDL's events cannot stop meanwhile.
                SDL_Event e{};
                e.type = m_sdl_event;
                SDL_PushEvent(&e);
            }
        }
        m_cv.notify_one();
    }
    bool pending() {
        std::lock_guard lock(m_mutex);
        return m_woken;
    }
    // Before the queued tasks run: a later post wakes the loop again.
    void clear() {
        std::lock_guard lock(m_mutex);
        m_woken = false;
    }
    // Without windows SDL would poll its queue every millisecond: wait here.
    void wait_until(Steady::time_point deadline) {
        std::unique_lock lock(m_mutex);
        m_cv.wait_until(lock, deadline, [&] { return m_woken; });
    }
    void set_sdl_event(std::uint32_t type) {
        std::lock_guard lock(m_mutex);
        m_sdl_event = type;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_woken = false;
    std::uint32_t m_sdl_event = 0;  // 0 while SDL's events do not run
};

bool Poster::post(std::function<void(Application&)> fn) const {
    if (!fn) return false;
    return m_ui.post([app = m_app, fn = std::move(fn)] { fn(*app); });
}

Application::Application() : m_waker(std::make_shared<LoopWaker>()), m_ui(m_waker) {}

Application::~Application() { finish(); }

BackgroundExecutor& Application::background() {
    if (!m_background) {
        m_background = std::make_unique<BackgroundExecutor>(2, "mirava-ui-pool");
        if (m_finished) m_background->shutdown();  // after quit it takes no job
    }
    return *m_background;
}

mv_base::Result<void> Application::start() {
    if (m_started) return {};
    // The kit handles neither Ctrl+C (the program does) nor the last window
    // closing (only an explicit quit ends the application).
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    SDL_SetHint(SDL_HINT_APP_NAME, "mirava");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) return Error::format("starting SDL's events: {}", SDL_GetError());
    const Uint32 wake = SDL_RegisterEvents(1);
    if (wake == Uint32(-1)) return Error::message("starting SDL's events: no user event type left");
    m_waker->set_sdl_event(wake);
    m_started = true;
    return {};
}

mv_base::Result<void> Application::run(const std::function<void(Application&)>& launch) {
    MV_TRY(start());
    if (launch) launch(*this);
    while (step(std::chrono::hours(24))) {
    }
    return {};
}

void Application::quit() {
    if (m_quit) return;
    m_quit = true;
    // Handlers may register more or ask to quit again; each runs once.
    auto handlers = std::move(m_quit_handlers);
    m_quit_handlers.clear();
    for (auto& h : handlers) {
        if (h) h();
    }
    poster().post([](Application&) {});  // wakes the loop
}

mv_base::Result<WindowHandle> Application::open_window(WindowOptions options, Window::RenderFn render) {
    MV_TRY(start());
    if (!m_video) {
        // SDL 2.26 takes the X11 window class from this variable, read when
        // video starts (else the program's file name); a user's own wins.
        if (!options.app_id.empty()) ::setenv("SDL_VIDEO_X11_WMCLASS", options.app_id.c_str(), 0);
        // Without a display SDL would fall back to its offscreen driver, a
        // window nobody sees; only a user's own choice may pick another.
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
        route_wayland_log();
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            return Error::format("opening the window: no display: {}", SDL_GetError());
        }
        m_video = true;
    }
    auto w = Window::create(*this, std::move(options), std::move(render));
    if (!w) return std::move(w).error();
    const WindowHandle handle{(*w)->id()};
    m_windows.push_back(std::move(*w));
    return handle;
}

Window* Application::window(WindowHandle handle) { return window_by_sdl_id(handle.id); }

Window* Application::window_by_sdl_id(std::uint32_t id) {
    for (auto& w : m_windows) {
        if (w->id() == id && !w->m_close_pending) return w.get();
    }
    return nullptr;
}

mv_base::Result<void> Application::activate(WindowHandle handle) {
    Window* w = window(handle);
    if (!w) return Error::message("window not found");
    w->activate();
    return {};
}

void Application::close_window(WindowHandle handle) {
    if (Window* w = window(handle)) w->m_close_pending = true;
}

void Application::close_pending() {
    std::erase_if(m_windows, [](const std::unique_ptr<Window>& w) { return w->m_close_pending; });
}

namespace {
Steady::time_point at(Instant t) { return Steady::time_point(std::chrono::duration_cast<Steady::duration>(t)); }
}  // namespace

bool Application::step(std::chrono::nanoseconds max_wait) {
    if (m_finished) return false;
    if (!m_started && !start()) return false;  // SDL's events cannot run
    if (m_quit) {
        finish();
        return false;
    }
    const bool animating = m_frames_wanted && m_frames_wanted();
    const bool repaint = m_app.take_repaint();
    auto now = Steady::now();
    auto deadline = now + max_wait;
    for (auto& w : m_windows) {
        if (repaint) w->m_dirty = true;
        if (auto due = w->next_frame_due(animating)) deadline = std::min(deadline, *due);
    }
    if (auto timer = m_ui.next_deadline()) deadline = std::min(deadline, at(*timer));
    if (m_waker->pending()) deadline = now;

    // Sleep until input, a post, a timer, or the next frame that is due.
    SDL_Event e;
    bool have_event = false;
    if (deadline > now) {
        const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        if (!m_windows.empty()) {
            have_event = SDL_WaitEventTimeout(&e, int(std::min<long long>(wait_ms, 1 << 30))) != 0;
        } else {
            m_waker->wait_until(deadline);
        }
    }
    if (!have_event) have_event = SDL_PollEvent(&e) != 0;
    while (have_event) {
        if (e.type == SDL_WINDOWEVENT || e.type == SDL_MOUSEMOTION || e.type == SDL_MOUSEBUTTONDOWN ||
            e.type == SDL_MOUSEBUTTONUP || e.type == SDL_MOUSEWHEEL || e.type == SDL_KEYDOWN || e.type == SDL_KEYUP ||
            e.type == SDL_TEXTINPUT || e.type == SDL_TEXTEDITING) {
            // Every one of these names its window.
            const std::uint32_t id = e.type == SDL_WINDOWEVENT ? e.window.windowID
                                     : e.type == SDL_MOUSEMOTION ? e.motion.windowID
                                     : (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) ? e.button.windowID
                                     : e.type == SDL_MOUSEWHEEL ? e.wheel.windowID
                                     : (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) ? e.key.windowID
                                     : e.type == SDL_TEXTINPUT ? e.text.windowID
                                                               : e.edit.windowID;
            Window* w = window_by_sdl_id(id);
            if (!w && m_windows.size() == 1 && id == 0) w = m_windows.front().get();
            if (w) w->handle(e);
        }
        // SDL_QUIT (the last window closed, or a signal) is not ours to act on;
        // the waker's event has done its work by waking the wait.
        have_event = SDL_PollEvent(&e) != 0;
    }
    m_waker->clear();
    m_ui.run_pending();
    for (auto& hook : m_between_frames) hook();
    close_pending();
    if (m_quit) {
        finish();
        return false;
    }

    const bool animating_now = m_frames_wanted && m_frames_wanted();
    const bool repaint_now = m_app.take_repaint();
    now = Steady::now();
    for (auto& w : m_windows) {
        if (repaint_now) w->m_dirty = true;
        if (auto due = w->next_frame_due(animating_now); due && now >= *due) w->draw_frame();
    }
    return true;
}

void Application::finish() {
    if (m_finished) return;
    m_finished = true;
    // Timers cancelled and later posts refused first, so a pool job that
    // ends now posts into nothing; then the pool's threads are joined.
    m_ui.shutdown();
    m_waker->set_sdl_event(0);
    if (m_background) m_background->shutdown();
    m_windows.clear();
    if (m_video) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    if (m_started) SDL_QuitSubSystem(SDL_INIT_EVENTS);
    m_video = false;
    m_started = false;
}

}  // namespace mv_ui
