// test-labels: unit tsan
#include "mv_consumers/vrchat.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mv_base/log.hpp"
#include "mv_formats/osc_decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"

namespace mv_consumers {
namespace {

using mirava_testing::LogCapture;

using namespace std::chrono_literals;
using mv_core::Expression;
using mv_core::ModuleStatus;
using mv_formats::TomlTable;
using mv_formats::TomlValue;
using mv_core::TrackingSnapshot;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

TEST(SocketAddresses, ParseOnlyAddressesWithPorts) {
    struct Case {
        const char* text;
        const char* shown;  // null: refused
    };
    const Case cases[] = {
        {"127.0.0.1:9000", "127.0.0.1:9000"},
        {"[::1]:9000", "[::1]:9000"},
        {"[0:0:0:0:0:0:0:1]:1", "[::1]:1"},
        {"192.168.1.20:65535", "192.168.1.20:65535"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"localhost:9000", nullptr},
        {"::1:9000", nullptr},
        {"[::1]9000", nullptr},
        {"[::1]:", nullptr},
        {"1.2.3.4:65536", nullptr},
        {"1.2.3.4:-1", nullptr},
        {"1.2.3.4:+1", nullptr},
        {"1.2.3:80", nullptr},
        {"256.1.1.1:80", nullptr},
        {"01.2.3.4:80", nullptr},
        {"[fe80::1%lo]:80", nullptr},
        {":9000", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const auto a = parse_socket_address(c.text);
        if (!c.shown) {
            EXPECT_FALSE(a) << c.text;
            continue;
        }
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->to_string(), c.shown);
    }
}

TEST(SendInterval, ClampsTheRateAndSurvivesNonNumbers) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float rate;
        std::chrono::nanoseconds interval;
    };
    for (const Case& c : {Case{100.0f, 10ms}, {0.5f, 1s}, {0.0f, 1s}, {-5.0f, 1s}, {5000.0f, 1ms}, {inf, 1ms},
                          {-inf, 1s}, {std::numeric_limits<float>::quiet_NaN(), 10ms}, {240.0f, 4166667ns}})
        EXPECT_EQ(send_interval(c.rate), c.interval) << c.rate;
    EXPECT_EQ(fmt::format("{:.0f}", sends_per_second(send_interval(5000.0f))), "1000");
    EXPECT_EQ(fmt::format("{:.0f}", sends_per_second(send_interval(240.0f))), "240");
}


// Whether `text` shows up in the log within `timeout`.
bool logged_within(const LogCapture& logs, std::string_view text, Clock::duration timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (logs.text().find(text) == std::string::npos) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Datagram {
    Clock::time_point at;
    std::vector<uint8_t> bytes;
};

// A UDP socket on the loopback address of one family, with a port the system
// chose.
class FrameReceiver {
public:
    explicit FrameReceiver(SocketAddress::Family family) {
        m_fd = ::socket(family == SocketAddress::Family::V4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == SocketAddress::Family::V4) {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof *a;
        }
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) return;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&storage), &length);
        const uint16_t port = family == SocketAddress::Family::V4
                                  ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
        m_address = parse_socket_address(family == SocketAddress::Family::V4 ? fmt::format("127.0.0.1:{}", port)
                                                                             : fmt::format("[::1]:{}", port));
    }
    ~FrameReceiver() {
        if (m_fd >= 0) ::close(m_fd);
    }

    // Nothing when the socket could not be bound (no IPv6 loopback).
    const std::optional<SocketAddress>& address() const { return m_address; }

    // The datagrams of the first frame that arrives within `timeout`: the
    // first one and every one that follows within 30 ms of the one before.
    // The first frame may wait for the catalogue and layout to be built,
    // which is slow under a sanitizer.
    std::vector<Datagram> first_frame(Clock::duration timeout = 5s) {
        std::vector<Datagram> out;
        const auto deadline = Clock::now() + timeout;
        while (out.empty() && Clock::now() < deadline) out = collect(10ms);
        for (auto more = collect(30ms); !more.empty(); more = collect(30ms))
            out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        return out;
    }

    // Every datagram that arrives within `window`.
    std::vector<Datagram> collect(Clock::duration window) {
        std::vector<Datagram> out;
        const auto deadline = Clock::now() + window;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return out;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            std::vector<uint8_t> buf(65536);
            const ssize_t n = ::recv(m_fd, buf.data(), buf.size(), 0);
            if (n < 0) continue;
            buf.resize(static_cast<size_t>(n));
            out.push_back({Clock::now(), std::move(buf)});
        }
    }

