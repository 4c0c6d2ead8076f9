#include "mv_gui/refresh_watch.hpp"

#include <utility>

#include "mv_gui/root_view.hpp"
#include "mv_core/fusion.hpp"
#include "mv_base/log.hpp"

namespace mv_gui {

namespace {

constexpr std::string_view kLogTarget = "mirava::gui";
// The file is looked at once a second by the controller's own clock; one
// period more here, so the tick never comes a hair too early and misses it.
constexpr auto kFileLook = std::chrono::seconds(1) + kRefreshPeriod;

int64_t ns(mv_ui::Instant t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t).count(); }

// Time since `then`; none when the clock went back.
std::chrono::nanoseconds since(mv_ui::Instant now, int64_t then) {
    const int64_t gap = ns(now) - then;
    return std::chrono::nanoseconds(gap > 0 ? gap : 0);
}

}  // namespace

RefreshWatch::RefreshWatch(mv_base::Watch<mv_core::TrackingSnapshot> snapshots, mv_core::GrayFrameWatch camera,
                           mv_base::CancelToken stop)
    : m_snapshots(std::move(snapshots)), m_camera(std::move(camera)), m_stop(std::move(stop)) {
    // What the window shows at first counts as seen: the render takes it in.
    m_snapshot_seen = m_snapshots.current_into(m_last);
    m_camera_seen = m_camera.version();
}

RefreshWake RefreshWatch::look(mv_ui::Instant now) {
    if (const uint64_t version = m_snapshots.version(); version != m_snapshot_seen) {
        m_snapshot_seen = m_snapshots.current_into(m_next);
        if (!mv_core::same_content(m_next, m_last)) {
            std::swap(m_last, m_next);
            m_news = true;
        }
    }
    if (shown.show_camera.load()) {
        if (const uint64_t version = m_camera.version(); version != m_camera_seen) {
            m_camera_seen = version;
            m_news = true;
        }
    }
    const bool news = m_news && shown.shows_live.load();
    const auto quiet = since(now, shown.last_repaint.load());
    const bool slow_due = quiet >= kSlowRepaint;
    // A repaint asked for and not drawn yet takes in the newest snapshot when
    // it is drawn: waking the UI thread to ask again would change nothing.
    const bool waiting = shown.repaint_waiting.load();
    if (waiting) m_news = false;
    const bool repaint_due = !waiting && (shown.window_active.load()
                                              ? (news || slow_due)
                                              : ((news && quiet >= kInactiveChangeRepaint) || slow_due));
    const bool file_due = since(now, shown.last_tick.load()) >= kFileLook;
    const bool wake = repaint_due || file_due || m_stop.is_cancelled();
    // The repaint takes the news in; a tick only for the file leaves it
    // waiting, or an inactive window would drop it until the slow repaint.
    if (repaint_due) m_news = false;
    return {wake, repaint_due && news};
}

bool RefreshThread::step(const std::shared_ptr<State>& state) {
    if (state->ended.load()) return false;
    if (state->in_flight.load()) return true;  // one tick at a time; news waits for the next look
    const mv_ui::Instant now = state->clock();
    const RefreshWake wake = state->watch->look(now);
    if (!wake.wake) return true;
    state->in_flight = true;
    state->posted.fetch_add(1);
    const bool taken = state->ui.post([state, news = wake.news, now] {
        if (state->ended.load()) return;  // a newer task, or none, owns the view now
        const bool go_on = state->tick(news, now);
        state->in_flight = false;
        if (!go_on) state->ended = true;
    });
    if (!taken) state->ended = true;  // the application is quitting
    return taken;
}

RefreshThread::RefreshThread(std::unique_ptr<RefreshWatch> watch, mv_ui::Clock clock, mv_ui::UiPoster ui, Tick tick,
                             mv_ui::UiExecutor* fallback)
    : m_state(std::make_shared<State>()) {
    m_state->watch = std::move(watch);
    m_state->clock = clock ? std::move(clock) : mv_ui::Clock(mv_ui::steady_now);
    m_state->ui = std::move(ui);
    m_state->tick = std::move(tick);
    // The window opened just now: the first file look and slow repaint count from here.
    const int64_t start = ns(m_state->clock());
    m_state->watch->shown.last_repaint = start;
    m_state->watch->shown.last_tick = start;
    auto started = mv_base::spawn_thread("ui-refresh", [this](const mv_base::CancelToken& stop) { run(stop); });
    if (started) {
        m_thread = std::move(started).value();
    } else {
        mv_base::log::warn(kLogTarget, "ui: the refresh thread could not start ({}); refreshing on the UI thread",
                           started.error());
        if (fallback) {
            m_fallback = fallback->every(kRefreshPeriod, [state = m_state, this] {
                if (!step(state)) m_fallback.cancel();
            });
        }
    }
}

RefreshThread::~RefreshThread() {
    m_state->ended = true;
    m_fallback.cancel();
    m_thread.stop_and_join();
}

void RefreshThread::run(const mv_base::CancelToken& stop) {
    auto next = std::chrono::steady_clock::now();
    while (!stop.is_cancelled()) {
        next += kRefreshPeriod;
        const auto now = std::chrono::steady_clock::now();
        if (next <= now) next = now + kRefreshPeriod;  // late looks are not made up
        if (stop.wait_for(next - now)) return;
        if (!step(m_state)) return;
    }
}

}  // namespace mv_gui
