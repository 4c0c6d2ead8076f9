#pragma once

// Executors: where timers, background jobs and their results run.
//
// `UiExecutor` runs tasks on the UI thread between frames: tasks posted from
// any thread (each post wakes the loop through its `Waker`) and one-shot or
// repeating timers on the executor's clock. `BackgroundExecutor` is a pool
// of threads for jobs that block or take long. A job's result goes
// back to a view through a weak handle (`spawn_for_view`): when the view is
// gone by then, the result is dropped and nothing runs.
//
// Quit: `UiExecutor::shutdown` cancels every timer and drops queued tasks,
// and every later post does nothing (posters hold only the shared queue);
// `BackgroundExecutor::shutdown` cancels the jobs' token, drops jobs not yet
// started, lets running ones finish and joins every thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mv_base/cancel.hpp"
#include "mv_base/channel.hpp"
#include "mv_base/thread.hpp"
#include "mv_ui/state.hpp"
#include "mv_ui/view.hpp"

namespace mv_ui {

// Wakes the UI loop from any thread. The SDL loop pushes an event; the
// headless one uses `CondvarWaker`.
class Waker {
public:
    virtual ~Waker() = default;
    virtual void wake() = 0;
};

class CondvarWaker final : public Waker {
public:
    void wake() override;
    // Sleeps until woken (true), or until `timeout` passes or `cancel`
    // fires (false). A wake that came before the call counts.
    bool wait(std::chrono::nanoseconds timeout, const mv_base::CancelToken* cancel = nullptr);

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_woken = false;
};

using Clock = std::function<Instant()>;
// The monotonic clock as an Instant.
Instant steady_now();

namespace detail {
struct UiQueue {
    std::mutex lock;
    std::deque<std::function<void()>> tasks;
    std::shared_ptr<Waker> waker;
    bool closed = false;
};
struct TimerFlag {
    std::atomic<bool> cancelled{false};
};
}  // namespace detail

// Posts to the UI thread; cheap to copy, safe to keep after the executor is
// gone (posts then do nothing).
class UiPoster {
public:
    UiPoster() = default;
    // Queues `task` for the UI thread and wakes the loop; false (and the task
    // dropped, here) once the executor has shut down.
    bool post(std::function<void()> task) const;

private:
    friend class UiExecutor;
    explicit UiPoster(std::shared_ptr<detail::UiQueue> q) : m_queue(std::move(q)) {}
    std::shared_ptr<detail::UiQueue> m_queue;
};

// A timer's handle: dropping it cancels the timer unless it was detached.
class Timer {
public:
    Timer() = default;
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& o) noexcept {
        if (this != &o) {
            cancel();
            m_flag = std::move(o.m_flag);
        }
        return *this;
    }
    ~Timer() { cancel(); }
    void cancel() {
        if (m_flag) m_flag->cancelled = true;
        m_flag.reset();
    }
    // Lets the timer run on without this handle (until shutdown).
    void detach() { m_flag.reset(); }
    bool active() const { return m_flag && !m_flag->cancelled; }

private:
    friend class UiExecutor;
    explicit Timer(std::shared_ptr<detail::TimerFlag> f) : m_flag(std::move(f)) {}
    std::shared_ptr<detail::TimerFlag> m_flag;
};

class UiExecutor {
public:
    explicit UiExecutor(std::shared_ptr<Waker> waker, Clock clock = steady_now);
    ~UiExecutor();
    UiExecutor(const UiExecutor&) = delete;
    UiExecutor& operator=(const UiExecutor&) = delete;

    UiPoster poster() const { return UiPoster(m_queue); }
    bool post(std::function<void()> task) const { return poster().post(std::move(task)); }

    // UI thread. `fn` runs once `delay` from now (a one-shot) or every
    // `period` (repeating; late ticks are not made up, the next comes a
    // period after the one due).
    [[nodiscard]] Timer after(std::chrono::nanoseconds delay, std::function<void()> fn);
    [[nodiscard]] Timer every(std::chrono::nanoseconds period, std::function<void()> fn);

