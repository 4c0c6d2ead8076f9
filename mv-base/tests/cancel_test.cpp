// test-labels: unit tsan
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mv_base/cancel.hpp"

namespace mv_base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wake-ups registered on a token: each runs once on the cancel (a parent's
// too), one registered after the cancel runs at once, and a dropped
// registration never runs.
TEST(CancelToken, RegisteredWakeUpsRunOnceOnTheCancelAndNeverAfterTheirRegistrationIsGone) {
    // The wake-ups are registered on the child while the parent is cancelled first, so the call
    // has to travel down; the child's own cancel after it must not run them again.
    CancelToken parent;
    const CancelToken token = parent.child();
    int kept = 0;
    int dropped = 0;
    int late = 0;
    const auto keep = token.on_cancel([&] { ++kept; });
    {
        const auto gone = token.on_cancel([&] { ++dropped; });
    }
    parent.cancel();
    token.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    // The token is already cancelled, so the wake-up runs inside on_cancel itself and `late` can
    // be read on the next line without waiting.
    const auto after = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

// A zero or negative timeout makes the wait a plain poll: it returns at once and says whether the
// token is cancelled.
TEST(CancelToken, ZeroTimeoutReportsTheCurrentState) {
    CancelToken token;
    EXPECT_FALSE(wait_or_cancel(token, 0s));
    EXPECT_FALSE(wait_or_cancel(token, -5s));
    token.cancel();
    EXPECT_TRUE(wait_or_cancel(token, 0s));
    EXPECT_TRUE(token.is_cancelled());
}

// Only the lower bound is checked, since a loaded machine may wake the thread much later.
TEST(CancelToken, ShortWaitTimesOutNoEarlierThanItsDeadline) {
    CancelToken token;
    const auto start = Clock::now();
    EXPECT_FALSE(wait_or_cancel(token, 20ms));
    EXPECT_GE(Clock::now() - start, 20ms);
}

TEST(CancelToken, HourLongWaitEndsPromptlyOnCancelFromAnotherThread) {
    CancelToken token;
    std::atomic<bool> result{false};
    Clock::duration took{};
    std::thread waiter([&] {
        const auto start = Clock::now();
        result = wait_or_cancel(token, 1h);
        took = Clock::now() - start;
    });
    // Gives the waiter time to block. If it is slower than that, it finds the token cancelled and
    // still returns true.
    std::this_thread::sleep_for(10ms);
    // Taken after the sleep, so the one-second bound covers just the wake-up and the join.
    const auto cancelled_at = Clock::now();
    token.cancel();
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_LT(Clock::now() - cancelled_at, 1s);
}

TEST(CancelToken, UnrepresentableTimeoutsWaitForTheCancelWithoutOverflow) {
    CancelToken token;
    std::atomic<int> done{0};
    std::thread waiter([&] {
        // Adding this to the current time would overflow, and 1e300 seconds fits no 64-bit count
        // of nanoseconds. Only this first wait is sure to need the cancel to end; the two after it
        // start on a cancelled token and check that their timeouts are converted without harm.
        EXPECT_TRUE(wait_or_cancel(token, std::chrono::nanoseconds::max()));
        EXPECT_TRUE(wait_or_cancel(token, std::chrono::hours::max()));
        EXPECT_TRUE(wait_or_cancel(token, std::chrono::duration<double>(1e300)));
        ++done;
    });
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), 0);
    token.cancel();
    waiter.join();
    EXPECT_EQ(done.load(), 1);
}

// A copy is another handle on the same state, so cancelling it cancels the original, while
// destroying a copy or a child leaves the original live.
TEST(CancelToken, CopiesShareStateAndDroppingNeverCancels) {
    CancelToken token;
    {
        CancelToken copy = token;
        EXPECT_TRUE(copy.same_as(token));
        CancelToken child = copy.child();
    }
    EXPECT_FALSE(token.is_cancelled());
    CancelToken copy = token;
    copy.cancel();
    EXPECT_TRUE(token.is_cancelled());
}

TEST(CancelToken, CancelReachesChildrenAndGrandchildrenButNotParents) {
    CancelToken root;
    CancelToken child = root.child();
    CancelToken grandchild = child.child();
    // The control: it shares a parent with the cancelled child and has to stay live until the root
    // is cancelled.
    CancelToken sibling = root.child();

    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());

    root.cancel();
    root.cancel();  // a second cancel changes nothing
    EXPECT_TRUE(sibling.is_cancelled());
    // The cancel empties the list, although both children of the root are still held here.
    EXPECT_EQ(root.child_entries(), 0u);
}

TEST(CancelToken, ChildOfACancelledTokenIsBornCancelledAndUnlisted) {
    CancelToken root;
    root.cancel();
    CancelToken child = root.child();
    EXPECT_TRUE(child.is_cancelled());
    // Returns at once; a child that missed its parent's cancel would hold the test for an hour.
    EXPECT_TRUE(wait_or_cancel(child, 1h));
    EXPECT_EQ(root.child_entries(), 0u);
}

TEST(CancelToken, DeadChildEntriesArePrunedByTheNextChild) {
    CancelToken root;
    { CancelToken gone = root.child(); }
    // The entry outlives the child it stood for. The next child() drops it before adding its own,
    // so the count stays 1 rather than growing to 2.
    EXPECT_EQ(root.child_entries(), 1u);
    CancelToken kept = root.child();
    EXPECT_EQ(root.child_entries(), 1u);
    root.cancel();
    EXPECT_TRUE(kept.is_cancelled());
}

// A cancel that recursed once per level would need 200,000 nested calls here. The vector holds
// every token, so no link of the chain dies before the cancel.
TEST(CancelToken, DeepChainCancelsWithoutExhaustingTheStack) {
    CancelToken root;
    std::vector<CancelToken> chain{root};
    for (int i = 0; i < 200'000; ++i) chain.push_back(chain.back().child());
    root.cancel();
    EXPECT_TRUE(chain.back().is_cancelled());
}

TEST(CancelToken, ChildrenCreatedDuringACancelNeverStayLive) {
    for (int round = 0; round < 50; ++round) {
        CancelToken root;
        std::vector<CancelToken> early;
        for (int i = 0; i < 20; ++i) early.push_back(root.child());
        // Holds the makers back until all are started, so that their child() calls overlap the
        // cancel.
        std::atomic<bool> go{false};
        // Each thread appends to its own list alone, and the lists are read after the joins, so
        // they need no lock. A round makes 4 * 200 * 2 = 1600 tokens.
        std::vector<std::vector<CancelToken>> made(4);
        std::vector<std::thread> makers;
        for (int t = 0; t < 4; ++t) {
            makers.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < 200; ++i) {
                    // Through a grandchild too, so the race reaches every level.
                    made[t].push_back(root.child());
                    made[t].push_back(early[static_cast<size_t>(i % 20)].child());
                }
            });
        }
        go = true;
        root.cancel();
        for (auto& m : makers) m.join();
        for (const auto& list : made)
            for (const CancelToken& c : list) ASSERT_TRUE(c.is_cancelled()) << "round " << round;
    }
}

// Odd waiters sit on the root and even ones on the child, four each, so one cancel has to wake
// threads on both levels.
TEST(CancelToken, EveryWaiterWakesOnOneCancel) {
    CancelToken root;
    CancelToken child = root.child();
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; ++i)
        waiters.emplace_back([&, i] {
            if (wait_or_cancel(i % 2 ? root : child, 1h)) ++woke;
        });
    std::this_thread::sleep_for(5ms);
    root.cancel();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(woke.load(), 8);
}

}  // namespace
}  // namespace mv_base
