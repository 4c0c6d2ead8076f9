#include "mv_ui/application.hpp"

#include <SDL.h>

#include <algorithm>
#include <cstdlib>

#include "mv_base/log.hpp"

namespace mv_ui {

using mv_base::Error;
using Clock = std::chrono::steady_clock;

bool Poster::post(std::function<void(Application&)> fn) const {
    {
        std::lock_guard lock(m_box->mutex);
        if (!m_box->open) return false;
        m_box->queue.push_back(std::move(fn));
        if (m_box->sdl_event != 0) {
            // Wakes SDL_WaitEvent on the UI thread (SDL_PushEvent is
            // thread-safe); under the lock, so SDL cannot be shut down meanwhile.
            SDL_Event e{};
            e.type = m_box->sdl_event;
            SDL_PushEvent(&e);
        }
    }
    m_box->wake.notify_one();
    return true;
}

Application::Application() : m_mailbox(std::make_shared<Poster::Mailbox>()) {}

Application::~Application() { finish(); }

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
    {
        std::lock_guard lock(m_mailbox->mutex);
        m_mailbox->sdl_event = wake;
    }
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

void Application::run_posts() {
    {
        std::lock_guard lock(m_mailbox->mutex);
        m_running_posts.assign(std::make_move_iterator(m_mailbox->queue.begin()),
                               std::make_move_iterator(m_mailbox->queue.end()));
        m_mailbox->queue.clear();
    }
    for (auto& fn : m_running_posts) {
        if (fn) fn(*this);
    }
    m_running_posts.clear();
}

bool Application::step(std::chrono::nanoseconds max_wait) {
    if (m_finished) return false;
    if (!m_started && !start()) return false;  // SDL's events cannot run
    if (m_quit) {
        finish();
        return false;
    }
    const bool animating = m_frames_wanted && m_frames_wanted();
    const bool repaint = m_app.take_repaint();
    auto now = Clock::now();
    auto deadline = now + max_wait;
    for (auto& w : m_windows) {
        if (repaint) w->m_dirty = true;
        if (w->wants_frame(animating)) deadline = std::min(deadline, w->next_frame_at());
    }
    {
        std::lock_guard lock(m_mailbox->mutex);
        if (!m_mailbox->queue.empty()) deadline = now;
    }

    // Sleep until input, a post, or the next frame that is due.
    SDL_Event e;
    bool have_event = false;
    if (deadline > now) {
        const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        if (!m_windows.empty()) {
            have_event = SDL_WaitEventTimeout(&e, int(std::min<long long>(wait_ms, 1 << 30))) != 0;
        } else {
            // No window: SDL would poll its queue every millisecond; wait on ours.
            std::unique_lock lock(m_mailbox->mutex);
            m_mailbox->wake.wait_until(lock, deadline, [&] { return !m_mailbox->queue.empty(); });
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
        // SDL_QUIT (the last window closed, or a signal) is not ours to act on.
        have_event = SDL_PollEvent(&e) != 0;
    }
    run_posts();
    for (auto& hook : m_between_frames) hook();
    close_pending();
    if (m_quit) {
        finish();
        return false;
    }

    const bool animating_now = m_frames_wanted && m_frames_wanted();
    const bool repaint_now = m_app.take_repaint();
    now = Clock::now();
    for (auto& w : m_windows) {
        if (repaint_now) w->m_dirty = true;
        if (w->wants_frame(animating_now) && now >= w->next_frame_at()) w->draw_frame();
    }
    return true;
}

void Application::finish() {
    if (m_finished) return;
    m_finished = true;
    {
        std::lock_guard lock(m_mailbox->mutex);
        m_mailbox->open = false;
        m_mailbox->queue.clear();
        m_mailbox->sdl_event = 0;
    }
    m_windows.clear();
    if (m_video) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    if (m_started) SDL_QuitSubSystem(SDL_INIT_EVENTS);
    m_video = false;
    m_started = false;
}

}  // namespace mv_ui
