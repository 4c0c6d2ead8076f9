// test-labels: unit tsan
#include "mv_runtime/supervisor.hpp"

#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"

#include "mv_base/log.hpp"
#include "mv_base/thread.hpp"

namespace mv_runtime {
namespace {

using mirava_testing::eventually;
using mirava_testing::LogCapture;

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;



// Restart delays as the module threads ask for them. Once `limit` have been
// asked for, the wait blocks until the module is cancelled.
struct DelayRecorder {
    // Module threads push delays while the test thread reads them, so access to `delays` goes
    // through this lock.
    std::mutex lock;
    std::vector<std::chrono::nanoseconds> delays;
    // Set it before starting a module, because the wait reads it without the lock. At the default
    // of 0 even the first delay blocks, so a test that never sets it gets no second attempt.
    size_t limit = 0;

    // Returns a copy, so a caller can match against it while module threads keep adding delays.
    std::vector<std::chrono::nanoseconds> seen() {
        std::lock_guard guard(lock);
        return delays;
    }
    size_t count() { return seen().size(); }

    // The returned function holds a pointer to this recorder, which therefore has to outlive the
    // module threads that call it. Its result tells the caller whether the module was cancelled:
    // true ends the restarts, false allows the next attempt at once.
    std::function<bool(const CancelToken&, std::chrono::nanoseconds)> wait() {
        return [this](const CancelToken& token, std::chrono::nanoseconds delay) {
            size_t n;
            {
                // Counting in the same locked block as the push gives each delay its own number.
                // The lock is released before the wait below, or `seen()` would hang for as long
                // as a module is parked there.
                std::lock_guard guard(lock);
                delays.push_back(delay);
                n = delays.size();
            }
            // The current delay is already counted in `n`. With a limit of 3 the first two delays
            // return at once, and the third parks the thread with its failed state still in place
            // for the test to read.
            if (n >= limit) return token.wait_for(1h);
            return token.is_cancelled();
        };
    }
};

// Turns a lambda into a consumer, so each test can write its module's behaviour inline. `run`
// takes the context by value and lends it to the body, which may use it by reference until it
// returns.
class LambdaConsumer final : public Consumer {
public:
    explicit LambdaConsumer(std::function<Result<void>(ConsumerContext&)> body) : m_body(std::move(body)) {}
    std::string name() const override { return "test"; }
    Result<void> run(ConsumerContext context) override { return m_body(context); }

private:
    std::function<Result<void>(ConsumerContext&)> m_body;
};

class LambdaProvider final : public Provider {
public:
    explicit LambdaProvider(std::function<Result<void>(ProviderContext&)> body) : m_body(std::move(body)) {}
    std::string id() const override { return "test"; }
    // Reports both capabilities whatever the test is about. What a module may deliver is set by
    // the bits passed to `start_provider`: the thread-name test passes 1 and finds 1 in its
    // context, not 3.
    CapabilitySet capabilities() const override { return CapabilitySet::both(); }
    Result<void> run(ProviderContext context) override { return m_body(context); }

private:
    std::function<Result<void>(ProviderContext&)> m_body;
};

// Each call of the factory builds a new consumer with its own copy of `body`. State that has to
// carry over from one attempt to the next must therefore be captured by reference or through a
// shared pointer, not by value.
ConsumerFactory consumer_running(std::function<Result<void>(ConsumerContext&)> body) {
    return [body]() -> Result<std::unique_ptr<Consumer>> { return std::unique_ptr<Consumer>(new LambdaConsumer(body)); };
}

ProviderFactory provider_running(std::function<Result<void>(ProviderContext&)> body) {
    return [body]() -> Result<std::unique_ptr<Provider>> { return std::unique_ptr<Provider>(new LambdaProvider(body)); };
}

// Declared after the locals a module's body uses, so that every module has
// stopped before they go away, even when an assertion leaves the test early.
struct ShutdownOnExit {
    // A reference to the fixture's optional, not to the supervisor inside it, so the destructor
    // can tell when none was created.
    std::optional<Supervisor>& supervisor;
    ~ShutdownOnExit() {
        if (supervisor) supervisor->shutdown();
    }
};

// `wait_for` returns true once the token is cancelled and false when the hour runs out, so a
// timeout just starts another wait.
Result<void> until_cancelled(const CancelToken& token) {
    while (!token.wait_for(1h)) {
    }
    return ok();
}

// Tests call `start()` themselves instead of getting a supervisor from `SetUp`, because the delay
// limit and any special timing have to be in place before the first module thread runs.
class SupervisorTest : public ::testing::Test {
protected:
    void start(SupervisorTiming timing = {}) {
        // Fills in only a missing wait, so a test can pass its own clock or stop timeout and still
        // have its restart delays recorded instead of slept through.
        if (!timing.restart_wait) timing.restart_wait = delays.wait();
        auto created = Supervisor::create(FusionParams{}, std::move(timing));
        ASSERT_TRUE(created.ok()) << format_error_chain(created.error());
        supervisor.emplace(std::move(created).value());
    }