private:
    int m_fd = -1;
    std::optional<SocketAddress> m_address;
};

// Every message of a datagram, with its float argument when it has one.
std::vector<std::pair<std::string, std::optional<float>>> messages_of(const std::vector<uint8_t>& bytes) {
    std::vector<std::pair<std::string, std::optional<float>>> out;
    auto decoded = mv_formats::decode_osc_packet(bytes);
    EXPECT_TRUE(decoded.ok());
    if (!decoded.ok()) return out;
    const auto& packet = decoded.value().packet;
    EXPECT_TRUE(packet.is_bundle());
    if (!packet.is_bundle()) return out;
    for (const auto& element : packet.bundle().content) {
        EXPECT_TRUE(element.is_message());
        if (!element.is_message()) continue;
        const auto& m = element.message();
        std::optional<float> value;
        if (!m.args.empty())
            if (const float* f = std::get_if<float>(&m.args[0].value)) value = *f;
        out.emplace_back(m.address, value);
    }
    return out;
}

// Groups datagrams into the frames they came in: a gap longer than `gap`
// starts a new frame.
std::vector<std::vector<Datagram>> frames_of(std::vector<Datagram> datagrams, Clock::duration gap = 30ms) {
    std::vector<std::vector<Datagram>> frames;
    for (auto& d : datagrams) {
        if (frames.empty() || d.at - frames.back().back().at > gap) frames.emplace_back();
        frames.back().push_back(std::move(d));
    }
    return frames;
}

TrackingSnapshot jaw_tracking(float jaw) {
    TrackingSnapshot s;
    s.eye_status = ModuleStatus::active();
    s.lip_status = ModuleStatus::active();
    s.left = {0.1f, 0.2f, 0.9f, 0.4f};
    s.right = {0.1f, 0.2f, 0.8f, 0.4f};
    s.expressions[Expression::JawOpen.index()] = jaw;
    return s;
}

class VrchatRun : public ::testing::Test {
protected:
    void start(SocketAddress target, float rate_hz, VrchatTiming timing = {}, OscSender sender = {}) {
        auto consumer = std::make_unique<VrchatConsumer>(std::move(sender), target, rate_hz, timing);
        m_thread = std::thread([this, c = std::move(consumer)]() mutable {
            m_result = mv_core::run_consumer(std::move(c), context);
            m_done = Clock::now();
            m_finished.store(true);
        });
    }
    // Cancels, and gives how long the run took to return.
    Clock::duration stop() {
        const auto t0 = Clock::now();
        context.stop_token.cancel();
        m_thread.join();
        EXPECT_TRUE(m_result.ok()) << mv_base::format_error_chain(m_result.error());
        return m_done - t0;
    }
    bool finished() const { return m_finished.load(); }
    void TearDown() override {
        if (m_thread.joinable()) stop();
    }

    FrameReceiver receiver{SocketAddress::Family::V4};
    mv_core::ConsumerContext context{"vrchat", mv_base::Watch<TrackingSnapshot>(jaw_tracking(0.5f)), {},
                                     mv_core::SettingsWatch(TomlTable{})};

private:
    std::thread m_thread;
    mv_base::Result<void> m_result;
    Clock::time_point m_done;
    std::atomic<bool> m_finished{false};
};

