// test-labels: unit tsan
// The UI executor (posts from other threads, timers), the background pool,
// results handed to views through weak handles, and the quit path.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mv_base/channel.hpp"
#include "mv_ui/driver.hpp"
#include "mv_ui/executor.hpp"

namespace mv_ui {
namespace {

using namespace std::chrono_literals;

// Runs the UI side of a loop until `done` holds or 5 s pass; false on time-out.
template <class Done>
bool pump(UiExecutor& ui, CondvarWaker& waker, Done done) {
    // The time limit is read between rounds, so a condition that already holds returns true at
    // once, and a task that blocks inside run_pending can overrun the 5 s.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        // The wait's result is ignored on purpose: after a time-out the queue still runs and
        // `done` is read again within about 50 ms, even when nothing woke the loop.
        waker.wait(50ms);
        ui.run_pending();
    }
    return true;
}

struct Model {
    std::string text;
    std::thread::id updated_on;
    int updates = 0;
};

TEST(UiExecutor, PostsFromOtherThreadsWakeTheLoopAndRunInOrderOnTheUiThread) {
    auto waker = std::make_shared<CondvarWaker>();
    UiExecutor ui(waker);
    std::vector<int> seen;
    std::vector<std::thread::id> threads;
    // `seen` and `threads` need no lock because the producer merely captures references to them;
    // the pushes happen inside run_pending, on the test's own thread.
    std::thread producer([poster = ui.poster(), &seen, &threads] {
        for (int i = 0; i < 100; ++i) {
            poster.post([i, &seen, &threads] {
                seen.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
    });
    // EXPECT and not ASSERT: an early return here would destroy a thread that is still joinable,
    // which ends the process. The join also precedes the first ASSERT for that reason.
    EXPECT_TRUE(waker->wait(5s)) << "the first post wakes the loop";
    producer.join();
    ASSERT_TRUE(pump(ui, *waker, [&] { return seen.size() == 100; }));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(UiExecutor, TimersOnTheExecutorsClock) {
    // The executor reads this variable as its clock, so time moves when the test assigns `now`,
    // and no real waiting is involved.
    Instant now{0};
    auto waker = std::make_shared<CondvarWaker>();
    UiExecutor ui(waker, [&] { return now; });
    int refresh = 0, status = 0, once = 0, blink = 0;
    Timer t8 = ui.every(8ms, [&] { ++refresh; });
    Timer t250 = ui.every(250ms, [&] { ++status; });
    Timer t500 = ui.every(500ms, [&] { ++blink; });
    Timer t33 = ui.after(33ms, [&] { ++once; });
    EXPECT_EQ(ui.next_deadline(), Instant(8ms));

    // Stepping 1 ms at a time hits each deadline exactly, and 1000 itself is included: 1000/8 =
    // 125 refreshes, 1000/250 = 4 status ticks, 1000/500 = 2 blinks.
    for (int ms = 1; ms <= 1000; ++ms) {
        now = Instant(std::chrono::milliseconds(ms));
        ui.run_pending();
    }
    EXPECT_EQ(refresh, 125);
    EXPECT_EQ(status, 4);
    EXPECT_EQ(blink, 2);
    EXPECT_EQ(once, 1);
    EXPECT_FALSE(t33.active()) << "a one-shot is done once it ran";

    // A late loop does not make up missed ticks.
    now += 100ms;
    // The clock jumps from 1000 to 1100 ms, past twelve 8 ms ticks (1008 to 1096), yet refresh
    // rises by one. The next tick is at 1104, a multiple of 8, and not at 1108.
    ui.run_pending();
    EXPECT_EQ(refresh, 126);
    EXPECT_EQ(ui.next_deadline(), now + 4ms) << "the next tick stays on the period's grid";

    // Cancelled by hand, or by dropping the handle; a detached one runs on.
    t8.cancel();
    { Timer dropped = std::move(t250); }
    // At 2100 ms the detached timer has passed both 1500 and 2000, so it too runs once and blink
    // goes from 2 to 3. It is the one timer left to count.
    t500.detach();
    now += 1s;
    ui.run_pending();
    EXPECT_EQ(refresh, 126);
    EXPECT_EQ(status, 4);
    EXPECT_EQ(blink, 3);
    EXPECT_EQ(ui.timer_count(), 1u);
}

TEST(UiExecutor, ShutdownCancelsTimersAndLaterPostsDoNothing) {
    Instant now{0};
    auto waker = std::make_shared<CondvarWaker>();
    auto ui = std::make_unique<UiExecutor>(waker, [&] { return now; });
    int ran = 0;
    Timer t = ui->every(8ms, [&] { ++ran; });
    // Without detach the temporary handle would cancel this timer at the end of the statement, and
    // shutdown would have no ownerless timer to clear.
    ui->every(33ms, [&] { ++ran; }).detach();
    ASSERT_TRUE(ui->post([&] { ++ran; }));
    UiPoster poster = ui->poster();

    ui->shutdown();
    EXPECT_FALSE(t.active());
    EXPECT_EQ(ui->timer_count(), 0u);
    EXPECT_FALSE(ui->next_deadline());
    // Moves the clock well past both periods, so a timer that had survived shutdown would be due
    // now.
    now += 1s;
    EXPECT_EQ(ui->run_pending(), 0u);
    EXPECT_EQ(ran, 0) << "the queued task was dropped";

    ui.reset();
    EXPECT_FALSE(poster.post([&] { ++ran; })) << "a poster outliving its executor";
    EXPECT_EQ(ran, 0);
}

TEST(Background, AJobsResultUpdatesItsViewOnTheUiThread) {
    App app;
    auto waker = std::make_shared<CondvarWaker>();
    UiExecutor ui(waker);
    BackgroundExecutor pool(2);
    auto view = app.new_view<Model>();
    std::thread::id job_thread;
    // The first callback runs on a pool thread and returns a value; the second receives that value
    // with the model on the thread that pumps `ui`. The view goes in as a weak handle, so the
    // pending job does not keep the model alive.
    ASSERT_TRUE(spawn_for_view(
        pool, ui.poster(), app, view.downgrade(),
        [&](const mv_base::CancelToken&) {
            // A plain variable is enough: it is written before the result is posted and read after
            // the update has arrived.
            job_thread = std::this_thread::get_id();
            return std::string("converted");
        },
        [](Model& m, std::string result, Context<Model>&) {
            m.text = std::move(result);
            m.updated_on = std::this_thread::get_id();
            ++m.updates;
        }));
    ASSERT_TRUE(pump(ui, *waker, [&] { return view->updates == 1; }));
    EXPECT_EQ(view->text, "converted");
    EXPECT_EQ(view->updated_on, std::this_thread::get_id());
    EXPECT_NE(job_thread, std::this_thread::get_id());
    EXPECT_TRUE(app.take_repaint()) << "an update asks for a frame";
}

TEST(Background, AResultForAViewDroppedMeanwhileIsDropped) {
    App app;
    auto waker = std::make_shared<CondvarWaker>();
    UiExecutor ui(waker);
    BackgroundExecutor pool(1);
    std::atomic<bool> release{false};
    std::atomic<int> then_runs{0};
    // The handle sits in a unique_ptr so that the test can destroy it while the job is still held
    // back by `release`.
    auto view = std::make_unique<View<Model>>(app.new_view<Model>());
    ASSERT_TRUE(spawn_for_view(
        pool, ui.poster(), app, view->downgrade(),
        [&](const mv_base::CancelToken&) {
            while (!release) std::this_thread::sleep_for(1ms);
            return std::make_unique<std::string>(4096, 'x');  // freed without a trace
        },
        [&](Model& m, std::unique_ptr<std::string> r, Context<Model>&) {
            m.text = *r;
            ++then_runs;
        }));
    view.reset();  // the only strong handle: the model is freed here
    release = true;
    std::atomic<bool> marker{false};
    // A later job's post shows the first one's has come and gone.
    ASSERT_TRUE(pool.spawn([&, poster = ui.poster()](const mv_base::CancelToken&) { poster.post([&] { marker = true; }); }));
    ASSERT_TRUE(pump(ui, *waker, [&] { return marker.load(); }));
    EXPECT_EQ(then_runs, 0);
    EXPECT_FALSE(app.take_repaint());
}

TEST(Background, ShutdownCancelsRunningJobsDropsQueuedOnesAndJoins) {
    auto waker = std::make_shared<CondvarWaker>();
    auto ui = std::make_unique<UiExecutor>(waker);
    auto pool = std::make_unique<BackgroundExecutor>(1);
    // `posted_after` starts out true so that a job which never reached its post would fail the
    // check below instead of passing it by default.
    std::atomic<bool> started{false}, saw_cancel{false}, second_ran{false}, posted_after{true};
    auto poster = ui->poster();
    ASSERT_TRUE(pool->spawn([&](const mv_base::CancelToken& cancel) {
        started = true;
        // The 10 s wait is longer than the 5 s allowed for shutdown, so a cancel that does not
        // reach the token shows up as a slow join as well as a false result.
        saw_cancel = cancel.wait_for(10s);
        // The UI side has quit first: this post does nothing.
        posted_after = poster.post([] {});
    }));
    // Stays queued, since the single worker is blocked in the first job until shutdown cancels it.
    ASSERT_TRUE(pool->spawn([&](const mv_base::CancelToken&) { second_ran = true; }));
    while (!started) std::this_thread::sleep_for(1ms);

    // The UI side must stop before the pool: the job posts as soon as it is cancelled, and that
    // post has to find the executor already shut down.
    ui->shutdown();
    const auto t0 = std::chrono::steady_clock::now();
    pool->shutdown();  // joins
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(saw_cancel);
    EXPECT_FALSE(posted_after);
    EXPECT_FALSE(second_ran) << "a job not yet started is abandoned";
    EXPECT_FALSE(pool->spawn([](const mv_base::CancelToken&) {}));
    pool.reset();
    ui.reset();
}

TEST(Background, AChannelsValuesReachTheUiThreadInOrder) {
    auto waker = std::make_shared<CondvarWaker>();
    UiExecutor ui(waker);
    BackgroundExecutor pool(1);
    auto [tx, rx] = mv_base::make_channel<int>();
    std::vector<int> got;
    ASSERT_TRUE(receive_on_ui(pool, ui.poster(), std::move(rx), [&](int v) { got.push_back(v); }));
    // The thread sends through its own copy of `tx`. The outer one stays alive, so the channel
    // still has a sender when the pool shuts down below.
    std::thread sender([tx = tx] {
        for (int i = 0; i < 20; ++i) tx.send(i);
    });
    sender.join();
    ASSERT_TRUE(pump(ui, *waker, [&] { return got.size() == 20; }));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], i);
    // Shutdown ends the receiving job even while senders live.
    pool.shutdown();
    EXPECT_FALSE(tx.receiver_alive());
}

}  // namespace
}  // namespace mv_ui
