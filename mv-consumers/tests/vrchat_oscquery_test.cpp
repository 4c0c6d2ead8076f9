// test-labels: unit tsan
// The `vrchat_oscquery` consumer without mDNS: the test publishes targets
// itself (pointing at UDP sockets on loopback) in place of the OSCQuery
// service.
#include "mv_consumers/vrchat_oscquery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"
#include "mv_consumers/consumer_settings.hpp"
#include "mv_consumers/layout.hpp"
#include "mv_formats/osc_decode.hpp"

namespace mv_consumers {
namespace {

using namespace std::chrono_literals;
using mv_core::ModuleStatus;
using mv_core::TrackingSnapshot;
using mv_formats::TomlTable;
using mv_formats::TomlValue;
using oscquery::OscQueryHandle;
using oscquery::OscQueryTarget;
using oscquery::OscQueryTargetWatch;
using ::testing::HasSubstr;
using ::testing::Not;

// Publishes OSCQuery targets by hand and checks what the VRChat consumer sends to loopback UDP
// sockets and writes to the log. The first test calls take_oscquery_target directly on its own
// thread, so each result follows at once from the last publish. The fixture tests run the whole
// consumer on a second thread and wait for a log line or the finished flag before going on.
// FakeService shares its watch with that consumer, so a target sent there reaches it as a
// discovered one would.
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search resumes behind the whole match, so matches never overlap: "aa" counts twice in
    // "aaaa". `part` must not be empty, or the search would stay at the same place.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A UDP socket on 127.0.0.1 at a port the system chose.
class Receiver {
public:
    // Binds with port 0 and reads the chosen port back, so tests running side by side cannot
    // collide. If the socket or the bind fails, m_address keeps its default value.
    Receiver() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), length) != 0) return;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length);
        m_address = *parse_socket_address(fmt::format("127.0.0.1:{}", ntohs(a.sin_port)));
    }
    ~Receiver() {
        if (m_fd >= 0) ::close(m_fd);
    }
    const SocketAddress& address() const { return m_address; }

    struct Got {
        std::set<std::string> addresses;  // of every message
        std::set<uint16_t> source_ports;
        size_t datagrams = 0;
    };
    // Everything that arrives until nothing more comes for `quiet` (at most
    // `timeout` for the first datagram).
    Got collect(std::chrono::milliseconds timeout = 5s, std::chrono::milliseconds quiet = 100ms) {
        // Datagrams are counted even when they do not decode, but addresses come only from
        // messages directly inside a bundle. The call returns only after a silence, so a sender
        // that never pauses for `quiet` keeps it running.
        Got got;
        auto wait = timeout;
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return got;
            // Larger than the biggest UDP payload, so no datagram is cut short.
            std::vector<uint8_t> buf(65536);
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) continue;
            buf.resize(static_cast<size_t>(n));
            ++got.datagrams;
            // The sender's port tells whether two frames came from the same socket.
            got.source_ports.insert(ntohs(from.sin_port));
            auto decoded = mv_formats::decode_osc_packet(buf);
            if (decoded.ok() && decoded.value().packet.is_bundle())
                for (const auto& element : decoded.value().packet.bundle().content)
                    if (element.is_message()) got.addresses.insert(element.message().address);
            // From the second datagram on, each wait starts anew at `quiet`: with the defaults, up
            // to 5 s for the first datagram, then 100 ms after each one.
            wait = quiet;
        }
    }

private:
    int m_fd = -1;
    SocketAddress m_address;
};

// With both modules active and everything but the jaw fixed, two snapshots with the same `jaw` are
// equal and give a consumer no change to send.
TrackingSnapshot tracking(float jaw) {
    TrackingSnapshot s;
    s.eye_status = ModuleStatus::active();
    s.lip_status = ModuleStatus::active();
    s.left = {0.1f, 0.2f, 0.9f, 0.4f};
    s.right = {0.1f, 0.2f, 0.8f, 0.4f};
    s.expressions[mv_core::Expression::JawOpen.index()] = jaw;
    return s;
}

// Every name becomes a Float parameter. The result is shared so that a test can compare pointers
// and see that the sender took this very layout, not an equal one.
std::shared_ptr<const AvatarLayout> layout_of(std::vector<std::string> float_names) {
    AvatarConfig config;
    for (auto& name : float_names) config.parameters.emplace(std::move(name), ParamType::Float);
    return std::make_shared<const AvatarLayout>(build_layout_from_avatar(config));
}

// Everything but the OSC address and the layout is constant, so two targets in a row differ only
// in what the test means to change.
OscQueryTarget target_at(const SocketAddress& osc, std::shared_ptr<const AvatarLayout> layout) {
    OscQueryTarget t;
    t.instance = "VRChat-Client-ABC123";
    t.name = "VRChat";
    t.http_address = *parse_socket_address("127.0.0.1:7000");
    t.osc_address = osc;
    t.layout = std::move(layout);
    return t;
}

