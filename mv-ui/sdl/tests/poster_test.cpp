// test-labels: unit tsan
// Closures posted from other threads reach the UI thread, each thread's in
// its order, waking a loop that sleeps; after quit a post is refused. No
// window and no display: only SDL's event system runs.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mv_ui/application.hpp"

// SDL 2.26 leaves libdbus allocated at SDL_Quit; that is SDL's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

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

}  // namespace
}  // namespace mv_ui
