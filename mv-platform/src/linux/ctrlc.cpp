/*
 * Turns SIGINT, SIGTERM and SIGHUP into calls of a stop function on an ordinary thread. The signal
 * handler only posts a semaphore; the "ctrl-c" thread waits on it and runs the function there,
 * where locks and allocation are allowed. Installation goes in a fixed order: semaphore, handlers,
 * thread, then the installed flag, and a failure on the way puts the earlier signal actions back.
 */
#include "mv_platform/ctrlc.hpp"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "mv_base/log.hpp"
#include "mv_base/thread.hpp"

namespace mv_platform {

namespace {

constexpr const char* kTarget = "mv_platform::ctrlc";
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> g_installed{false};
std::mutex g_install_mutex;
// Never destroyed: a signal may arrive while the process is exiting.
sem_t g_sem;

void on_signal(int) {
    // sem_post may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    ::sem_post(&g_sem);
    errno = saved;
}

// Owns the "ctrl-c" thread for the life of the process; at exit it wakes the
// thread without running the stop action and joins it.
struct Waiter {
    mv_base::Thread thread;
    std::atomic<bool> quit{false};
    std::function<void()> stop;

    void run() {
        while (true) {
            if (::sem_wait(&g_sem) != 0) {
                if (errno == EINTR) continue;
                mv_base::log::error("mirava", "Critical system error while waiting for Ctrl-C: {}",
                                    mv_base::Error::from_errno(errno).message());
                return;
            }
            // Checked after each wake and before `stop`, so the post from the destructor ends the
            // loop without a stop. Otherwise each post counts: two signals run `stop` twice.
            if (quit.load()) return;
            try {
                stop();
            } catch (...) {
                mv_base::log::log_escaped_exception("ctrl-c", std::current_exception());
            }
        }
    }

    ~Waiter() {
        if (!thread.joinable()) return;
        quit.store(true);
        ::sem_post(&g_sem);
        thread.join();
    }
};

Waiter& waiter() {
    static Waiter w;
    return w;
}

mv_base::Error system_failure(const char* what, int code) {
    mv_base::log::debug(kTarget, "{} failed: {}", what, mv_base::Error::from_errno(code).message());
    return mv_base::Error::of_kind(mv_base::ErrorKind::CtrlC, "Ctrl-C error: Unexpected system error", code);
}

mv_base::Error already_registered() {
    return mv_base::Error::of_kind(mv_base::ErrorKind::CtrlC,
                                   "Ctrl-C error: Ctrl-C signal handler already registered");
}

}  // namespace

mv_base::Result<void> install_ctrlc_handler(std::function<void()> stop) {
    if (g_installed.load()) return already_registered();
    std::lock_guard lock(g_install_mutex);
    // Looked at again under the lock: another caller may have finished installing since the first
    // check.
    if (g_installed.load()) return already_registered();

    if (::sem_init(&g_sem, 0, 0) != 0) return system_failure("sem_init", errno);

    struct sigaction previous[std::size(kSignals)] {};
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // Restores the first `count` signals only. If SIGTERM (index 1) fails, undo(1) restores SIGINT
    // alone.
    const auto undo = [&](size_t count) {
        for (size_t k = 0; k < count; ++k) ::sigaction(kSignals[k], &previous[k], nullptr);
        ::sem_destroy(&g_sem);
    };
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        if (::sigaction(kSignals[i], &sa, &previous[i]) != 0) {
            // Saved first, since the calls in `undo` may overwrite errno.
            const int code = errno;
            undo(i);
            return system_failure("sigaction", code);
        }
    }

    Waiter& w = waiter();
    // Set before the thread starts, as `run` reads it without a lock. A signal that arrived
    // earlier stays counted in the semaphore.
    w.stop = std::move(stop);
    auto started = mv_base::spawn_thread("ctrl-c", [&w] { w.run(); });
    if (!started) {
        // Without the thread a signal would be swallowed: give the signals back.
        undo(std::size(kSignals));
        w.stop = nullptr;
        return system_failure("starting the ctrl-c thread", started.error().os_code());
    }
    w.thread = std::move(started).value();
    // Last, so a failed attempt leaves the flag false and a later call can try again.
    g_installed.store(true);
    return mv_base::ok();
}

}  // namespace mv_platform
