/*
 * Runs work on two sides: tasks and timers on the thread that calls run_pending, and jobs on a
 * pool of background threads. Other threads reach the first side through a UiPoster, which queues
 * a task under the queue's lock and then wakes the loop. Timers have no lock, so adding and
 * running them belongs to the one thread. Both executors refuse new work once shut down and drop
 * what has not started.
 */
#include "mv_ui/executor.hpp"

#include <algorithm>

#include "mv_base/log.hpp"

namespace mv_ui {

namespace {
constexpr std::string_view kLogTarget = "mv_ui::executor";
}

// The flag outlives the notification, so a wake that comes before wait is not lost. Several wakes
// before one wait count as one.
void CondvarWaker::wake() {
    {
        std::lock_guard lock(m_lock);
        m_woken = true;
    }
    m_cv.notify_all();
}

// True means woken, and uses up the flag; false means the time ran out or the token was cancelled.
// A pending wake wins over both, as it is tested first. A timeout of 50 ms sleeps in slices of
// about 20, 20 and 10 ms.
bool CondvarWaker::wait(std::chrono::nanoseconds timeout, const mv_base::CancelToken* cancel) {
    // Sliced so a cancel is seen without the token knowing this waker.
    const auto deadline = mv_base::deadline_after(timeout);
    std::unique_lock lock(m_lock);
    for (;;) {
        if (m_woken) {
            m_woken = false;
            return true;
        }
        if (cancel && cancel->is_cancelled()) return false;
        auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        if (deadline) {
            if (std::chrono::steady_clock::now() >= *deadline) return false;
            slice = std::min(slice, *deadline);
        }
        m_cv.wait_until(lock, slice);
    }
}

Instant steady_now() {
    return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now().time_since_epoch());
}

bool UiPoster::post(std::function<void()> task) const {
    if (!m_queue || !task) return false;
    // The waker is shared out under the lock and called after it: shutdown may drop the queue's
    // own reference meanwhile, and the woken thread can take the lock at once.
    std::shared_ptr<Waker> waker;
    {
        std::lock_guard lock(m_queue->lock);
        if (m_queue->closed) return false;
        m_queue->tasks.push_back(std::move(task));
        waker = m_queue->waker;
    }
    if (waker) waker->wake();
    return true;
}

UiExecutor::UiExecutor(std::shared_ptr<Waker> waker, Clock clock)
    : m_queue(std::make_shared<detail::UiQueue>()), m_clock(std::move(clock)) {
    m_queue->waker = std::move(waker);
}

UiExecutor::~UiExecutor() { shutdown(); }

// A refused timer comes back already cancelled, so the caller needs no separate error path. A
// negative delay counts as 0 and a period of 0 marks a one-shot.
Timer UiExecutor::add(std::chrono::nanoseconds delay, std::chrono::nanoseconds period, std::function<void()> fn) {
    auto flag = std::make_shared<detail::TimerFlag>();
    if (m_shut || !fn) {
        flag->cancelled = true;
        return Timer(flag);
    }
    m_timers.push_back({m_clock() + std::max(delay, std::chrono::nanoseconds(0)), period, flag,
                        std::make_shared<std::function<void()>>(std::move(fn))});
    return Timer(std::move(flag));
}

Timer UiExecutor::after(std::chrono::nanoseconds delay, std::function<void()> fn) {
    return add(delay, std::chrono::nanoseconds(0), std::move(fn));
}

