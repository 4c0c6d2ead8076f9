#pragma once

// The refresh task's own thread. Every 8 ms it looks for news without the
// UI thread: tracking data or a camera frame that the page shows, a stop, a
// slow repaint falling due, the configuration file's next look. Only a tick
// that repaints, looks at the file or quits wakes the UI thread; an open
// window that shows nothing new costs the UI thread a few wakes a second
// instead of 125.
//
// A snapshot with the same content as the last one shown is no news
// (`mv_core::same_content`): fusion publishes only changed content, but it
// may change and change back between two looks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "mv_base/cancel.hpp"
#include "mv_base/thread.hpp"
#include "mv_base/watch.hpp"
#include "mv_core/image.hpp"
#include "mv_core/tracking.hpp"
#include "mv_ui/executor.hpp"
#include "mv_ui/state.hpp"

namespace mv_gui {

// What the window last showed, written by the UI thread and read by the
// refresh thread. Times are on the refresh clock, in nanoseconds.
struct RefreshShown {
    std::atomic<bool> shows_live{false};
    std::atomic<bool> show_camera{false};
    std::atomic<bool> window_active{true};
    std::atomic<int64_t> last_repaint{0};
    std::atomic<bool> repaint_waiting{false};  // asked by a tick, not drawn yet
    std::atomic<int64_t> last_tick{0};  // the last tick on the UI thread, which looked at the file
};

// What one look decided: wake the UI thread for a tick, and whether that
// tick brings news the page shows.
struct RefreshWake {
    bool wake = false;
    bool news = false;
};

// The looking part, apart from its thread so that tests drive it with their
// own times. `look` runs on one thread at a time; `shown` on any.
class RefreshWatch {
public:
    RefreshWatch(mv_base::Watch<mv_core::TrackingSnapshot> snapshots, mv_core::GrayFrameWatch camera,
                 mv_base::CancelToken stop);

    // One look at `now`. News found while it cannot repaint (the page shows
    // no live values, or an inactive window repainted less than 33 ms ago)
    // waits for a later look; a wake that repaints hands it over.
    RefreshWake look(mv_ui::Instant now);

    RefreshShown shown;

private:
    mv_base::Watch<mv_core::TrackingSnapshot> m_snapshots;
    mv_core::GrayFrameWatch m_camera;
    mv_base::CancelToken m_stop;
    uint64_t m_snapshot_seen = 0;
    uint64_t m_camera_seen = 0;
    // The last snapshot that counted as news, and the buffer the next one
    // is read into; swapped, so a look allocates nothing in the steady state.
    mv_core::TrackingSnapshot m_last;
    mv_core::TrackingSnapshot m_next;
    bool m_news = false;
};

// The thread around a `RefreshWatch`. A look that says wake posts `tick(news,
// now)` to the UI thread, one at a time; the tick answers whether the task
// goes on. The thread ends after a tick said no, when the UI executor takes
// no more tasks, or when this is dropped (which joins it; the thread never
// waits for the UI thread).
class RefreshThread {
public:
    using Tick = std::function<bool(bool news, mv_ui::Instant now)>;

    // Without a thread (none could start) the looks run on `fallback`, a UI
    // executor timer, so the window still refreshes.
    RefreshThread(std::unique_ptr<RefreshWatch> watch, mv_ui::Clock clock, mv_ui::UiPoster ui, Tick tick,
                  mv_ui::UiExecutor* fallback);
    ~RefreshThread();
    RefreshThread(const RefreshThread&) = delete;
    RefreshThread& operator=(const RefreshThread&) = delete;

    RefreshShown& shown() { return m_state->watch->shown; }
    // False once the task has ended.
    bool running() const { return !m_state->ended.load(); }
    // Ticks posted to the UI thread so far.
    uint64_t ticks_posted() const { return m_state->posted.load(); }

private:
    struct State {
        std::unique_ptr<RefreshWatch> watch;
        mv_ui::Clock clock;
        mv_ui::UiPoster ui;
        Tick tick;
        std::atomic<bool> in_flight{false};
        std::atomic<bool> ended{false};
        std::atomic<uint64_t> posted{0};
    };
    // One look, posting a tick when it says wake; false when the task is over.
    static bool step(const std::shared_ptr<State>& state);
    void run(const mv_base::CancelToken& stop);

    std::shared_ptr<State> m_state;
    mv_ui::Timer m_fallback;
    mv_base::Thread m_thread;
};

}  // namespace mv_gui