    // Gives "(none)" for a key with no recorded state, which keeps a missing entry apart from
    // "stopped" or "off".
    std::string state_text(ModuleKeyView key) {
        auto states = supervisor->module_states();
        auto it = states.find(key);
        return it == states.end() ? std::string("(none)") : to_string(it->second);
    }

    // Module threads change their state on their own time, so this polls instead of looking once.
    // Use `state_text` directly only where an earlier step guarantees that the state is already
    // set.
    bool state_becomes(ModuleKeyView key, std::string_view text) {
        return eventually([&] { return state_text(key) == text; });
    }

    DelayRecorder delays;
    // Last: shut down before the recorder it waits with goes away.
    std::optional<Supervisor> supervisor;
};

TEST(RestartDelay, DoublesFromOneSecondUpToTheLimit) {
    std::vector<std::chrono::nanoseconds> got;
    for (unsigned n = 0; n < 9; ++n) got.push_back(restart_delay(n));
    // The delay is 2^n seconds, cut at 30s: n = 4 gives 16s, and n = 5 would give 32s and so
    // becomes 30s.
    EXPECT_THAT(got, ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s));
    // A count far beyond the width of any integer shift must still give the cap, not wrap round to
    // a short delay.
    EXPECT_EQ(restart_delay(1000), 30s);
    // The second argument replaces the cap: n = 3 would give 8s, which is cut to 5s.
    EXPECT_EQ(restart_delay(3, 5s), 5s);
}

TEST(OwnedCapabilities, NeedsTheExactOwnerName) {
    struct Case {
        std::optional<std::string> eye, lip;
        uint8_t offered;
        uint8_t want;
    };
    // Eye is bit 1 and lip is bit 2. The result keeps the offered bits whose owner is exactly
    // "face". In the second row "face" owns the eye but offers only the lip, so 1 and 2 share no
    // bit and the result is 0. In the last row it offers both but owns only the lip, which leaves
    // 2.
    const Case cases[] = {
        {"face", std::nullopt, 3, 1},
        {"face", std::nullopt, 2, 0},
        {"face", "face", 3, 3},
        {std::nullopt, "face", 1, 0},
        {"faces", "fac", 3, 0},  // merely sharing a beginning does not count
        {"other", "face", 3, 2},
    };
    // On a failure the message names both owners. The offered bits are cast to int because a
    // `uint8_t` would be printed as a character.
    for (const auto& c : cases)
        EXPECT_EQ(owned_capabilities(FusionOwners{c.eye, c.lip}, "face", c.offered), c.want)
            << c.eye.value_or("-") << " " << c.lip.value_or("-") << " " << int(c.offered);
}

TEST(ModuleKeys, KeepTheirNameAndCutOnlyTheOsThreadName) {
    EXPECT_EQ(ModuleKey::provider("steamlink_eyes").text(), "provider:steamlink_eyes");
    EXPECT_EQ(fmt::format("{}", ModuleKey::consumer("osc")), "consumer:osc");
    // The kind is compared before the name, so a consumer called "zzz" still comes before a
    // provider called "aaa".
    EXPECT_LT(ModuleKey::consumer("zzz"), ModuleKey::provider("aaa"));
    // Linux allows a thread name 15 bytes plus the terminating zero. "provider:" takes 9 of them,
    // which leaves 6 for "steaml".
    EXPECT_EQ(os_thread_name("provider:steamlink_eyes"), "provider:steaml");
    EXPECT_EQ(os_thread_name("consumer:osc"), "consumer:osc");
    // "provider:kamerä": the 15th byte is the first half of "ä".
    EXPECT_EQ(os_thread_name("provider:kamer\xC3\xA4x"), "provider:kamer");
    const ModuleKey key(SectionKind::Consumer, "vrchat");
    EXPECT_EQ(key.kind, SectionKind::Consumer);
    EXPECT_EQ(key.name, "vrchat");
    EXPECT_EQ(key, ModuleKey::consumer("vrchat"));
    EXPECT_NE(key, ModuleKey::provider("vrchat"));
}

TEST(ModuleKeys, SortAsTheirTextsDoByteByByte) {
    // Bytes above 0x7F sort after ASCII, a name before its own extensions.
    std::vector<ModuleKey> keys = {
        ModuleKey::provider("demo_2"), ModuleKey::provider("demo"), ModuleKey::consumer("z"),
        ModuleKey::provider("Demo"),   ModuleKey::provider("d\xC3\xA9mo"), ModuleKey::consumer(""),
        ModuleKey::consumer("vrchat"), ModuleKey::provider(""), ModuleKey::consumer("vrchat_oscquery"),
    };
    // The texts are collected before the keys are sorted, then sorted on their own, so the two
    // orders are reached independently and can be compared.
    std::vector<std::string> texts;
    for (const auto& key : keys) texts.push_back(key.text());
    std::sort(keys.begin(), keys.end());
    // `std::string` compares bytes as unsigned values. That puts "provider:Demo" before
    // "provider:demo", then "provider:demo_2", and the name with the 0xC3 byte last, since 0xC3 is
    // greater than 'e'.
    std::sort(texts.begin(), texts.end());
    std::vector<std::string> sorted;
    for (const auto& key : keys) sorted.push_back(key.text());
    EXPECT_EQ(sorted, texts);
}

TEST_F(SupervisorTest, ModuleThreadCarriesTheCutKeyAsItsOsNameAndGetsItsContext) {
    start();
    // Set before the start, so that the context built for the module already carries a preview.
    supervisor->set_camera_preview_wanted(true);
    std::mutex lock;
    std::string os_name, instance;
    uint8_t caps = 0;
    bool has_preview = false;
    ShutdownOnExit stop_first{supervisor};
    ASSERT_TRUE(supervisor
                    ->start_provider("steamlink_eyes",
                                     provider_running([&](ProviderContext& c) {
                                         // Larger than the 16 bytes Linux needs for a thread name,
                                         // so the call doesn't fail for lack of room.
                                         char name[32] = {};
                                         pthread_getname_np(pthread_self(), name, sizeof name);
                                         {
                                             // The four values are written under one lock, so once
                                             // the test sees a name it can rely on the other three
                                             // as well. The block ends before the wait for
                                             // cancellation, which would otherwise keep the test
                                             // from ever taking the lock.
                                             std::lock_guard guard(lock);
                                             os_name = name;
                                             instance = c.instance_id;
                                             caps = c.capabilities.bits;
                                             has_preview = c.camera_preview.has_value();
                                         }
                                         return until_cancelled(c.stop_token);
                                     }),
                                     1, TomlTable{})
                    .ok());
    ASSERT_TRUE(state_becomes(ModuleKey::provider("steamlink_eyes"), "running"));
    // The state "running" doesn't prove that the body has got as far as storing its name, so the
    // test waits for the name too.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return !os_name.empty();
    }));
    // Declared after `stop_first`, so it is released before the shutdown at the end of the test.
    std::lock_guard guard(lock);
    EXPECT_EQ(os_name, "provider:steaml");
    EXPECT_EQ(instance, "steamlink_eyes");
    EXPECT_EQ(caps, 1);
    EXPECT_TRUE(has_preview);
}

