// test-labels: unit tsan
#include <pthread.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mv_core/fusion.hpp"
#include "mv_base/log.hpp"

namespace mv_core {

using namespace mv_base;
namespace {

using namespace std::chrono_literals;

// Bounds are generous: a loaded machine must not fail these, only a loop that
// does not tick, drain or stop.
constexpr auto kPatience = 10s;

// The owner ids decide which provider's events count: the tests below send lip events as "face" to
// match `lip_owner`, and one clears that field to switch the lip side off.
FusionParams params_with_tick(std::chrono::nanoseconds tick) {
    FusionParams p;
    p.eye_owner = "eyes";
    p.lip_owner = "face";
    p.tick = tick;
    return p;
}

// Runs the real fusion loop on its own thread while the test keeps the other ends: the params, the
// published snapshots, the cancel token and the event sender. A test calls start() first and then
// talks to the loop through these.
class FusionThread : public ::testing::Test {
protected:
    void start(FusionParams initial) {
        // Sent before the spawn, so the loop starts with the test's tick and not with the default
        // params.
        params.send(std::move(initial));
        auto [tx, rx] = make_channel<ProviderEvent>();
        sender = std::move(tx);
        auto spawned = spawn_fusion(params, std::move(rx), snapshots, token);
        ASSERT_TRUE(spawned.ok());
        thread = std::move(spawned).release_value();
    }
    void TearDown() override {
        // The loop sees a cancel between waits; closing the channel wakes a
        // wait on a long tick at once, as the relay's end does in the program.
        token.cancel();
        sender = Sender<ProviderEvent>();
        // Not joinable when the test has joined the thread itself or when start() failed before
        // storing it.
        if (thread.joinable()) thread.join();
    }

    Watch<FusionParams> params{FusionParams{}};
    // The initial snapshot does not count as newer than version 0, so `wait_newer(0, ...)` returns
    // the first one the loop publishes.
    Watch<TrackingSnapshot> snapshots{TrackingSnapshot::initial(MonotonicClock::now())};
    CancelToken token;
    Sender<ProviderEvent> sender;
    mv_base::Thread thread;
};

// How many snapshots are published within `window` after `from`.
uint64_t published_within(const Watch<TrackingSnapshot>& snapshots, uint64_t from, std::chrono::nanoseconds window) {
    // One fixed deadline for all waits: each wait gets the time that is left, so a steady stream
    // of snapshots cannot stretch the window.
    const auto end = MonotonicClock::now() + window;
    uint64_t last = from;
    while (MonotonicClock::now() < end) {
        auto next = snapshots.wait_newer(last, end - MonotonicClock::now());
        if (next) last = next->version;
    }
    // Subtracting versions also counts snapshots that were replaced between two waits: from 3 to 5
    // gives 2, even if version 4 was not seen here.
    return last - from;
}

TEST_F(FusionThread, PublishesTheFirstTickThenOnlyWhatChanges) {
    start(params_with_tick(20ms));
    auto first = snapshots.wait_newer(0, kPatience);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value.eye_status, ModuleStatus::starting());
    EXPECT_EQ(first->value.lip_status, ModuleStatus::starting());
    EXPECT_EQ(first->value.pupil_dilation, 0.5f);

    // Linux limits a thread name to 16 bytes with its terminator, and the call refuses a smaller
    // buffer.
    char name[16] = {};
    ASSERT_EQ(pthread_getname_np(thread.native_handle(), name, sizeof name), 0);
    EXPECT_STREQ(name, "fusion");

    // Ticks that change nothing wake no reader.
    EXPECT_EQ(published_within(snapshots, first->version, 300ms), 0u);
}

TEST_F(FusionThread, NewParamsWakeTheLoopAndArePublishedWithinTheirTick) {
    start(params_with_tick(1h));
    auto first = snapshots.wait_newer(0, 2s);  // the first tick waits for its hour
    EXPECT_FALSE(first);
    FusionParams next = params_with_tick(2ms);
    // Without a lip owner the status is inactive instead of starting, so the value checked below
    // can come only from the new params.
    next.lip_owner = std::nullopt;
    params.send(next);
    auto seen = snapshots.wait_newer(0, kPatience);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->value.lip_status, ModuleStatus::inactive());
}