TEST_F(VrchatRun, SendsDecodableBundlesOfAtMost1200BytesUnderThePrefix) {
    ASSERT_TRUE(receiver.address());
    start(*receiver.address(), 100.0f);
    const auto frame = receiver.first_frame();
    ASSERT_GT(frame.size(), 1u);  // the full default set needs several datagrams
    std::optional<float> jaw;
    bool gaze = false;
    for (const auto& d : frame) {
        EXPECT_LE(d.bytes.size(), 1200u);
        for (const auto& [address, value] : messages_of(d.bytes)) {
            if (address.starts_with("/tracking/eye/")) {
                gaze = gaze || address == "/tracking/eye/LeftRightPitchYaw";
                continue;
            }
            EXPECT_THAT(address, StartsWith("/avatar/parameters/FT/v2/"));
            if (address == "/avatar/parameters/FT/v2/JawOpen") jaw = value;
        }
    }
    EXPECT_EQ(jaw, 0.5f);
    EXPECT_TRUE(gaze);
    EXPECT_LT(stop(), 150ms);
}

TEST_F(VrchatRun, AConstantSnapshotGoesOutInFullOncePerPeriodAndNothingInBetween) {
    ASSERT_TRUE(receiver.address());
    VrchatTiming timing;
    timing.full_period = 200ms;
    start(*receiver.address(), 1000.0f, timing);
    auto first = receiver.first_frame();
    auto rest = receiver.collect(700ms);
    stop();
    // The window may have closed in the middle of a frame: take its rest too.
    auto tail = receiver.collect(200ms);
    first.insert(first.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    first.insert(first.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    // Receive times jitter too much on a busy machine to cut the stream into
    // frames by time. With nothing changing, only full frames go out: the
    // messages repeat the first frame's addresses whole, about once a period
    // (4 to 6 times in the ~1 s watched), never more often.
    std::vector<std::string> addresses;
    for (const Datagram& d : first)
        for (const auto& [address, value] : messages_of(d.bytes)) addresses.push_back(address);
    std::set<std::string> distinct(addresses.begin(), addresses.end());
    const size_t per_frame = distinct.size();
    ASSERT_GT(per_frame, 0u);
    ASSERT_EQ(addresses.size() % per_frame, 0u) << "a partial frame went out";
    const size_t frames = addresses.size() / per_frame;
    EXPECT_GE(frames, 3u);
    EXPECT_LE(frames, 6u);
    for (size_t i = per_frame; i < addresses.size(); ++i) EXPECT_EQ(addresses[i], addresses[i % per_frame]);
}

TEST_F(VrchatRun, ChangedValuesGoOutAloneAtMostOncePerInterval) {
    ASSERT_TRUE(receiver.address());
    start(*receiver.address(), 50.0f);  // every 20 ms at most
    receiver.first_frame();
    std::atomic<bool> publishing{true};
    std::thread fusion([&] {
        for (int i = 0; publishing.load(); ++i) {
            context.snapshot.send(jaw_tracking(static_cast<float>(i % 100) / 100.0f));
            std::this_thread::sleep_for(2ms);
        }
    });
    const auto datagrams = receiver.collect(500ms);
    publishing.store(false);
    fusion.join();

    // Only JawOpen changes, so each change goes out as one datagram of one
    // message; forced full frames come in between and keep no interval.
    // The count bounds the rate: receive times jitter too much on a busy
    // machine to check the spacing of single datagrams.
    size_t changes = 0;
    const auto frames = frames_of(datagrams, 2ms);
    for (const auto& frame : frames) {
        const bool change = frame.size() == 1 && messages_of(frame[0].bytes).size() == 1;
        if (!change) continue;
        EXPECT_EQ(messages_of(frame[0].bytes)[0].first, "/avatar/parameters/FT/v2/JawOpen");
        ++changes;
    }
    EXPECT_GE(changes, 5u);
    EXPECT_LE(changes, 27u);
}

TEST_F(VrchatRun, AFrameWithNothingChangedDoesNotSpendTheInterval) {
    ASSERT_TRUE(receiver.address());
    VrchatTiming timing;
    timing.full_period = 60s;  // no forced frame inside the test
    start(*receiver.address(), 1.0f, timing);
    receiver.first_frame();
    // Past the interval, a snapshot equal to the last one: nothing to send.
    std::this_thread::sleep_for(1200ms);
    context.snapshot.send(jaw_tracking(0.5f));
    std::this_thread::sleep_for(100ms);
    // A real change right after it goes out at once, not a second later.
    context.snapshot.send(jaw_tracking(0.7f));
    bool jaw_sent = false;
    for (const Datagram& d : receiver.collect(500ms))
        for (const auto& [address, value] : messages_of(d.bytes))
            jaw_sent = jaw_sent || (address == "/avatar/parameters/FT/v2/JawOpen" && value == 0.7f);
    EXPECT_TRUE(jaw_sent);
}

TEST_F(VrchatRun, LiveSettingsChangeTheRateAndBadOnesAreIgnored) {
    ASSERT_TRUE(receiver.address());
    LogCapture logs;
    start(*receiver.address(), 100.0f);
    receiver.first_frame();  // running: the settings version it started with is taken
    context.settings.send(TomlTable{{"rate_hz", TomlValue(5000.0)}});
    receiver.collect(250ms);
    context.settings.send(TomlTable{{"avatar", TomlValue(MIRAVA_TEST_DATA "/avatar/no_such_file.json")}});
    receiver.collect(250ms);
    EXPECT_LT(stop(), 150ms);
    const std::string text = logs.text();
    EXPECT_THAT(text, HasSubstr("vrchat: sending to 127.0.0.1:"));
    EXPECT_THAT(text, HasSubstr("vrchat: settings updated, sending up to 1000 times a second"));
    EXPECT_THAT(text, HasSubstr("vrchat: ignoring new settings: avatar: "));
}

TEST_F(VrchatRun, ARefusedSendIsLoggedAndTheRunGoesOn) {
    LogCapture logs;
    // A broadcast address without SO_BROADCAST: every send is refused.
    start(*parse_socket_address("255.255.255.255:9"), 1000.0f);
    EXPECT_TRUE(logged_within(logs, "vrchat: send OSC: "));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(finished());
    EXPECT_LT(stop(), 150ms);
}

TEST_F(VrchatRun, AMessageTooLongForADatagramIsSkipped) {
    ASSERT_TRUE(receiver.address());
    LogCapture logs;
    start(*receiver.address(), 100.0f, {}, OscSender{}.with_prefix(std::string(1300, 'p') + "/"));
    EXPECT_TRUE(logged_within(logs, "too long for a 1200-byte datagram"));
    const auto datagrams = receiver.collect(100ms);
    stop();
    for (const auto& d : datagrams) EXPECT_LE(d.bytes.size(), 1200u);
}

TEST_F(VrchatRun, CancelEndsTheRunPromptlyWhileWaitingForTheInterval) {
    ASSERT_TRUE(receiver.address());
    start(*receiver.address(), 1.0f);
    receiver.first_frame();
    context.snapshot.send(jaw_tracking(0.9f));  // pending for up to a second
    std::this_thread::sleep_for(50ms);
    EXPECT_LT(stop(), 100ms);
}

TEST(VrchatIpv6, SendsToTheIpv6Loopback) {
    FrameReceiver receiver(SocketAddress::Family::V6);
    if (!receiver.address()) GTEST_SKIP() << "no IPv6 loopback";
    mv_core::ConsumerContext context{"vrchat", mv_base::Watch<TrackingSnapshot>(jaw_tracking(0.5f)), {},
                                     mv_core::SettingsWatch(TomlTable{})};
    std::thread run([&] {
        auto r = mv_core::run_consumer(std::make_unique<VrchatConsumer>(OscSender{}, *receiver.address(), 100.0f),
                                       context);
        EXPECT_TRUE(r.ok());
    });
    const auto datagrams = receiver.first_frame();
    context.stop_token.cancel();
    run.join();
    ASSERT_FALSE(datagrams.empty());
    EXPECT_FALSE(messages_of(datagrams[0].bytes).empty());
}

}  // namespace
}  // namespace mv_consumers
