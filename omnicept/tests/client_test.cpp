// test-labels: unit tsan
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_runtime.hpp"
#include "mirava_testing/support.hpp"
#include "omnicept/client.hpp"
#include "wire_bodies.hpp"

namespace omnicept {
namespace {

using namespace omnicept::testing;
using namespace std::chrono_literals;
using mirava_testing::eventually;

// Framing stays at its default, a single frame, which is why the tests name Framing::SingleFrame
// on the runtime's side.
ProtocolConfig settings_for(const FakeRuntime& fake) {
    ProtocolConfig s;
    s.host = "127.0.0.1";
    s.port = fake.port;
    s.handshake_timeout = 5s;
    return s;
}

Subscription subscription_of(int32_t type) {
    Subscription s;
    s.message_type = type;
    return s;
}

// What the listeners saw, from the receive thread.
struct Seen {
    // Guards the three vectors below, which listeners fill while the test thread polls them.
    std::mutex lock;
    std::vector<ClientState> states;
    std::vector<float> eye_left_x;
    std::vector<std::vector<SubscriptionResult>> results;

    // The listeners capture `this`, so a Seen must outlive the client. The tests declare it before
    // the builder for that reason.
    StateListener state_listener() {
        return [this](ClientState s) {
            std::lock_guard g(lock);
            states.push_back(s);
        };
    }
    MessageListener eye_listener() {
        return [this](const TypedValue& v) {
            // The pointer is null for a value of another type, which is then ignored.
            if (const auto* e = v.get<EyeTracking>()) {
                std::lock_guard g(lock);
                eye_left_x.push_back(e->left_gaze.x);
            }
        };
    }
    ResultsListener results_listener() {
        return [this](const std::vector<SubscriptionResult>& r) {
            std::lock_guard g(lock);
            results.push_back(r);
        };
    }
    size_t eyes() {
        std::lock_guard g(lock);
        return eye_left_x.size();
    }
    // Returns a copy made under the lock, so the caller can compare it while listeners go on.
    std::vector<ClientState> state_list() {
        std::lock_guard g(lock);
        return states;
    }
    size_t result_count() {
        std::lock_guard g(lock);
        return results.size();
    }
};

// ASSERT_TRUE leaves just this helper: a failed send is recorded, but the calling test carries on.
void send_to_client(FakeRuntime& fake, int32_t type, Bytes body) {
    ASSERT_TRUE(send_message(fake.to_client(), runtime_message(type, std::move(body)), Framing::SingleFrame).ok());
}

// Tests give each message its own x, so a listener's record shows which message arrived.
RawMessage eye_with_left_x(float x) {
    EyeFields f;
    f.left_gaze_x = x;
    return runtime_message(EyeTracking::kMessageType, eye_body(f));
}

// The module signals the runtime got on its data socket.
std::vector<int32_t> module_signals_at_runtime(FakeRuntime& fake, std::chrono::milliseconds wait) {
    // Holds at most one code: the loop ends at the first module signal, or returns empty once the
    // deadline passes. The wait is therefore an upper bound, not a fixed delay.
    std::vector<int32_t> out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        auto got = receive_message(fake.from_client(), 20ms, Framing::SingleFrame);
        if (!got.ok() || !got->has_value()) continue;
        // Other traffic, such as the subscription list sent at the start, is taken off the socket
        // and passed over.
        if ((*got)->message_type != kModuleControlSignal) continue;
        auto code = decode_module_control((*got)->body);
        if (code.ok()) out.push_back(*code);
        break;
    }
    return out;
}

// Walks through a whole session: build, Paused, Running, close, and calls made after the close.
// Messages on one socket keep their order, and the test uses that to tell a dropped message from a
// late one.
TEST(OmniceptClient, SubscribesDropsDataBeforeStartAndDispatchesWhileRunning) {
    FakeRuntime fake(accepting_script());
    Seen seen;
    AsyncClientBuilder builder(settings_for(fake), "mirava", {subscription_of(9), subscription_of(37)},
                               seen.state_listener());
    auto client = builder.build();
    ASSERT_TRUE(client.ok()) << client.error().message;
    EXPECT_EQ(client->state(), ClientState::Paused);

    // The subscription list went out as type 24 in list order.
    auto list = receive_message(fake.from_client(), 5s, Framing::SingleFrame);
    ASSERT_TRUE(list.ok() && list->has_value());
    EXPECT_EQ((*list)->message_type, kSubscriptionList);
    // Comparing encoded bytes also checks the order: 9 before 37.
    EXPECT_EQ((*list)->body, encode_subscription_list({subscription_of(9), subscription_of(37)}));

    client->register_callback(9, seen.eye_listener());
    client->set_subscription_results_callback(seen.results_listener());
    // Eye data while Paused is read and dropped; the answer after it marks
    // that it was read.
    ASSERT_TRUE(send_message(fake.to_client(), eye_with_left_x(0.1f), Framing::SingleFrame).ok());
    send_to_client(fake, kSubscriptionResultList, results_body({{9, ApprovalState::Approved}}));
    ASSERT_TRUE(eventually([&] { return seen.result_count() == 1; }));
    EXPECT_EQ(seen.eyes(), 0u);

    // The second start() must change nothing; the state list below has a single Running.
    client->start();
    client->start();
    ASSERT_TRUE(send_message(fake.to_client(), eye_with_left_x(0.7f), Framing::SingleFrame).ok());
    ASSERT_TRUE(eventually([&] { return seen.eyes() == 1; }));
    {
        std::lock_guard g(seen.lock);
        // If the 0.1 sent while Paused had been queued instead of dropped, it would be first here.
        EXPECT_FLOAT_EQ(seen.eye_left_x[0], 0.7f);
        ASSERT_EQ(seen.results[0].size(), 1u);
        EXPECT_EQ(seen.results[0][0].subscription.message_type, 9);
        EXPECT_EQ(seen.results[0][0].state, ApprovalState::Approved);
    }

    // Our close tells the runtime and the state listener; the second is a no-op.
    EXPECT_FALSE(client->close());
    EXPECT_EQ(module_signals_at_runtime(fake, 5000ms), std::vector<int32_t>{kModuleStop});
    EXPECT_TRUE(client->close());
    EXPECT_EQ(client->state(), ClientState::Disconnected);
    // Paused is missing because it is the state the client is built in, not a change reported to
    // the listener.
    EXPECT_EQ(seen.state_list(), (std::vector<ClientState>{ClientState::Running, ClientState::Disconnected}));

    // Nothing registers or starts once Disconnected.
    client->register_callback(9, seen.eye_listener());
    client->start();
    EXPECT_EQ(client->state(), ClientState::Disconnected);
}

// Sends everything that must not end the session, then one good eye message as a marker, and last
// the stop.
TEST(OmniceptClient, OnlyModuleSignalTwentyEndsTheSessionAndBadBodiesAreSkipped) {
    FakeRuntime fake(accepting_script());
    Seen seen;
    AsyncClientBuilder builder(settings_for(fake), "mirava", {subscription_of(9)}, seen.state_listener());
    auto client = builder.build();
    ASSERT_TRUE(client.ok()) << client.error().message;
    client->register_callback(9, seen.eye_listener());
    client->set_subscription_results_callback(seen.results_listener());
    client->start();

    for (int32_t code : {10, 30, 40}) send_to_client(fake, kModuleControlSignal, module_signal_body(code));
    // The key 0x0A announces a length, and 0xFF has its continuation bit set with no byte after
    // it. In the next two bodies, 0x05 promises five bytes where one follows, and 0x0D announces a
    // four-byte float where one follows.
    send_to_client(fake, kModuleControlSignal, bytes({0x0A, 0xFF}));       // does not decode
    send_to_client(fake, kSubscriptionResultList, bytes({0x0A, 0x05, 1}));  // length past the end
    send_to_client(fake, EyeTracking::kMessageType, bytes({0x0D, 1}));      // truncated float
    send_to_client(fake, 77, bytes({1, 2, 3}));                             // a type without a value
    ASSERT_TRUE(send_message(fake.to_client(), eye_with_left_x(0.5f), Framing::SingleFrame).ok());
    // The good message was sent last, so its arrival shows that the bad ones were read and the
    // receive thread survived them.
    ASSERT_TRUE(eventually([&] { return seen.eyes() == 1; }));
    EXPECT_EQ(client->state(), ClientState::Running);
    EXPECT_EQ(seen.result_count(), 0u);

    send_to_client(fake, kModuleControlSignal, module_signal_body(kModuleStop));
    ASSERT_TRUE(eventually([&] { return client->state() == ClientState::Disconnected; }));
    // The runtime's stop has already disconnected the client, so this close() finds nothing left
    // to do and returns true.
    EXPECT_TRUE(client->close());
    EXPECT_EQ(seen.state_list(), (std::vector<ClientState>{ClientState::Running, ClientState::Disconnected}));
}

// The listener runs on the receive thread, and a close() that waited for that thread from inside
// it would wait for ever.
TEST(OmniceptClient, CloseFromInsideAListenerSendsTheStopAndDoesNotDeadlock) {
    FakeRuntime fake(accepting_script());
    Seen seen;
    AsyncClientBuilder builder(settings_for(fake), "mirava", {subscription_of(9)}, seen.state_listener());
    auto built = builder.build();
    ASSERT_TRUE(built.ok()) << built.error().message;
    const Client& client = *built;  // listeners hold a reference, never a handle
    // -1 means the listener has not finished close() yet; 0 and 1 are its false and true.
    std::atomic<int> close_result{-1};
    client.register_callback(9, [&](const TypedValue&) { close_result = client.close() ? 1 : 0; });
    client.start();
    (void)receive_message(fake.from_client(), 5s, Framing::SingleFrame);  // the subscription list

    ASSERT_TRUE(send_message(fake.to_client(), eye_with_left_x(0.2f), Framing::SingleFrame).ok());
    ASSERT_TRUE(eventually([&] { return close_result.load() != -1; }));
    // False came back, so the call from the listener was the one that closed the session.
    EXPECT_EQ(close_result.load(), 0);
    EXPECT_EQ(module_signals_at_runtime(fake, 5000ms), std::vector<int32_t>{kModuleStop});
    EXPECT_EQ(client.state(), ClientState::Disconnected);
    EXPECT_EQ(seen.state_list(), (std::vector<ClientState>{ClientState::Running, ClientState::Disconnected}));
}

TEST(OmniceptClient, AnAnswerBeforeAnyResultsListenerIsHandedOverLater) {
    FakeRuntime fake(accepting_script());
    Seen seen;
    // No state listener is given; this test depends on the results callback alone.
    AsyncClientBuilder builder(settings_for(fake), "mirava", {subscription_of(9)});
    auto client = builder.build();
    ASSERT_TRUE(client.ok()) << client.error().message;
    client->register_callback(9, seen.eye_listener());
    client->start();
    // Two different answers are sent so that the test can tell which one was kept: Rejected must
    // give way to Pending.
    send_to_client(fake, kSubscriptionResultList, results_body({{9, ApprovalState::Rejected}}));
    send_to_client(fake, kSubscriptionResultList, results_body({{9, ApprovalState::Pending}}));
    // The eye after the answers proves they were read with no listener set.
    ASSERT_TRUE(send_message(fake.to_client(), eye_with_left_x(0.3f), Framing::SingleFrame).ok());
    ASSERT_TRUE(eventually([&] { return seen.eyes() == 1; }));
    EXPECT_EQ(seen.result_count(), 0u);

    // Setting the listener is what brings the kept answer out, as nothing more is sent by the
    // runtime.
    client->set_subscription_results_callback(seen.results_listener());
    ASSERT_TRUE(eventually([&] { return seen.result_count() == 1; }));
    // Declared after the client, so the lock is released before the client is destroyed.
    std::lock_guard g(seen.lock);
    ASSERT_EQ(seen.results[0].size(), 1u);
    EXPECT_EQ(seen.results[0][0].state, ApprovalState::Pending);  // the latest one
}

TEST(OmniceptClient, ReleasingTheLastHandleClosesAndJoins) {
    FakeRuntime fake(accepting_script());
    Seen seen;
    {
        AsyncClientBuilder builder(settings_for(fake), "mirava", {subscription_of(9)}, seen.state_listener());
        auto client = builder.build();
        ASSERT_TRUE(client.ok()) << client.error().message;
        client->start();
        // A copied handle refers to the same session, so the session must last until both handles
        // are gone.
        Client copy = *client;
        (void)copy;
    }
    // The list is read without polling: the end of the block must already have waited for the
    // receive thread, or Disconnected could still be missing.
    EXPECT_EQ(seen.state_list(), (std::vector<ClientState>{ClientState::Running, ClientState::Disconnected}));
    (void)receive_message(fake.from_client(), 5s, Framing::SingleFrame);  // the subscription list
    EXPECT_EQ(module_signals_at_runtime(fake, 5000ms), std::vector<int32_t>{kModuleStop});
}

TEST(OmniceptClient, BuildErrorsAndSecondBuild) {
    FakeRuntime fake(accepting_script());
    AsyncClientBuilder builder(settings_for(fake), "mirava", {});
    auto first = builder.build();
    ASSERT_TRUE(first.ok());
    // The first build() uses the builder up, even though it succeeded.
    auto second = builder.build();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), (ClientError{ClientErrorKind::InvalidArgument, "AsyncClientBuilder is no longer valid"}));
}

