// test-labels: unit tsan
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mv_base/channel.hpp"
#include "mv_base/watch.hpp"

namespace mv_base {
namespace {

using namespace std::chrono_literals;

// A queued value is handed out at once whatever the limit, so the one-hour wait does not block. An
// empty queue with a live sender counts as timed out, even for a poll.
TEST(Channel, DeliversInOrderThenTimesOut) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.send(2));
    EXPECT_EQ(rx.try_recv().value, 1);
    EXPECT_EQ(rx.recv_timeout(1h).value, 2);
    EXPECT_TRUE(rx.try_recv().timed_out());
    EXPECT_TRUE(rx.recv_timeout(2ms).timed_out());
}

TEST(Channel, ReceiverSeesDisconnectOnlyAfterTheLastSenderAndTheQueueAreGone) {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_EQ(rx.sender_count(), 1u);
    {
        Sender<std::string> copy = tx;
        EXPECT_EQ(rx.sender_count(), 2u);
        copy.send("from copy");
    }
    EXPECT_EQ(rx.sender_count(), 1u);
    tx.send("last");
    { Sender<std::string> gone = std::move(tx); }
    EXPECT_EQ(rx.sender_count(), 0u);
    // Values already queued outlive their senders. The disconnect is reported once the queue is
    // empty, and then without waiting out the hour.
    EXPECT_EQ(rx.try_recv().value, "from copy");
    EXPECT_EQ(rx.try_recv().value, "last");
    EXPECT_TRUE(rx.recv_timeout(1h).disconnected());
}

TEST(Channel, SendToAGoneReceiverFailsAndDropsTheValue) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    auto queued = std::make_shared<int>(1);
    tx.send(queued);
    EXPECT_TRUE(tx.receiver_alive());
    { Receiver<std::shared_ptr<int>> gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_EQ(queued.use_count(), 1);  // the pending copy was released with the receiver
    auto rejected = std::make_shared<int>(2);
    EXPECT_FALSE(tx.send(rejected));
    // A count of 1 shows that the refused copy was destroyed and not kept in the queue.
    EXPECT_EQ(rejected.use_count(), 1);
    // A default-constructed sender belongs to no channel, so its send fails like one to a gone
    // receiver.
    EXPECT_FALSE(Sender<int>().send(3));
}

TEST(Channel, BlockedReceiverWakesWhenTheLastSenderGoes) {
    auto [tx, rx] = make_channel<int>();
    // Starts as a timeout, so the disconnect checked below can only come from the receiving
    // thread.
    Received<int> got{RecvStatus::Timeout, std::nullopt};
    std::thread receiver([&, r = std::move(rx)]() mutable { got = r.recv_timeout(1h); });
    // Lets the receiver block first, so that the sender's end has to wake it. A late receiver
    // would see the disconnect straight away, with the same result.
    std::this_thread::sleep_for(5ms);
    { Sender<int> gone = std::move(tx); }
    receiver.join();
    EXPECT_TRUE(got.disconnected());
}

TEST(Channel, ValuesSentTogetherAreAllThereForTheWokenReceiver) {
    auto [sender, receiver] = make_channel<int>();
    std::thread producer([s = sender] {
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(s.send_together(1, 2, 3));
    });
    auto first = receiver.recv_timeout(5s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first.value, 1);
    // No wait: the rest were queued under the same lock as the first.
    EXPECT_EQ(receiver.try_recv().value, 2);
    EXPECT_EQ(receiver.try_recv().value, 3);
    producer.join();
}