// Compared with equality, so an extra address fails as well as a missing one; the native gaze
// address must therefore stay away while the avatar has EyeLeftX.
const std::set<std::string> kFaceAvatar{"/avatar/parameters/FT/v2/EyeLeftX", "/avatar/parameters/FT/v2/JawOpen",
                                        "/tracking/eye/EyesClosedAmount"};

// The steps build on each other through `state` and the log, so their order matters: each one
// starts from the output that the step before it left.
TEST(OscQueryTargetStep, FollowsVrchatFoundMovedChangingAvatarAndGone) {
    mirava_testing::LogCapture log;
    OscQueryTargetWatch watch;
    OscQueryTargetState state;
    const OscSender sender = build_oscquery_sender(VrchatOscQuerySettings{});
    const auto take = [&] { return take_oscquery_target(watch, state, sender, "vrchat_oscquery").value(); };
    // ASSERT_TRUE leaves only the lambda, not the test, and `state.output` must be set before the
    // call. Even a Changes frame carries every value when the slots are empty, which the steps
    // below rely on.
    const auto frame = [&] { ASSERT_TRUE(state.output->send_frame(tracking(0.5f), mv_formats::OscFrameKind::Changes).ok()); };
    Receiver first, second;

    // Nothing published, then "no VRChat" while none was known: nothing happens.
    EXPECT_FALSE(take());
    watch.send(std::nullopt);
    EXPECT_FALSE(take());
    EXPECT_FALSE(state.output);

    const auto face = layout_of({"FT/v2/JawOpen", "FT/v2/EyeLeftX"});
    watch.send(target_at(first.address(), face));
    EXPECT_TRUE(take());
    ASSERT_TRUE(state.output);
    EXPECT_EQ(state.output->sender().layout, face);
    EXPECT_THAT(log.text(), HasSubstr(fmt::format("INFO mv_consumers::vrchat: vrchat_oscquery: sending to {} (VRChat)\n",
                                                  first.address())));
    frame();
    const auto got = first.collect();
    EXPECT_EQ(got.addresses, kFaceAvatar);  // the avatar drives gaze itself
    // Fatal, because the port is the reference for the comparison after the move.
    ASSERT_EQ(got.source_ports.size(), 1u);
    const size_t slots = state.output->slot_count();
    // Shows that the frame filled the slots, so the count of 0 after the avatar change means they
    // were cleared.
    EXPECT_GT(slots, 0u);

    // An unchanged version is not looked at again.
    EXPECT_FALSE(take());
    EXPECT_EQ(state.output->slot_count(), slots);

    // Another avatar: its layout with cleared slots, no line.
    const auto other = layout_of({"Custom/Smile"});
    watch.send(target_at(first.address(), other));
    EXPECT_TRUE(take());
    EXPECT_EQ(state.output->sender().layout, other);
    EXPECT_EQ(state.output->slot_count(), 0u);
    EXPECT_EQ(count_of(log.text(), "sending to"), 1u);

    // VRChat moved its OSC port: one line, the same socket.
    watch.send(target_at(second.address(), nullptr));
    EXPECT_TRUE(take());
    // The newline right after the address is part of the check: this line does not repeat the name
    // in brackets.
    EXPECT_THAT(log.text(), HasSubstr(fmt::format("vrchat_oscquery: sending to {}\n", second.address())));
    EXPECT_FALSE(state.output->sender().layout);  // no parameters served: the default layout
    frame();
    const auto moved = second.collect();
    // Only one address is looked for, since the default layout sends many more than the avatar's
    // two.
    EXPECT_TRUE(moved.addresses.contains("/avatar/parameters/FT/v2/JawOpen"));
    EXPECT_EQ(moved.source_ports, got.source_ports);

    watch.send(std::nullopt);
    // False here does not mean that nothing happened: the output is dropped and the loss logged.
    // The second "gone" finds no output and must add no line, hence the count of 1.
    EXPECT_FALSE(take());
    EXPECT_FALSE(state.output);
    watch.send(std::nullopt);
    EXPECT_FALSE(take());
    EXPECT_EQ(count_of(log.text(), "INFO mv_consumers::vrchat: vrchat_oscquery: VRChat gone; waiting for it to come back"),
              1u);
}

// A stand-in for the OSCQuery service: the test publishes through `watch`;
// the token the consumer handed over is kept to see it cancelled.
struct FakeService {
    OscQueryTargetWatch watch;
    std::optional<mv_base::CancelToken> token;
    bool fail = false;

    OscQueryStarter starter() {
        // Captures `this`, so the service must outlive the consumer; `fail` is read on the
        // consumer's thread and has to be set before start().
        return [this](mv_base::CancelToken t) -> mv_base::Result<OscQueryHandle> {
            token = t;
            if (fail) return mv_base::Error::from_errno(EADDRINUSE).context("bind mDNS 0.0.0.0:5353");
            return OscQueryHandle(watch, "mirava-test00", 0, 0, t, mv_base::Thread());
        };
    }
};

