// test-labels: unit tsan
#include "mv_platform/ctrlc.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mv_platform/signals.hpp"

namespace mv_platform {
namespace {

// The signal handler's thread calls hit() while the test thread waits, so m_mutex guards m_count
// on both sides.
class StopCounter {
public:
    void hit() {
        std::lock_guard lock(m_mutex);
        ++m_count;
        m_cv.notify_all();
    }
    bool wait_for_count(int n) {
        std::unique_lock lock(m_mutex);
        // The predicate is tested before sleeping, so a count already reached returns at once;
        // after 10 s the answer is false instead of a hang.
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_count >= n; });
    }
    int count() {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count = 0;
};

// Installation is once per process, so one test walks the whole life.
TEST(CtrlC, InstalledOnceAndEverySignalRunsTheStopActionOnItsThread) {
    StopCounter first;
    std::thread::id action_thread;
    std::mutex id_mutex;

    // Concurrent installations: exactly one wins.
    std::vector<std::thread> installers;
    // Each thread writes only its own element and the joins come before the reads, so outcome
    // needs no lock.
    std::vector<int> outcome(4, -1);
    for (int i = 0; i < 4; ++i)
        installers.emplace_back([&, i] {
            auto r = install_ctrlc_handler([&] {
                {
                    std::lock_guard lock(id_mutex);
                    action_thread = std::this_thread::get_id();
                }
                first.hit();
            });
            outcome[i] = r.ok() ? 1 : 0;
            if (!r.ok()) {
                EXPECT_EQ(r.error().kind(), mv_base::ErrorKind::CtrlC);
                EXPECT_EQ(r.error().message(), "Ctrl-C error: Ctrl-C signal handler already registered");
            }
        });
    for (auto& t : installers) t.join();
    EXPECT_EQ(std::count(outcome.begin(), outcome.end(), 1), 1);

    // Raised only after the joins: with no handler installed, SIGINT's default action would end
    // the test process.
    ASSERT_EQ(std::raise(SIGINT), 0);
    ASSERT_TRUE(first.wait_for_count(1));
    {
        std::lock_guard lock(id_mutex);
        // The action stores its thread id before it calls hit(), so a count of 1 means the id is
        // there to read.
        EXPECT_NE(action_thread, std::this_thread::get_id());
    }

    ASSERT_EQ(std::raise(SIGTERM), 0);
    // Counts add up: SIGINT made 1, SIGTERM makes 2, SIGHUP 3. Waiting between signals keeps one
    // stop from hiding another.
    ASSERT_TRUE(first.wait_for_count(2));
    ASSERT_EQ(std::raise(SIGHUP), 0);
    ASSERT_TRUE(first.wait_for_count(3));

    // A later installation fails with the exact chain the start-up reports,
    // and the first handler keeps working.
    StopCounter second;
    auto again = mv_base::with_static_context(install_ctrlc_handler([&] { second.hit(); }), "Ctrl+C handler");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(mv_base::format_error_chain(again.error()),
              "Ctrl+C handler: Ctrl-C error: Ctrl-C signal handler already registered");
    ASSERT_EQ(std::raise(SIGINT), 0);
    ASSERT_TRUE(first.wait_for_count(4));
    EXPECT_EQ(second.count(), 0);
}

TEST(Signals, IgnoredSigpipeGivesEpipe) {
    ignore_sigpipe();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    errno = 0;
    // With the read end closed, this write would raise SIGPIPE and end the process; ignored, it
    // returns -1 with EPIPE.
    EXPECT_EQ(::write(p[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(p[1]);
}

}  // namespace
}  // namespace mv_platform