TEST_F(SupervisorTest, ARunThatReturnsIsFailedWithExitedAndRestartedAfterGrowingDelays) {
    LogCapture logs;
    delays.limit = 8;
    start();
    ASSERT_TRUE(supervisor->start_consumer("osc", consumer_running([](ConsumerContext&) { return ok(); }), {}).ok());
    ASSERT_TRUE(eventually([&] { return delays.count() >= 8; }));
    // Each run returns at once, so no attempt is long enough to start the delays over. The first
    // seven waits come straight back and the eighth parks the thread.
    EXPECT_THAT(delays.seen(), ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s));
    // Read without polling: this relies on the supervisor recording the failed state before it
    // asks for the delay, since the eighth delay is all the test has waited for.
    EXPECT_EQ(state_text(ModuleKey::consumer("osc")), "failed: exited (retry in 30s)");
    // Cancels the parked wait. The state then goes from failed to "stopped", so no retry is
    // announced for a module that is no longer there.
    supervisor->stop(ModuleKey::consumer("osc"));
    EXPECT_EQ(state_text(ModuleKey::consumer("osc")), "stopped");
    const std::string text = logs.text();
    EXPECT_THAT(text, HasSubstr("consumer:osc: exited; restarting in 1s\n"));
    EXPECT_THAT(text, HasSubstr("consumer:osc: exited; restarting in 30s\n"));
}

