// test-labels: unit tsan
#include "mv_runtime/relay.hpp"

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"

namespace mv_runtime {
namespace {

using mirava_testing::eventually;

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;
using namespace std::chrono_literals;

ProviderEvent status(std::string id, TrackingCapability capability, ModuleStatus s) {
    return ProviderEvent::Status{std::move(s), std::move(id), capability};
}

ProviderEvent metrics(std::string id, std::vector<Metric> entries) {
    return ProviderEvent::Metrics{std::move(id), std::move(entries), MonotonicClock::now()};
}

ProviderEvent lip_sample(std::string id) { return ProviderEvent::Lip{std::move(id), MonotonicClock::now(), {}}; }

// The relay on a thread of its own, with both channel ends in the test's hands.
class RelayTest : public ::testing::Test {
protected:
    // The test keeps the sender of `events` and the receiver of `fusion`; the opposite ends move
    // into the thread. The tables are shared with it through shared_ptr copies, so a test can set
    // a state before it sends and read the status afterwards.
    RelayTest() {
        auto [events_tx, events_rx] = make_channel<ProviderEvent>();
        auto [fusion_tx, fusion_rx] = make_channel<ProviderEvent>();
        events = std::move(events_tx);
        fusion = std::move(fusion_rx);
        relay = std::thread([rx = std::move(events_rx), tx = std::move(fusion_tx), s = states, t = statuses,
                             token = token, this]() mutable {
            run_event_relay(std::move(rx), std::move(tx), std::move(s), std::move(t), std::move(token));
            // Set only after the relay function has returned, which lets a test see the end
            // without joining the thread.
            ended.store(true);
        });
    }
    ~RelayTest() override {
        // The cancel must come before the join. The fixture may still hold the sender, so the
        // relay would otherwise go on waiting for events and the join would not return.
        token.cancel();
        relay.join();
    }

    // The next event fusion receives, or none within a second.
    std::optional<ProviderEvent> forwarded() {
        // A timeout and a closed channel both end up as none here.
        auto r = fusion.recv_timeout(1s);
        if (!r.has_value()) return std::nullopt;
        return std::move(r.value);
    }

    // Every event sent before this one has been handled once it comes out.
    void sync() {
        // A lip sample serves as the marker because samples are passed on to fusion whatever the
        // state of their provider. Events that come out ahead of it are thrown away, so a test
        // that needs them must call forwarded() itself.
        ASSERT_TRUE(events.send(lip_sample("sync")));
        for (;;) {
            auto e = forwarded();
            ASSERT_TRUE(e.has_value());
            if (e->provider_id() == "sync") return;
        }
    }

