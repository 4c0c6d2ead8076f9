// test-labels: unit tsan
// Closures posted from other threads reach the UI thread, each thread's in
// its order, waking a loop that sleeps; pool jobs and timers wake it too;
// after quit a post is refused and the pool is joined. No window and no
// display: only SDL's event system runs.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mv_ui/application.hpp"

namespace mv_ui {
namespace {

using namespace std::chrono_literals;

TEST(Poster, PostsFromManyThreadsArriveInOrderAndWakeTheLoop) {
    Application app;
    ASSERT_TRUE(app.start());
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::vector<int>> seen(kThreads);  // touched on the UI thread only
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([p = app.poster(), t, &seen, &started] {
            ++started;
            for (int i = 0; i < kEach; ++i) {
                ASSERT_TRUE(p.post([t, i, &seen](Application&) { seen[std::size_t(t)].push_back(i); }));
                if (i % 100 == 0) std::this_thread::sleep_for(1ms);
            }
        });
    }
    auto all_in = [&] {
        std::size_t n = 0;
        for (auto& s : seen) n += s.size();
        return n == std::size_t(kThreads * kEach);
    };
    const auto t0 = std::chrono::steady_clock::now();
    while (!all_in() && std::chrono::steady_clock::now() - t0 < 20s) app.step(10s);  // sleeps until a post
    for (auto& th : threads) th.join();
    ASSERT_TRUE(all_in());
    for (const auto& s : seen) {
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(s[std::size_t(i)], i);
    }

    app.quit();
    EXPECT_FALSE(app.step(0ms));
    std::thread late([p = app.poster()] { EXPECT_FALSE(p.post([](Application&) {})); });
    late.join();
}

TEST(Poster, PoolJobsAndTimersWakeTheLoopAndQuitJoinsThePool) {
    Application app;
    ASSERT_TRUE(app.start());
    // A job's post wakes the loop sleeping on its own (no window).
    std::atomic<bool> posted{false};
    std::thread::id ran_on;
    ASSERT_TRUE(app.background().spawn([&, ui = app.ui_executor().poster()](const mv_base::CancelToken&) {
        std::this_thread::sleep_for(20ms);
        posted = ui.post([&] { ran_on = std::this_thread::get_id(); });
    }));
    const auto t0 = std::chrono::steady_clock::now();
    while (ran_on == std::thread::id() && std::chrono::steady_clock::now() - t0 < 20s) app.step(30s);
    // The post can run before the job has stored what `post` answered.
    while (!posted && std::chrono::steady_clock::now() - t0 < 20s) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(posted);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // A timer ends the sleep too.
    bool fired = false;
    Timer once = app.ui_executor().after(30ms, [&] { fired = true; });
    const auto t1 = std::chrono::steady_clock::now();
    while (!fired && std::chrono::steady_clock::now() - t1 < 20s) app.step(30s);
    EXPECT_TRUE(fired);

    // At quit a job still running is cancelled and joined, and what it posts
    // afterwards is refused; repeating timers are cancelled.
    std::atomic<bool> running{false};
    std::atomic<bool> late_taken{true};
    ASSERT_TRUE(app.background().spawn([&, ui = app.ui_executor().poster()](const mv_base::CancelToken& cancel) {
        running = true;
        while (!cancel.is_cancelled()) std::this_thread::sleep_for(1ms);
        late_taken = ui.post([] {});
    }));
    Timer repeating = app.ui_executor().every(8ms, [] {});
    while (!running) app.step(5ms);
    app.quit();
    EXPECT_FALSE(app.step(0ms));
    EXPECT_FALSE(late_taken);
    EXPECT_FALSE(repeating.active());
}

}  // namespace
}  // namespace mv_ui