// The runtime never answers, so without the cancel the handshake would last its full five seconds.
TEST(OmniceptClient, AStopDuringTheHandshakeEndsTheBuildSoon) {
    FakeRuntime fake([](const ProtoSessionControlSignal&, FakeRuntime&) { return std::vector<RawMessage>{}; });
    mv_base::CancelToken stop;
    AsyncClientBuilder builder(settings_for(fake), "mirava", {}, {}, stop);
    // The request goes out before build() is called, which shows that the builder starts the
    // handshake and build() collects its outcome.
    ASSERT_TRUE(eventually([&] { return !fake.received().empty(); }));  // the request is out
    const auto cancelled_at = std::chrono::steady_clock::now();
    stop.cancel();
    auto client = builder.build();
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error(), (ClientError{ClientErrorKind::Transport, "cancelled"}));
    // Two seconds is well under the handshake's five, so a plain time-out can't pass for a cancel.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
}

// An empty name and the configuration's default, "omnicept-sdk", both give way to the caller's
// name. The match is exact, so "Omnicept-SDK" counts as a name the user chose.
TEST(OmniceptClient, ClientNameRule) {
    struct Case {
        std::string configured;
        std::string expected;
    } cases[] = {{"", "mirava"}, {"omnicept-sdk", "mirava"}, {"my-app", "my-app"}, {"Omnicept-SDK", "Omnicept-SDK"}};
    for (const auto& c : cases) {
        ProtocolConfig config;
        config.client_name = c.configured;
        EXPECT_EQ(effective_client_name(config, "mirava"), c.expected) << c.configured;
    }
    // And the handshake carries it.
    FakeRuntime fake(accepting_script());
    ProtocolConfig config = settings_for(fake);
    config.client_name = "";
    AsyncClientBuilder builder(config, "mirava", {});
    ASSERT_TRUE(builder.build().ok());
    ASSERT_FALSE(fake.received().empty());
    // The first message the runtime receives is the request, which has to carry the replaced name.
    EXPECT_EQ(fake.received()[0].connection_name, "mirava");
}