TEST(Channel, ABatchIsQueuedAndTakenWhole) {
    auto [tx, rx] = make_channel<std::string>();
    std::vector<std::string> batch{"a", "b"};
    // Sending the batch takes the strings but leaves the vector's storage with the caller, who can
    // refill it without allocating again.
    const auto capacity = batch.capacity();
    EXPECT_TRUE(tx.send_all(batch));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(batch.capacity(), capacity);
    EXPECT_TRUE(tx.send("c"));

    // Appended after what the caller already holds, everything queued at once.
    std::vector<std::string> out{"held"};
    EXPECT_EQ(rx.recv_all_into(out, 1h), RecvStatus::Value);
    EXPECT_EQ(out, (std::vector<std::string>{"held", "a", "b", "c"}));
    // A wait that times out appends nothing and leaves what `out` already holds.
    EXPECT_EQ(rx.recv_all_into(out, 2ms), RecvStatus::Timeout);
    EXPECT_EQ(out.size(), 4u);

    { Sender<std::string> gone = std::move(tx); }
    EXPECT_EQ(rx.recv_all_into(out, 1h), RecvStatus::Disconnected);
}

TEST(Channel, ABatchToAGoneReceiverIsDropped) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    { Receiver<std::shared_ptr<int>> gone = std::move(rx); }
    auto value = std::make_shared<int>(1);
    std::vector<std::shared_ptr<int>> batch{value};
    EXPECT_FALSE(tx.send_all(batch));
    // The batch is emptied on failure too, so the caller must not count on getting the values
    // back; the use count below shows they were destroyed.
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(value.use_count(), 1);
}

// A receiver that waits without a time limit is woken by a nudge (from a
// cancel or a watch's send) exactly once; a poll does not eat the nudge.
TEST(Channel, ANudgeEndsOneWaitWithoutALimitAndSurvivesAPoll) {
    auto [tx, rx] = make_channel<int>();
    CancelToken token;
    Watch<int> params(0);
    // Both registrations are kept in variables for the whole test, because a dropped one no longer
    // fires.
    const auto on_cancel = token.on_cancel(rx.nudge());
    const auto on_send = params.on_send(rx.nudge());

    std::thread sender([&] {
        std::this_thread::sleep_for(20ms);
        params.send(1);
    });
    // The largest duration means no limit here, so a timed-out result can only come from the
    // nudge. The sender is still alive, so it is not a disconnect.
    EXPECT_TRUE(rx.recv_timeout(std::chrono::nanoseconds::max()).timed_out());
    sender.join();
    EXPECT_TRUE(rx.recv_timeout(5ms).timed_out());  // the nudge was taken once

    // This nudge comes while nobody waits and has to be remembered: the poll reports an empty
    // queue but leaves it, and the unlimited wait after it ends on it.
    params.send(2);
    EXPECT_TRUE(rx.try_recv().timed_out());
    EXPECT_TRUE(rx.recv_timeout(std::chrono::nanoseconds::max()).timed_out());

    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        token.cancel();
    });
    EXPECT_TRUE(rx.recv_timeout(std::chrono::nanoseconds::max()).timed_out());
    canceller.join();
    // With the nudges used up, an unlimited wait delivers a value as usual.
    EXPECT_TRUE(tx.send(3));
    EXPECT_EQ(rx.recv_timeout(std::chrono::nanoseconds::max()).value, 3);
}

TEST(Channel, ManyProducersLoseNothing) {
    auto [tx, rx] = make_channel<std::string>();
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([t, sender = tx] {
            // Each message carries the number of its thread, so the receiver can count per
            // producer and a loss shows whose it was.
            for (int i = 0; i < kEach; ++i)
                sender.send(std::to_string(t));
        });
    { Sender<std::string> gone = std::move(tx); }
    std::vector<int> per_thread(kThreads, 0);
    // Ends when the queue is empty and the last producer's copy of the sender is gone. This is why
    // the original sender is dropped first: while it lived, the final wait would time out and fail
    // the assertion.
    for (;;) {
        auto got = rx.recv_timeout(1s);
        if (got.disconnected()) break;
        ASSERT_TRUE(got.has_value());
        ++per_thread[static_cast<size_t>(std::stoi(*got.value))];
    }
    for (auto& p : producers) p.join();
    for (int count : per_thread) EXPECT_EQ(count, kEach);
}

}  // namespace
}  // namespace mv_base