TEST_F(SupervisorTest, FirstFailureShowsTheOneSecondRetry) {
    delays.limit = 1;
    start();
    ASSERT_TRUE(supervisor->start_consumer("osc", consumer_running([](ConsumerContext&) { return ok(); }), {}).ok());
    EXPECT_TRUE(state_becomes(ModuleKey::consumer("osc"), "failed: exited (retry in 1s)"));
}

// The start-up summary: a start that fails soon after it began (a port
// held) is listed as retrying, not as running; a healthy module as running;
// a module that is off as off.
TEST_F(SupervisorTest, TheSettledSummaryListsAFailingStartAsRetrying) {
    delays.limit = 1;
    start();
    ShutdownOnExit stop_first{supervisor};
    ASSERT_TRUE(supervisor
                    ->start_consumer("oscquery", consumer_running([](ConsumerContext&) {
                                         // Long enough for the module to count as started before
                                         // it fails, yet well inside the 300ms that the summary
                                         // waits below.
                                         std::this_thread::sleep_for(20ms);
                                         return Result<void>(Error::message("Address in use").context("OSCQuery"));
                                     }),
                                     {})
                    .ok());
    ASSERT_TRUE(supervisor->start_consumer("osc", consumer_running([](ConsumerContext& c) {
                                               return until_cancelled(c.stop_token);
                                           }),
                                           {})
                    .ok());
    // A state can be recorded for a key that never had a thread, and it has to appear in the
    // summary beside the started modules.
    supervisor->set_module_state(ModuleKey::consumer("vrchat"), ModuleState::off("disabled"));

    std::map<std::string, std::string, std::less<>> lines;
    // The summary puts the retry first, "retrying in 1s: ...", where `to_string` gives "failed:
    // ... (retry in 1s)". A key missing from the result would read as an empty string below and
    // fail its check.
    for (const auto& [key, state] : supervisor->settled_module_states(300ms, 5s)) lines[key.text()] = summary_text(state);
    EXPECT_EQ(lines["consumer:oscquery"], "retrying in 1s: OSCQuery: Address in use");
    EXPECT_EQ(lines["consumer:osc"], "running");
    EXPECT_EQ(lines["consumer:vrchat"], "off: disabled");
}

TEST_F(SupervisorTest, TheSettledSummaryWaitsNoLongerThanItsLimitNorPastAStop) {
    start();
    ShutdownOnExit stop_first{supervisor};
    ASSERT_TRUE(supervisor->start_consumer("osc", consumer_running([](ConsumerContext& c) {
                                               return until_cancelled(c.stop_token);
                                           }),
                                           {})
                    .ok());
    auto t0 = MonotonicClock::now();
    // The first duration, an hour, can't pass during the test, so the call returns only because
    // the second one, 50ms, limits the whole wait.
    EXPECT_EQ(to_string(supervisor->settled_module_states(1h, 50ms).at(ModuleKey::consumer("osc"))), "running");
    EXPECT_LT(MonotonicClock::now() - t0, 1s);
    // With both durations at an hour, the cancelled root token is the one thing that can end the
    // next call early.
    supervisor->stop_token().cancel();
    t0 = MonotonicClock::now();
    (void)supervisor->settled_module_states(1h, 1h);
    EXPECT_LT(MonotonicClock::now() - t0, 1s);
}