// Tests the decision for a single message without sockets or threads. A std::monostate result
// means there is nothing to do.
TEST(OmniceptDispatch, OneMessageAtATime) {
    // A stop must take effect while Paused too, since the runtime can end a session before
    // start().
    EXPECT_TRUE(std::holds_alternative<DispatchShutdown>(
        dispatch_step(runtime_message(kModuleControlSignal, module_signal_body(20)), ClientState::Paused)));
    for (int32_t code : {0, 10, 30, 40, 99})
        EXPECT_TRUE(std::holds_alternative<std::monostate>(
            dispatch_step(runtime_message(kModuleControlSignal, module_signal_body(code)), ClientState::Running)))
            << code;
    // Answers come in any state; data only while Running.
    const RawMessage answer = runtime_message(kSubscriptionResultList, results_body({{37, ApprovalState::Pending}}));
    EXPECT_TRUE(std::holds_alternative<DispatchResults>(dispatch_step(answer, ClientState::Paused)));
    const RawMessage eye = eye_with_left_x(0.4f);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(dispatch_step(eye, ClientState::Paused)));
    auto typed = dispatch_step(eye, ClientState::Running);
    ASSERT_TRUE(std::holds_alternative<DispatchTyped>(typed));
    EXPECT_FLOAT_EQ(std::get<DispatchTyped>(typed).value.get<EyeTracking>()->left_gaze.x, 0.4f);
    // Session signals belong to the handshake, so one that arrives in a running session is
    // ignored.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(
        dispatch_step(runtime_message(kSessionControlSignal, {}), ClientState::Running)));
}

}  // namespace
}  // namespace omnicept