TEST_F(FusionThread, ACapabilityTurningStaleIsPublishedWithoutAnEvent) {
    FusionParams p = params_with_tick(1h);
    // With a tick of an hour, the loop has to wake for the stale limit itself, or the second wait
    // below runs out.
    p.stale = 100ms;
    start(p);
    LipSample lip;
    lip.expressions.fill(0.5f);
    ASSERT_TRUE(sender.send(ProviderEvent::Lip{"face", MonotonicClock::now(), lip}));
    auto active = snapshots.wait_newer(0, kPatience);
    ASSERT_TRUE(active);
    ASSERT_EQ(active->value.lip_status, ModuleStatus::active());
    // Taken once the active snapshot has been seen, so a little after the sample's own time. If
    // that took 4 ms, the stale snapshot follows about 96 ms later, which is why the bound is 90
    // ms and not 100 ms.
    const auto sent = MonotonicClock::now();
    auto stale = snapshots.wait_newer(active->version, kPatience);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->value.lip_status, ModuleStatus::degraded("stale"));
    EXPECT_GE(MonotonicClock::now() - sent, 90ms);
    // Staleness is published once; a lip that stays stale wakes no reader again.
    EXPECT_EQ(published_within(snapshots, stale->version, 300ms), 0u);
}

TEST_F(FusionThread, ABatchOfEventsIsPublishedWithoutWaitingForTheTick) {
    start(params_with_tick(1h));
    LipSample lip;
    lip.expressions.fill(0.5f);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(sender.send(ProviderEvent::Lip{"face", MonotonicClock::now(), lip}));
    TrackingSnapshot last;
    uint64_t version = 0;
    // The loop may take the five events in one batch or in several, so intermediate snapshots are
    // accepted until one is active. If none comes, the wait returns nothing and the default `last`
    // fails the checks.
    while (auto next = snapshots.wait_newer(version, kPatience)) {
        version = next->version;
        last = next->value;
        if (last.lip_status == ModuleStatus::active()) break;
    }
    EXPECT_EQ(last.lip_status, ModuleStatus::active());
    EXPECT_EQ(last.expressions[Expression::JawOpen.index()], 0.5f);
}

TEST_F(FusionThread, ClosedChannelIsDrainedThenStopsTheLoop) {
    // mkdtemp() writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/mirava-fusion-thread-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    log::Settings settings;
    settings.has_console = false;
    settings.config_file = dir / "mirava.toml";
    ASSERT_EQ(log::init(settings), log::Output::File);

    start(params_with_tick(1h));
    LipSample lip;
    lip.expressions.fill(0.25f);
    ASSERT_TRUE(sender.send(ProviderEvent::Lip{"face", MonotonicClock::now(), lip}));
    // Closes the channel while the sample may still be queued. The loop must handle what is left
    // before it stops, and the long tick cannot do the publishing for it.
    sender = Sender<ProviderEvent>();
    thread.join();  // ends by itself: no cancel

    const TrackingSnapshot last = snapshots.current().value;
    EXPECT_EQ(last.lip_status, ModuleStatus::active());
    EXPECT_EQ(last.expressions[Expression::JawOpen.index()], 0.25f);

    // Replaces the file settings before the log is read and its directory removed.
    log::init(log::Settings{});
    std::ifstream in(dir / "mirava.log");
    std::stringstream text;
    text << in.rdbuf();
    const std::string log_text = text.str();
    // The stop message must appear exactly once, so a second search starts just behind the first
    // hit.
    const auto first = log_text.find("fusion stopped");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log_text.find("fusion stopped", first + 1), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST_F(FusionThread, CancelStopsTheLoopAtOnceWhateverTheTick) {
    start(params_with_tick(1h));
    const auto t0 = MonotonicClock::now();
    token.cancel();
    // The sender is still alive: only the token ends the loop, which drops
    // the receiver as it returns.
    while (sender.receiver_alive() && MonotonicClock::now() - t0 < 5s) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(sender.receiver_alive());
    thread.join();
}

}  // namespace
}  // namespace mv_core