TEST_F(SupervisorTest, FactoryErrorIsTheFailureTextWithItsCauses) {
    delays.limit = 1;
    start();
    ConsumerFactory failing = []() -> Result<std::unique_ptr<Consumer>> {
        return Error::message("no route to host").context("connecting to 127.0.0.1:9000");
    };
    // The start itself succeeds even though the factory fails. The factory runs as part of the
    // attempt, so its error becomes the module's state and is retried like a failed run.
    ASSERT_TRUE(supervisor->start_consumer("osc", failing, {}).ok());
    // Context is put in front of the cause, so the text reads from the outer step to the inner
    // one.
    EXPECT_TRUE(state_becomes(ModuleKey::consumer("osc"),
                              "failed: connecting to 127.0.0.1:9000: no route to host (retry in 1s)"));
}

// Attempt lengths come from a fake clock that each run moves on.
TEST_F(SupervisorTest, ARunLongerThanSixtySecondsStartsTheDelaysOver) {
    delays.limit = 6;
    // The clock is shared by the supervisor's `now` and the module body. Both hold it by shared
    // pointer, so this test needs no `ShutdownOnExit` to keep it alive.
    auto clock = std::make_shared<std::atomic<int64_t>>(0);
    const Instant base = MonotonicClock::now();
    SupervisorTiming timing;
    timing.now = [clock, base] { return base + std::chrono::nanoseconds(clock->load()); };
    start(std::move(timing));

    // How far each attempt moves the clock. The third attempt's 60.5s clears the count, so its
    // delay is 1s again. The fifth attempt's 60s doesn't, so the delays go on from 2s to 4s and
    // then 8s.
    const std::vector<std::chrono::nanoseconds> lengths = {0s, 0s, 60500ms, 0s, 60s, 0s};
    auto attempt = std::make_shared<std::atomic<size_t>>(0);
    ASSERT_TRUE(supervisor
                    ->start_consumer("osc", consumer_running([=](ConsumerContext&) {
                                         const size_t i = attempt->fetch_add(1);
                                         if (i < lengths.size()) clock->fetch_add(lengths[i].count());
                                         return ok();
                                     }),
                                     {})
                    .ok());
    ASSERT_TRUE(eventually([&] { return delays.count() >= 6; }));
    // 60.5 s resets the count; exactly 60 s does not.
    EXPECT_THAT(delays.seen(), ElementsAre(1s, 2s, 1s, 2s, 4s, 8s));
}

TEST_F(SupervisorTest, CancelDuringTheDelayEndsTheThreadWithoutAnotherAttempt) {
    delays.limit = 1;
    start();
    std::atomic<int> attempts{0};
    ShutdownOnExit stop_first{supervisor};
    ASSERT_TRUE(supervisor
                    ->start_consumer("osc", consumer_running([&](ConsumerContext&) {
                                         ++attempts;
                                         return ok();
                                     }),
                                     {})
                    .ok());
    ASSERT_TRUE(state_becomes(ModuleKey::consumer("osc"), "failed: exited (retry in 1s)"));
    supervisor->stop(ModuleKey::consumer("osc"));
    EXPECT_EQ(state_text(ModuleKey::consumer("osc")), "stopped");
    // `stop` has reported "stopped" by now, so the module thread can't add another attempt after
    // this check.
    EXPECT_EQ(attempts.load(), 1);
}

TEST_F(SupervisorTest, CancelDuringARunRecordsNoFailureAndNoWarning) {
    LogCapture logs;
    start();
    ASSERT_TRUE(supervisor
                    ->start_consumer("osc", consumer_running([](ConsumerContext& c) {
                                         (void)until_cancelled(c.stop_token);
                                         return Result<void>(Error::message("socket closed"));
                                     }),
                                     {})
                    .ok());
    ASSERT_TRUE(state_becomes(ModuleKey::consumer("osc"), "running"));
    supervisor->stop(ModuleKey::consumer("osc"));
    EXPECT_EQ(state_text(ModuleKey::consumer("osc")), "stopped");
    // No delay was asked for, so the supervisor never treated the end of the run as something to
    // restart.
    EXPECT_TRUE(delays.seen().empty());
    EXPECT_THAT(logs.text(), Not(HasSubstr("consumer:osc")));
}