    std::shared_ptr<StateTable> states = std::make_shared<StateTable>();
    std::shared_ptr<StatusTable> statuses = std::make_shared<StatusTable>();
    // The relay holds a copy of this token, and cancelling either one is seen through both.
    CancelToken token;
    Sender<ProviderEvent> events;
    Receiver<ProviderEvent> fusion;
    std::atomic<bool> ended{false};
    std::thread relay;
};

TEST_F(RelayTest, StatusWhileStartingIsForwardedButNotRecorded) {
    set_module_state(*states, ModuleKey::provider("face"), ModuleState::starting());
    ASSERT_TRUE(events.send(status("face", TrackingCapability::Eye, ModuleStatus::active())));
    auto e = forwarded();
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(std::holds_alternative<ProviderEvent::Status>(e->value));
    // Only a provider in the running state gets an entry, although fusion is told of the status in
    // both cases.
    EXPECT_FALSE(statuses->copy("face").has_value());
}

TEST_F(RelayTest, RunningProviderGetsAnEntryPerReport) {
    set_module_state(*states, ModuleKey::provider("face"), ModuleState::running());
    ASSERT_TRUE(events.send(status("face", TrackingCapability::Lip, ModuleStatus::degraded("pairing: enter code"))));
    ASSERT_TRUE(forwarded().has_value());
    // The table is read as soon as the event has come out, so the relay must record a status
    // before it forwards it.
    auto entry = statuses->copy("face");
    ASSERT_TRUE(entry.has_value());
    // A status fills only the slot of the capability it names; the eye and the metrics stay empty.
    EXPECT_FALSE(entry->eye.has_value());
    EXPECT_EQ(entry->lip, ModuleStatus::degraded("pairing: enter code"));
    EXPECT_FALSE(entry->metrics.has_value());
}

TEST_F(RelayTest, MetricsReplaceTheWholeListAndAreNeverForwarded) {
    set_module_state(*states, ModuleKey::provider("face"), ModuleState::running());
    ASSERT_TRUE(events.send(metrics("face", {{"fps", MetricValue::of_rate(60)}, {"rtt", MetricValue::of_milliseconds(4)}})));
    // Metrics do not come out at the other end, so only the marker shows that they have been
    // handled.
    sync();
    auto entry = statuses->copy("face");
    ASSERT_TRUE(entry && entry->metrics);
    ASSERT_EQ(entry->metrics->entries.size(), 2u);
    EXPECT_EQ(entry->metrics->entries[1].first, "rtt");

    ASSERT_TRUE(events.send(metrics("face", {})));
    sync();
    entry = statuses->copy("face");
    // An empty report is kept as a list without entries, which differs from a provider that has
    // never sent metrics.
    ASSERT_TRUE(entry && entry->metrics);
    EXPECT_TRUE(entry->metrics->entries.empty());
    EXPECT_EQ(fusion.queued(), 0u);  // sync() took everything that was forwarded
}

TEST_F(RelayTest, ReportsOfAProviderThatIsNotRunningAreIgnored) {
    for (auto state : {ModuleState::failed("exited", 1s), ModuleState::stopping(), ModuleState::off("disabled")}) {
        set_module_state(*states, ModuleKey::provider("face"), state);
        ASSERT_TRUE(events.send(status("face", TrackingCapability::Eye, ModuleStatus::active())));
        ASSERT_TRUE(events.send(metrics("face", {{"fps", MetricValue::of_number(1)}})));
        sync();
        EXPECT_FALSE(statuses->copy("face").has_value()) << to_string(state);
    }
    // This name has no state at all, which counts as not running.
    ASSERT_TRUE(events.send(status("ghost", TrackingCapability::Eye, ModuleStatus::active())));
    sync();
    EXPECT_FALSE(statuses->copy("ghost").has_value());
}

TEST_F(RelayTest, EventsReachFusionInArrivalOrder) {
    set_module_state(*states, ModuleKey::provider("face"), ModuleState::running());
    ASSERT_TRUE(events.send(lip_sample("a")));
    ASSERT_TRUE(events.send(status("b", TrackingCapability::Eye, ModuleStatus::active())));
    ASSERT_TRUE(events.send(metrics("face", {})));
    ASSERT_TRUE(events.send(ProviderEvent::Eye{"c", {}, MonotonicClock::now()}));
    std::vector<std::string> ids;
    // Four events go in and three come out, because the metrics between them stay in the relay.
    // The ids a, b and c have no state, which does not hold their events back.
    for (int i = 0; i < 3; ++i) {
        auto e = forwarded();
        ASSERT_TRUE(e.has_value());
        ids.push_back(e->provider_id());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(RelayTest, EventsQueuedTogetherReachFusionTogether) {
    // Forwarded one by one, fusion would wake at the first with the rest
    // still on their way and publish a snapshot for part of the batch; the
    // batch is long so that it cannot all slip through before fusion looks.
    // The wait only bounds a failure: the relay is slow under ThreadSanitizer.
    constexpr size_t kEvents = 10000;
    std::vector<ProviderEvent> together;
    for (size_t i = 0; i < kEvents; ++i) {
        // Even positions are eye samples and odd ones lip samples, so the batch has 5000 of each
        // and must stay together across both kinds.
        if (i % 2 == 0) together.push_back(ProviderEvent::Eye{"face", {}, MonotonicClock::now()});
        else together.push_back(lip_sample("face"));
    }
    ASSERT_TRUE(events.send_all(together));
    std::vector<ProviderEvent> seen;
    // One receive call takes what is queued at that moment. All 10000 events are there only if the
    // relay handed them over in one step.
    ASSERT_EQ(fusion.recv_all_into(seen, 30s), RecvStatus::Value);
    EXPECT_EQ(seen.size(), kEvents);
}

TEST_F(RelayTest, ClosedFusionDropsStatusesButEndsOnTheNextSample) {
    set_module_state(*states, ModuleKey::provider("face"), ModuleState::running());
    // Replacing the only receiver closes the channel to fusion while the relay is still running.
    fusion = Receiver<ProviderEvent>();
    ASSERT_TRUE(events.send(status("face", TrackingCapability::Eye, ModuleStatus::active())));
    // Nothing can come out of the closed channel, so the test polls the table to learn that the
    // status was handled. Failing to forward a status must not end the relay; failing to forward a
    // sample does.
    ASSERT_TRUE(eventually([&] { return statuses->copy("face").has_value(); }));
    EXPECT_FALSE(ended.load());
    ASSERT_TRUE(events.send(lip_sample("face")));
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

TEST_F(RelayTest, EndsWhenEverySenderIsGone) {
    // The fixture holds the only sender, so dropping it closes the channel and the relay ends
    // without a cancel.
    events = Sender<ProviderEvent>();
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

TEST_F(RelayTest, EndsPromptlyOnCancelWithNoEvents) {
    std::this_thread::sleep_for(150ms);  // at least one empty 100 ms wait
    const auto before = std::chrono::steady_clock::now();
    token.cancel();
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    // The relay wakes from its empty wait at short intervals, so the cancel is noticed well within
    // this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

}  // namespace
}  // namespace mv_runtime
