#pragma once

// The application: the UI thread's loop over SDL2. It runs a launch callback,
// keeps the views' `App` (and with it the global state slots), opens and
// closes windows, and runs until an explicit quit: closing the last window
// does not end it. Quit handlers run once, in the order registered, when quit
// is asked.
//
// The loop sleeps while nothing changes. It wakes for input, a repaint
// request, the "frames wanted" query (animations) and closures posted from
// other threads (`Poster`, which wakes SDL's wait with SDL_PushEvent).
// Between frames it runs the hooks given to `add_between_frames`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_ui/view.hpp"
#include "mv_ui/window.hpp"

namespace mv_ui {

struct WindowHandle {
    std::uint32_t id = 0;
    friend bool operator==(const WindowHandle&, const WindowHandle&) = default;
};

class Application;

// Posts closures to the UI thread from any thread; copies share one queue.
// A post after the application has ended is dropped (false).
class Poster {
public:
    bool post(std::function<void(Application&)> fn) const;

private:
    friend class Application;
    struct Mailbox {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void(Application&)>> queue;
        bool open = true;
        std::uint32_t sdl_event = 0;  // 0 until SDL's events run
    };
    explicit Poster(std::shared_ptr<Mailbox> box) : m_box(std::move(box)) {}
    std::shared_ptr<Mailbox> m_box;
};

class Application {
public:
    Application();
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Starts, runs `launch` on this thread, then loops until quit. Fails only
    // when SDL's event system cannot start.
    mv_base::Result<void> run(const std::function<void(Application&)>& launch);

    // The same in pieces, for tests and for callers with a loop of their own:
    // `start`, then `step` until it gives false.
    mv_base::Result<void> start();
    // One turn of the loop: waits at most `max_wait` for something to do,
    // handles events and posts, runs the between-frames hooks and draws the
    // frames that are due. False once the application has quit.
    bool step(std::chrono::nanoseconds max_wait);

    App& app() { return m_app; }

    void on_quit(std::function<void()> handler) { m_quit_handlers.push_back(std::move(handler)); }
    // Runs the quit handlers (once, in order) and ends the loop; windows are
    // closed when it ends.
    void quit();
    bool quitting() const { return m_quit; }

    Poster poster() const { return Poster(m_mailbox); }
    void post(std::function<void(Application&)> fn) const { poster().post(std::move(fn)); }
    void add_between_frames(std::function<void()> hook) { m_between_frames.push_back(std::move(hook)); }
    // Asked every turn: while it answers true, every window draws a frame per
    // frame interval.
    void set_frames_wanted(std::function<bool()> query) { m_frames_wanted = std::move(query); }

    // Errors carry SDL's reason ("opening the window: ...").
    mv_base::Result<WindowHandle> open_window(WindowOptions options, Window::RenderFn render);
    Window* window(WindowHandle handle);
    // Shows, restores and raises the window; "window not found" when it has
    // been closed.
    mv_base::Result<void> activate(WindowHandle handle);
    // Closes (destroys) the window without asking; the application runs on.
    void close_window(WindowHandle handle);
    std::size_t window_count() const { return m_windows.size(); }

private:
    friend class Window;
    void run_posts();
    void close_pending();
    void finish();
    Window* window_by_sdl_id(std::uint32_t id);

    App m_app;
    std::shared_ptr<Poster::Mailbox> m_mailbox;
    std::vector<std::function<void()>> m_quit_handlers;
    std::vector<std::function<void()>> m_between_frames;
    std::function<bool()> m_frames_wanted;
    std::vector<std::unique_ptr<Window>> m_windows;
    std::vector<std::function<void(Application&)>> m_running_posts;
    bool m_started = false;
    bool m_video = false;
    bool m_quit = false;
    bool m_finished = false;
};

}  // namespace mv_ui