TEST_F(SupervisorTest, StopOfAKeyWithoutAThreadChangesNothing) {
    start();
    supervisor->set_module_state(ModuleKey::provider("face"), ModuleState::off("disabled"));
    // With no thread to end, the "off" reason stays in place and isn't replaced by "stopped".
    supervisor->stop(ModuleKey::provider("face"));
    EXPECT_EQ(state_text(ModuleKey::provider("face")), "off: disabled");
    // Removes the entry altogether, which leaves the map empty: the supervisor lists no states of
    // its own.
    supervisor->forget_state(ModuleKey::provider("face"));
    EXPECT_TRUE(supervisor->module_states().empty());
}

TEST_F(SupervisorTest, AThrowingModuleIsLoggedAndRestartedWhileTheProcessLives) {
    LogCapture logs;
    delays.limit = 3;
    start();
    // Throws from the factory, before any provider exists, so the guard around an attempt has to
    // cover construction as well as `run`.
    ProviderFactory throwing = []() -> Result<std::unique_ptr<Provider>> { throw std::runtime_error("boom"); };
    ASSERT_TRUE(supervisor->start_provider("face", throwing, 3, {}).ok());
    ASSERT_TRUE(eventually([&] { return delays.count() >= 3; }));
    // The third delay is the one that parks, after 1s and 2s, so the state shows 4s. The
    // "panicked: " prefix marks an exception, as opposed to an error that was returned.
    EXPECT_EQ(state_text(ModuleKey::provider("face")), "failed: panicked: boom (retry in 4s)");
    supervisor->stop(ModuleKey::provider("face"));
    EXPECT_EQ(state_text(ModuleKey::provider("face")), "stopped");
    const std::string text = logs.text();
    EXPECT_THAT(text, HasSubstr("thread 'provider:face' ended by an uncaught exception: boom"));
    EXPECT_THAT(text, HasSubstr("provider:face: panicked: boom; restarting in 1s"));
}

// A provider that ignores its token until the test lets it go.
class StuckModuleTest : public SupervisorTest {
protected:
    void SetUp() override {
        SupervisorTiming timing;
        // Short, so that `stop` gives up on the stuck module quickly. A module that heeds its
        // token ends well before this.
        timing.stop_timeout = 50ms;
        timing.stop_poll = 1ms;
        start(std::move(timing));
    }
    void TearDown() override {
        release.cancel();
        ASSERT_TRUE(eventually([&] { return old_thread_done->load(); }));
    }

    // Signals once the stuck thread has let go of everything it holds.
    struct OnRelease {
        std::shared_ptr<std::atomic<bool>> flag;
        ~OnRelease() { flag->store(true); }
    };

    ProviderFactory stuck_factory() {
        auto guard = std::make_shared<OnRelease>(OnRelease{old_thread_done});
        // A copy that shares its state with `release`, so cancelling `release` in a test wakes the
        // module without the module reaching into the fixture.
        CancelToken gate = release;
        return [guard, gate]() -> Result<std::unique_ptr<Provider>> {
            return std::unique_ptr<Provider>(new LambdaProvider([gate](ProviderContext& c) {
                // Sent before blocking, so that tests can wait for a status entry as proof that
                // the module has reached its body.
                c.send_status(TrackingCapability::Eye, ModuleStatus::active());
                (void)gate.wait_for(1h);
                return ok();
            }));
        };
    }

