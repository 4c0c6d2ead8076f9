#pragma once

// The application: the UI thread's loop over SDL2. It runs a launch callback,
// keeps the views' `App` (and with it the global state slots), opens and
// closes windows, and runs until an explicit quit: closing the last window
// does not end it. Quit handlers run once, in the order registered, when quit
// is asked.
//
// The loop sleeps while nothing changes. It wakes for input, a repaint
// request, a running animation, a tooltip's delay ending, a timer of the UI
// executor falling due and tasks posted from other threads (the executor's
// waker pushes an SDL event; without windows it signals a condition
// variable). Between frames it runs the UI executor's tasks and timers, then
// the hooks given to `add_between_frames`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_ui/executor.hpp"
#include "mv_ui/view.hpp"
#include "mv_ui/window.hpp"

namespace mv_ui {

struct WindowHandle {
    std::uint32_t id = 0;
    friend bool operator==(const WindowHandle&, const WindowHandle&) = default;
};

class Application;

class LoopWaker;

// Posts closures to the UI thread from any thread; copies share the UI
// executor's queue. A post after the application has ended is dropped (false).
class Poster {
public:
    bool post(std::function<void(Application&)> fn) const;

private:
    friend class Application;
    Poster(UiPoster ui, Application* app) : m_ui(std::move(ui)), m_app(app) {}
    UiPoster m_ui;
    Application* m_app;  // used on the UI thread only, by a task the executor runs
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

    Poster poster() { return Poster(m_ui.poster(), this); }
    void post(std::function<void(Application&)> fn) { poster().post(std::move(fn)); }
    // The UI thread's executor: its tasks and timers run between frames, and
    // the loop sleeps no longer than its next timer. Shut down at quit.
    UiExecutor& ui_executor() { return m_ui; }
    // The pool for jobs that block or take long (two threads, started on
    // first use, UI thread only). At quit its token is cancelled and its
    // threads joined; posts from its jobs then do nothing.
    BackgroundExecutor& background();
    void add_between_frames(std::function<void()> hook) { m_between_frames.push_back(std::move(hook)); }
    // Asked every turn: while it answers true, every window draws a frame per
    // frame interval (each window's own running animations count already).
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
    void close_pending();
    void finish();
    Window* window_by_sdl_id(std::uint32_t id);

    App m_app;
    std::shared_ptr<LoopWaker> m_waker;
    UiExecutor m_ui;
    std::unique_ptr<BackgroundExecutor> m_background;
    std::vector<std::function<void()>> m_quit_handlers;
    std::vector<std::function<void()>> m_between_frames;
    std::function<bool()> m_frames_wanted;
    std::vector<std::unique_ptr<Window>> m_windows;
    bool m_started = false;
    bool m_video = false;
    bool m_quit = false;
    bool m_finished = false;
};

}  // namespace mv_ui