    // UI thread, between frames: runs the posted tasks (those queued when
    // it started) and the timers due by now; returns how many ran.
    std::size_t run_pending();
    // The earliest timer deadline, for the loop's sleep.
    std::optional<Instant> next_deadline() const;
    std::size_t timer_count() const { return m_timers.size(); }
    Instant now() const { return m_clock(); }

    void shutdown();
    bool is_shut_down() const;

private:
    struct Entry {
        Instant due;
        std::chrono::nanoseconds period;  // 0: one-shot
        std::shared_ptr<detail::TimerFlag> flag;
        std::shared_ptr<std::function<void()>> fn;
    };
    Timer add(std::chrono::nanoseconds delay, std::chrono::nanoseconds period, std::function<void()> fn);

    std::shared_ptr<detail::UiQueue> m_queue;
    Clock m_clock;
    std::vector<Entry> m_timers;
    std::deque<std::function<void()>> m_running;  // the batch being run, reused
    bool m_shut = false;
};

class BackgroundExecutor {
public:
    using Job = std::function<void(const mv_base::CancelToken&)>;

    explicit BackgroundExecutor(std::size_t threads = 2, const std::string& name = "ui-pool");
    ~BackgroundExecutor();
    BackgroundExecutor(const BackgroundExecutor&) = delete;
    BackgroundExecutor& operator=(const BackgroundExecutor&) = delete;

    // Queues `job`; false once shut down. The token is cancelled at shutdown:
    // a long job should watch it.
    bool spawn(Job job);
    void shutdown();
    std::size_t thread_count() const { return m_threads.size(); }

private:
    void work();

    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<Job> m_jobs;
    bool m_closed = false;
    mv_base::CancelToken m_cancel;
    std::vector<mv_base::Thread> m_threads;
};

// Runs `job(token)` on the pool and hands its result to
// `then(view, result, cx)` on the UI thread, inside an update of the view
// behind `weak`; when the view is gone by then, or the UI executor has shut
// down, the result is dropped and `then` never runs. False when the pool
// took no job.
template <class T, class Job, class Then>
bool spawn_for_view(BackgroundExecutor& pool, UiPoster ui, App& app, WeakView<T> weak, Job job, Then then) {
    return pool.spawn([ui = std::move(ui), app = &app, weak = std::move(weak), job = std::move(job),
                       then = std::move(then)](const mv_base::CancelToken& cancel) mutable {
        if (!weak.alive()) return;  // nothing would see the result
        auto result = std::make_shared<decltype(job(cancel))>(job(cancel));
        ui.post([app, weak, result, then]() mutable {
            app->update(weak, [&](T& view, Context<T>& cx) { then(view, std::move(*result), cx); });
        });
    });
}

// Values from `rx` delivered to `handler(value)` on the UI thread, in order,
// until every sender is gone or the pool shuts down: a UI task that waits on
// a channel. It holds one pool thread meanwhile.
template <class V, class Handler>
bool receive_on_ui(BackgroundExecutor& pool, UiPoster ui, mv_base::Receiver<V> rx, Handler handler) {
    auto shared_rx = std::make_shared<mv_base::Receiver<V>>(std::move(rx));
    auto shared_handler = std::make_shared<Handler>(std::move(handler));
    return pool.spawn([ui = std::move(ui), shared_rx, shared_handler](const mv_base::CancelToken& cancel) mutable {
        while (!cancel.is_cancelled()) {
            auto got = shared_rx->recv_timeout(std::chrono::milliseconds(50));
            if (got.disconnected()) return;
            if (!got.has_value()) continue;
            auto value = std::make_shared<V>(std::move(*got.value));
            if (!ui.post([shared_handler, value] { (*shared_handler)(std::move(*value)); })) return;
        }
        // The handler may hold UI-thread state: its last owner should be a UI task.
        ui.post([h = std::move(shared_handler)] {});
    });
}

}  // namespace mv_ui