    CancelToken release;
    std::shared_ptr<std::atomic<bool>> old_thread_done = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(StuckModuleTest, IsLeftToFinishAsStoppingAndLosesItsStatus) {
    LogCapture logs;
    ASSERT_TRUE(supervisor->start_provider("face", stuck_factory(), 1, {}).ok());
    ASSERT_TRUE(eventually([&] { return supervisor->provider_statuses("face").has_value(); }));

    const auto before = std::chrono::steady_clock::now();
    supervisor->stop(ModuleKey::provider("face"));
    // `stop` blocks for the full timeout before it leaves the thread behind.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
    EXPECT_EQ(state_text(ModuleKey::provider("face")), "stopping (stuck)");
    // The status entry and the thread record go at once, though the module itself is still
    // running, so nothing keeps showing the status of a module that was told to stop.
    EXPECT_FALSE(supervisor->provider_statuses("face").has_value());
    EXPECT_FALSE(supervisor->has_thread(ModuleKey::provider("face")));
    EXPECT_THAT(logs.text(), HasSubstr("provider:face: didn't stop within 50ms; leaving it to finish on its own"));

    release.cancel();
    // The thread left behind records its own end: once released, it turns "stopping (stuck)" into
    // "stopped".
    EXPECT_TRUE(state_becomes(ModuleKey::provider("face"), "stopped"));
}

TEST_F(StuckModuleTest, AbandonLetsEveryThreadGoAtOnceAndSaysNothing) {
    LogCapture logs;
    ASSERT_TRUE(supervisor->start_provider("face", stuck_factory(), 1, {}).ok());
    ASSERT_TRUE(state_becomes(ModuleKey::provider("face"), "running"));
    // Kept from before `abandon`, so the test can still end the relay and fusion threads
    // afterwards.
    const CancelToken root = supervisor->stop_token();

    supervisor->abandon();
    EXPECT_FALSE(root.is_cancelled()) << "nothing is told to stop";
    EXPECT_FALSE(supervisor->has_thread(ModuleKey::provider("face")));
    // The module, the relay and fusion still run, and are counted.
    EXPECT_GE(mv_base::threads_left_running(), 3u);
    supervisor->shutdown();  // nothing left to wait for
    EXPECT_EQ(logs.text().find("didn't stop"), std::string::npos);

    // Both tokens are needed: the stuck module ignores the root token, and the relay and fusion
    // don't know about `release`.
    root.cancel();
    release.cancel();
    EXPECT_TRUE(mv_base::wait_for_threads_left_running(10s));
    EXPECT_EQ(state_text(ModuleKey::provider("face")), "stopped");
}

TEST_F(StuckModuleTest, EndingLateDoesNotClobberANewerStartOfTheSameKey) {
    ASSERT_TRUE(supervisor->start_provider("face", stuck_factory(), 1, {}).ok());
    ASSERT_TRUE(state_becomes(ModuleKey::provider("face"), "running"));
    supervisor->stop(ModuleKey::provider("face"));
    ASSERT_EQ(state_text(ModuleKey::provider("face")), "stopping (stuck)");

    // The new provider offers only the lip (2) and the stuck one only the eye (1), so the status
    // entry shows which of the two it came from.
    ASSERT_TRUE(supervisor
                    ->start_provider("face", provider_running([](ProviderContext& c) {
                                         c.send_status(TrackingCapability::Lip, ModuleStatus::active());
                                         return until_cancelled(c.stop_token);
                                     }),
                                     2, {})
                    .ok());
    ASSERT_TRUE(eventually([&] {
        auto entry = supervisor->provider_statuses("face");
        return entry && entry->lip.has_value();
    }));

    release.cancel();
    ASSERT_TRUE(eventually([&] { return old_thread_done->load(); }));
    EXPECT_EQ(state_text(ModuleKey::provider("face")), "running");
    auto entry = supervisor->provider_statuses("face");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->lip, ModuleStatus::active());
}

TEST_F(StuckModuleTest, EndingLateKeepsTheOffReasonTheRuntimeRecorded) {
    ASSERT_TRUE(supervisor->start_provider("face", stuck_factory(), 1, {}).ok());
    ASSERT_TRUE(state_becomes(ModuleKey::provider("face"), "running"));
    supervisor->stop(ModuleKey::provider("face"));
    // Recorded after the stop, so it replaces "stopping (stuck)" while the old thread is still
    // around.
    supervisor->set_module_state(ModuleKey::provider("face"), ModuleState::off("disabled"));
    release.cancel();
    ASSERT_TRUE(eventually([&] { return old_thread_done->load(); }));
    EXPECT_EQ(state_text(ModuleKey::provider("face")), "off: disabled");
}