Timer UiExecutor::every(std::chrono::nanoseconds period, std::function<void()> fn) {
    // A period of nothing would spin the loop.
    period = std::max(period, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
    return add(period, period, std::move(fn));
}

std::size_t UiExecutor::run_pending() {
    if (m_shut) return 0;
    std::size_t ran = 0;
    {
        // Taking the whole queue by a swap keeps the lock short, and lets the tasks themselves
        // post without blocking on it.
        std::lock_guard lock(m_queue->lock);
        m_running.swap(m_queue->tasks);
    }
    // Tasks posted while these run wait for the next call, so one busy
    // poster cannot hold up the frame.
    while (!m_running.empty()) {
        // Moved out before the call, because the task may call shutdown, which clears m_running.
        auto task = std::move(m_running.front());
        m_running.pop_front();
        task();
        ++ran;
        if (m_shut) {
            m_running.clear();
            return ran;
        }
    }

    // Read after the tasks, so a timer one of them adds with no delay can already run in this
    // call.
    const Instant now = m_clock();
    std::erase_if(m_timers, [](const Entry& e) { return e.flag->cancelled.load(); });
    // Timers added by a timer's callback wait for the next call.
    const std::size_t n = m_timers.size();
    for (std::size_t i = 0; i < n && i < m_timers.size(); ++i) {
        if (m_timers[i].flag->cancelled || m_timers[i].due > now) continue;
        auto fn = m_timers[i].fn;  // the callback may add timers (and move the vector)
        if (m_timers[i].period.count() > 0) {
            Entry& e = m_timers[i];
            e.due += e.period;
            // Missed periods are skipped, not made up, and the rhythm is kept. Due at 100 with a
            // period of 10 and now at 135: due becomes 110, then 110 + (25 / 10 + 1) * 10 = 140.
            if (e.due <= now) e.due += ((now - e.due) / e.period + 1) * e.period;
        } else {
            // Marked before the call, so a one-shot is spent even if its callback runs the
            // executor again.
            m_timers[i].flag->cancelled = true;
        }
        (*fn)();
        ++ran;
        if (m_shut) return ran;
    }
    std::erase_if(m_timers, [](const Entry& e) { return e.flag->cancelled.load(); });
    return ran;
}

// Covers live timers alone, and may lie in the past; posted tasks announce themselves through the
// waker. Empty when no timer is live.
std::optional<Instant> UiExecutor::next_deadline() const {
    std::optional<Instant> next;
    for (const Entry& e : m_timers) {
        if (e.flag->cancelled) continue;
        if (!next || e.due < *next) next = e.due;
    }
    return next;
}

void UiExecutor::shutdown() {
    if (m_shut) return;
    m_shut = true;
    // Declared outside the lock's scope, so the tasks are destroyed after it is released: a
    // destructor that posts would otherwise lock the same mutex again.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_queue->lock);
        m_queue->closed = true;
        m_queue->waker.reset();
        dropped.swap(m_queue->tasks);
    }
    for (Entry& e : m_timers) e.flag->cancelled = true;
    m_timers.clear();
    m_running.clear();
}

bool UiExecutor::is_shut_down() const { return m_shut; }

BackgroundExecutor::BackgroundExecutor(std::size_t threads, const std::string& name) {
    threads = std::max<std::size_t>(1, threads);
    for (std::size_t i = 0; i < threads; ++i) {
        auto started = mv_base::spawn_thread(name, [this] { work(); });
        if (!started) {
            // The pool runs on the threads it got; with none, `spawn` refuses.
            mv_base::log::warn(kLogTarget, "ui: a background thread could not start: {}", started.error());
            break;
        }
        m_threads.push_back(std::move(started).value());
    }
}

BackgroundExecutor::~BackgroundExecutor() { shutdown(); }

bool BackgroundExecutor::spawn(Job job) {
    if (!job) return false;
    {
        std::lock_guard lock(m_lock);
        if (m_closed || m_threads.empty()) return false;
        m_jobs.push_back(std::move(job));
    }
    m_cv.notify_one();
    return true;
}

void BackgroundExecutor::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_lock);
            // Closing is tested before the queue, so a worker leaves without starting another job.
            m_cv.wait(lock, [&] { return m_closed || !m_jobs.empty(); });
            if (m_closed) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job(m_cancel);
    }
}

// Has to be called from outside the pool, since it joins the workers. The order matters: closing
// stops new jobs, the cancel reaches running ones through the token they share, and the
// notification frees idle workers before the join.
void BackgroundExecutor::shutdown() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(m_lock);
        if (m_closed && m_threads.empty()) return;
        m_closed = true;
        dropped.swap(m_jobs);
    }
    if (!dropped.empty()) mv_base::log::debug(kLogTarget, "{} background jobs dropped at shutdown", dropped.size());
    dropped.clear();
    m_cancel.cancel();
    m_cv.notify_all();
    m_threads.clear();  // joins; running jobs finish first
}

}  // namespace mv_ui