class VrchatOscQueryRun : public ::testing::Test {
protected:
    void start(float rate_hz = 100.0f) {
        auto consumer = std::make_unique<VrchatOscQueryConsumer>(build_oscquery_sender(VrchatOscQuerySettings{}),
                                                                 rate_hz, VrchatTiming{}, service.starter());
        // The consumer is move-only, hence the init capture, and `mutable` lets the lambda move it
        // on into run_consumer.
        m_thread = std::thread([this, c = std::move(consumer)]() mutable {
            m_result = mv_core::run_consumer(std::move(c), context);
            // Stored last, so whoever reads true also sees everything the run wrote before, such
            // as the service's token.
            finished.store(true);
        });
    }
    // Can be called once per start(): the thread is joined and the result moved out. The join
    // comes first because the thread writes m_result.
    mv_base::Result<void> stop() {
        context.stop_token.cancel();
        m_thread.join();
        return std::move(m_result);
    }
    // A failed ASSERT leaves the test with the thread still running, and destroying a joinable
    // std::thread ends the process.
    void TearDown() override {
        if (m_thread.joinable()) (void)stop();
    }

    FakeService service;
    std::atomic<bool> finished{false};
    // The watch already holds a snapshot, so the consumer has a frame to send as soon as a target
    // appears.
    mv_core::ConsumerContext context{"vrc", mv_base::Watch<TrackingSnapshot>(tracking(0.5f)), {},
                                     mv_core::SettingsWatch(TomlTable{})};

private:
    std::thread m_thread;
    mv_base::Result<void> m_result;
};

TEST_F(VrchatOscQueryRun, SendsTheAvatarsParametersAndKeepsThemAcrossNewSettings) {
    mirava_testing::LogCapture log;
    Receiver vrchat;
    start();
    // Text is polled first and matched in full afterwards, so a wrong level or module name fails
    // with the log shown instead of as a timeout.
    ASSERT_TRUE(mirava_testing::eventually([&] { return log.text().find("looking for VRChat") != std::string::npos; }));
    EXPECT_THAT(log.text(), HasSubstr("INFO mv_consumers::vrchat: vrchat_oscquery: looking for VRChat"));

    service.watch.send(target_at(vrchat.address(), layout_of({"FT/v2/JawOpen", "FT/v2/EyeLeftX"})));
    EXPECT_EQ(vrchat.collect().addresses, kFaceAvatar);

    // A live rate edit: every value again, still under the avatar's layout.
    context.settings.send(TomlTable{{"rate_hz", TomlValue(50.0)}});
    ASSERT_TRUE(mirava_testing::eventually([&] { return log.text().find("settings updated") != std::string::npos; }));
    EXPECT_EQ(vrchat.collect().addresses, kFaceAvatar);
    EXPECT_THAT(log.text(), HasSubstr("vrchat_oscquery: settings updated, sending up to 50 times a second"));

    // Settings that do not read change nothing.
    context.settings.send(TomlTable{{"host", TomlValue("127.0.0.1")}});
    ASSERT_TRUE(mirava_testing::eventually([&] { return log.text().find("ignoring new settings") != std::string::npos; }));
    EXPECT_THAT(log.text(), HasSubstr("WARN mv_consumers::vrchat: vrchat_oscquery: ignoring new settings: unknown "
                                      "field `host`, expected one of `rate_hz`, `prefix`, `binary_prefix`, "
                                      "`native_eye`"));

    service.watch.send(std::nullopt);
    ASSERT_TRUE(mirava_testing::eventually([&] { return log.text().find("VRChat gone") != std::string::npos; }));
    (void)vrchat.collect(300ms, 100ms);  // whatever was on the way
    // The call before this one drained the socket, so a single datagram within these 300 ms was
    // sent after VRChat had gone.
    EXPECT_EQ(vrchat.collect(300ms).datagrams, 0u);

    // Joining first makes it sound to read the token, which the run's thread wrote.
    ASSERT_TRUE(stop().ok());
    ASSERT_TRUE(service.token);
    EXPECT_TRUE(service.token->is_cancelled());
}

TEST_F(VrchatOscQueryRun, AServiceThatCannotStartEndsTheRunAndIsCancelled) {
    service.fail = true;
    start();
    // The run ends by itself, and cancels the service's token on its way
    // out although its own token was never cancelled.
    ASSERT_TRUE(mirava_testing::eventually([&] { return finished.load(); }));
    ASSERT_TRUE(service.token);
    EXPECT_TRUE(service.token->is_cancelled());
    // Rules out that the service's token was cancelled only through the run's own. It must be
    // checked before stop(), which cancels that one.
    EXPECT_FALSE(context.stop_token.is_cancelled());
    const auto result = stop();
    ASSERT_FALSE(result.ok());
    // The consumer puts "OSCQuery: " in front of the starter's own context, and both must survive
    // in the chain.
    EXPECT_THAT(mv_base::format_error_chain(result.error()), HasSubstr("OSCQuery: bind mDNS 0.0.0.0:5353"));
}

}  // namespace
}  // namespace mv_consumers