TEST_F(SupervisorTest, RestartingAKeyStopsTheOldThreadFirst) {
    start();
    // `running` counts the bodies active now and `most` the highest count seen. If the two threads
    // ever overlapped, the second body would count 2 and `most` would keep that, even after the
    // first had ended.
    std::atomic<int> running{0}, most{0};
    ShutdownOnExit stop_first{supervisor};
    auto body = [&](ConsumerContext& c) {
        const int now = ++running;
        int seen = most.load();
        // Raises `most` without losing a higher value from another thread: a failed exchange
        // reloads `seen`, and the loop ends once `seen` is at least `now`.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        auto r = until_cancelled(c.stop_token);
        --running;
        return r;
    };
    ASSERT_TRUE(supervisor->start_consumer("osc", consumer_running(body), {}).ok());
    ASSERT_TRUE(state_becomes(ModuleKey::consumer("osc"), "running"));
    ASSERT_TRUE(supervisor->start_consumer("osc", consumer_running(body), {}).ok());
    ASSERT_TRUE(state_becomes(ModuleKey::consumer("osc"), "running"));
    // The state can say "running" before the new body has counted itself, so the test waits for
    // the count before it reads the peak.
    ASSERT_TRUE(eventually([&] { return running.load() == 1; }));
    EXPECT_EQ(most.load(), 1);
}

TEST_F(SupervisorTest, LiveSettingsReachTheRunningModuleThroughItsCell) {
    start();
    std::atomic<int64_t> seen_level{0};
    ShutdownOnExit stop_first{supervisor};
    ASSERT_TRUE(supervisor
                    ->start_consumer("osc", consumer_running([&](ConsumerContext& c) {
                                         // The cell also starts at version 0, so the body is
                                         // handed only settings sent after the start. The initial
                                         // level of 1 never reaches `seen_level`.
                                         uint64_t version = 0;
                                         while (!c.stop_token.is_cancelled()) {
                                             // Comes back empty after 5ms without news, which lets
                                             // the loop check its stop token again. Without the
                                             // timeout a shutdown would have to wait for a
                                             // settings change.
                                             auto next = c.settings.wait_newer(version, 5ms);
                                             if (!next) continue;
                                             version = next->version;
                                             seen_level = *next->value.at("level").as_integer();
                                         }
                                         return ok();
                                     }),
                                     TomlTable{{"level", TomlValue(1)}})
                    .ok());
    const SettingsWatch* cell = supervisor->module_settings(ModuleKey::consumer("osc"));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->version(), 0u);
    cell->send(TomlTable{{"level", TomlValue(7)}});
    EXPECT_TRUE(eventually([&] { return seen_level.load() == 7; }));
    EXPECT_EQ(supervisor->module_settings(ModuleKey::consumer("nothing")), nullptr);
}

TEST_F(SupervisorTest, ShutdownStopsEveryModuleAndMayBeRepeated) {
    start();
    // Taken before the shutdown, to show that it cancels the root token and not just the modules
    // one by one.
    const CancelToken root = supervisor->stop_token();
    for (const char* name : {"a", "b"})
        ASSERT_TRUE(
            supervisor->start_consumer(name, consumer_running([](ConsumerContext& c) { return until_cancelled(c.stop_token); }), {})
                .ok());
    // Only "b", the later of the two, is waited for. "a" has to end as "stopped" however far it
    // has got.
    ASSERT_TRUE(state_becomes(ModuleKey::consumer("b"), "running"));
    supervisor->shutdown();
    EXPECT_TRUE(root.is_cancelled());
    EXPECT_EQ(state_text(ModuleKey::consumer("a")), "stopped");
    EXPECT_EQ(state_text(ModuleKey::consumer("b")), "stopped");
    // A second call finds nothing left to stop and has to return. Tests rely on this when they
    // shut down by hand and a `ShutdownOnExit` or the fixture follows.
    supervisor->shutdown();
}

}  // namespace
}  // namespace mv_runtime
