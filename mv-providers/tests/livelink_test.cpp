// test-labels: unit tsan
#include "mv_providers/livelink.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"
#include "mirava_testing/udp_ports.hpp"
#include "mv_base/error.hpp"
#include "mv_providers/registration.hpp"
#include "mv_providers/udp_listener.hpp"
#include "support/listener_run.hpp"
#include "support/provider_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_providers {
namespace {

using namespace std::chrono_literals;
using mirava_testing::LogCapture;
using mirava_testing::ProviderHarness;
using mv_core::CapabilitySet;
using mv_core::Expression;
using mv_core::ModuleStatus;
using mv_core::TrackingCapability;
using mv_formats::TomlTable;
using mv_formats::TomlValue;
using mv_platform::SocketEndpoint;
using Kind = ModuleStatus::Kind;

// Value positions of the app's datagram used below.
constexpr size_t kEyeBlinkLeft = 0, kEyeSquintLeft = 5, kEyeBlinkRight = 7, kEyeSquintRight = 12, kJawOpen = 17,
                 kMouthRollUpper = 32, kMouthUpperUpLeft = 39, kMouthUpperUpRight = 40, kBrowDownRight = 42,
                 kCheekPuff = 46, kTongueOut = 51, kHeadRoll = 54, kLeftEyeYaw = 55, kLeftEyePitch = 56,
                 kRightEyeYaw = 58, kRightEyePitch = 59, kRightEyeRoll = 60;

// Builds what the app would send: header bytes of 0xAB, then each float's bits with the highest
// byte first. The 61 values take 244 bytes, so a header of 3 gives 247 bytes and one of 3000 gives
// 3244.
std::vector<uint8_t> datagram(const LiveLinkValues& values, size_t header = 0) {
    std::vector<uint8_t> out(header, 0xAB);
    for (float v : values) {
        const uint32_t bits = std::bit_cast<uint32_t>(v);
        // Shifting the integer gives the same bytes on a host of either byte order: 1.0f is
        // 0x3F800000 and goes out as 3F 80 00 00.
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
    }
    return out;
}

// Starts from all zeros and sets the listed positions. An index is not checked, so it must be
// below the array's size; if one is listed twice, the later value stays.
LiveLinkValues with(std::initializer_list<std::pair<size_t, float>> set) {
    LiveLinkValues v{};
    for (const auto& [i, x] : set) v[i] = x;
    return v;
}

TEST(LiveLinkDatagram, TheLast244BytesAreTheValues) {
    LiveLinkValues values{};
    // Each position gets a value of its own, so a read that starts one float off cannot pass.
    // Eighths are exact in binary, which lets the arrays be compared with equality.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) / 8.0f;

    EXPECT_EQ(read_livelink_values(datagram(values)), values);
    // 56 bytes of header are skipped, whatever they hold.
    EXPECT_EQ(read_livelink_values(datagram(values, 56)), values);
    auto short_one = datagram(values);
    // Dropping one byte from the front leaves 243, one less than the values need. The reader must
    // answer with nothing instead of reaching before the start of the buffer.
    short_one.erase(short_one.begin());
    EXPECT_EQ(short_one.size(), 243u);
    EXPECT_EQ(read_livelink_values(short_one), std::nullopt);
    EXPECT_EQ(read_livelink_values({}), std::nullopt);

    // One value that is not finite refuses the whole datagram, read or not.
    for (size_t index : {kHeadRoll, kRightEyeRoll, kJawOpen}) {
        for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
            LiveLinkValues broken = values;
            broken[index] = bad;
            // The 3-byte header makes the length 247, which is enough, so the refusal can come
            // from the broken value alone. A fresh copy is broken on each pass, which keeps the
            // cases apart.
            EXPECT_EQ(read_livelink_values(datagram(broken, 3)), std::nullopt) << index << " " << bad;
        }
    }
}

// Runs each row through the mapping and compares all weights, not just the listed ones, so a value
// that leaks into another expression fails too.
TEST(LiveLinkMapping, ValuesMapOntoExpressionsAndEyes) {
    struct Row {
        const char* what;
        LiveLinkValues in;
        std::vector<std::pair<Expression, float>> weights;  // every other weight is 0
        // Expected openness, where 1 is fully open. The rows fit 1 - (blink + blink * squint) with
        // the sum capped at 1: blink 0.2 and squint 0.5 give 1 - 0.3 = 0.7, while blink 0.6 and
        // squint 1 reach 1.2, are capped and give 0.
        float left_open, right_open;
    };
    // In the upper lip rows the suck weight is the smaller of the roll and 1 - up^(1/6), worked
    // out per side. With the right lip fully up that term is 0, so the right suck vanishes, while
    // the left side, not raised, keeps the roll's 0.8.
    const std::vector<Row> rows = {
        {"blink shuts", with({{kEyeBlinkLeft, 1.0f}}), {}, 0.0f, 1.0f},
        {"blink plus squint capped", with({{kEyeBlinkLeft, 0.6f}, {kEyeSquintLeft, 1.0f}}),
         {{Expression::EyeSquintLeft, 1.0f}}, 0.0f, 1.0f},
        {"blink 0.2 squint 0.5", with({{kEyeBlinkRight, 0.2f}, {kEyeSquintRight, 0.5f}}),
         {{Expression::EyeSquintRight, 0.5f}}, 1.0f, 0.7f},
        {"clamped above and below", with({{kJawOpen, 1.5f}, {kTongueOut, -0.2f}, {kEyeBlinkLeft, -3.0f}}),
         {{Expression::JawOpen, 1.0f}}, 1.0f, 1.0f},
        {"one shape, two expressions", with({{kBrowDownRight, 0.4f}, {kCheekPuff, 0.3f}}),
         {{Expression::BrowPinchRight, 0.4f},
          {Expression::BrowLowererRight, 0.4f},
          {Expression::CheekPuffRight, 0.3f},
          {Expression::CheekPuffLeft, 0.3f}},
         1.0f, 1.0f},
        {"roll upper sucks when the lip is down", with({{kMouthRollUpper, 0.8f}}),
         {{Expression::LipSuckUpperRight, 0.8f}, {Expression::LipSuckUpperLeft, 0.8f}}, 1.0f, 1.0f},
        {"a raised lip cannot suck", with({{kMouthRollUpper, 0.8f}, {kMouthUpperUpRight, 1.0f}}),
         {{Expression::LipSuckUpperLeft, 0.8f},
          {Expression::MouthUpperUpRight, 1.0f},
          {Expression::MouthUpperDeepenRight, 1.0f}},
         1.0f, 1.0f},
        // 1 - 0.5^(1/6) = 0.1091; smaller than the roll, so it wins. No side swap.
        {"the sixth root", with({{kMouthRollUpper, 0.9f}, {kMouthUpperUpLeft, 0.5f}}),
         {{Expression::LipSuckUpperRight, 0.9f},
          {Expression::LipSuckUpperLeft, 1.0f - std::pow(0.5f, 0.16666667f)},
          {Expression::MouthUpperUpLeft, 0.5f},
          {Expression::MouthUpperDeepenLeft, 0.5f}},
         1.0f, 1.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const LiveLinkSamples out = livelink_map_values(row.in);
        // Starts at zero for every expression, so a weight that the row does not list is expected
        // to be 0.
        mv_core::ExpressionWeights expected{};
        for (const auto& [x, w] : row.weights) expected[x.index()] = w;
        for (size_t i = 0; i < mv_core::kExpressionCount; ++i) {
            // Indices below kEyeExpressionEnd belong to the eye sample and the rest to the lip
            // sample, so one loop can check both halves against a single expected array.
            const float got = i < mv_core::kEyeExpressionEnd ? out.eye.expressions[i] : out.lip.expressions[i];
            EXPECT_NEAR(got, expected[i], 1e-6f) << Expression(i).name();
            // Each sample carries only its own half.
            if (i < mv_core::kEyeExpressionEnd) EXPECT_EQ(out.lip.expressions[i], 0.0f);
            else EXPECT_EQ(out.eye.expressions[i], 0.0f);
        }
        EXPECT_NEAR(out.eye.left.openness, row.left_open, 1e-6f);
        EXPECT_NEAR(out.eye.right.openness, row.right_open, 1e-6f);
        // The pupil is 0.5 and the dilation is empty for every row, whatever the input values are.
        EXPECT_EQ(out.eye.left.pupil, 0.5f);
        EXPECT_EQ(out.eye.dilation, std::nullopt);
    }

    // Eye rotations as they come: pitch turned, nothing clamped.
    const LiveLinkSamples gaze = livelink_map_values(
        with({{kLeftEyeYaw, 0.7f}, {kLeftEyePitch, 0.3f}, {kRightEyeYaw, 2.0f}, {kRightEyePitch, -0.25f}}));
    // Plain equality works for the gaze because a value is at most negated, which loses no
    // precision. The yaw of 2.0 is out of the usual range on purpose of the check: it must come
    // out as 2.0.
    EXPECT_EQ(gaze.eye.left.gaze_x, 0.7f);
    EXPECT_EQ(gaze.eye.left.gaze_y, -0.3f);
    EXPECT_EQ(gaze.eye.right.gaze_x, 2.0f);
    EXPECT_EQ(gaze.eye.right.gaze_y, 0.25f);
}

mv_platform::InterfaceAddress v4(const char* name, std::array<uint8_t, 4> octets) {
    return {name, mv_platform::Ipv4InterfaceAddress{{octets}, {{255, 255, 255, 0}}}};
}

TEST(LocalTargetAddresses, PrivateFirstLoopbackAndIpv6Left) {
    const std::vector<mv_platform::InterfaceAddress> list = {
        v4("lo", {127, 0, 0, 1}),
        v4("eth0", {10, 0, 0, 5}),
        {"eth0", mv_platform::Ipv6InterfaceAddress{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {}}},
        v4("eth1", {169, 254, 3, 4}),
        v4("wlan0", {192, 168, 1, 20}),
    };
    EXPECT_EQ(local_target_addresses(11111, list), "10.0.0.5:11111 or 192.168.1.20:11111 or 169.254.3.4:11111");

    // Only neighbours after the sort are compared; 172.16/12 is private, 172.32 is not.
    const std::vector<mv_platform::InterfaceAddress> repeats = {
        v4("a", {172, 32, 0, 1}), v4("b", {172, 16, 0, 1}), v4("c", {172, 16, 0, 1}), v4("d", {172, 31, 9, 9})};
    EXPECT_EQ(local_target_addresses(7, repeats), "172.16.0.1:7 or 172.31.9.9:7 or 172.32.0.1:7");

    // Loopback is no use to a phone, so a list with nothing else gives the same general wording as
    // an empty list.
    EXPECT_EQ(local_target_addresses(11111, std::vector{v4("lo", {127, 0, 0, 1})}), "this PC's address, port 11111");
    EXPECT_EQ(local_target_addresses(11111, {}), "this PC's address, port 11111");
}

// Pins the texts, keys, defaults and error messages that users see, so a change of wording has to
// be made here as well.
TEST(LiveLinkKind, DescriptorAndSettings) {
    const auto d = LiveLinkKind::describe();
    EXPECT_EQ(d.id, "livelink");
    EXPECT_EQ(d.display_name, "iPhone / iPad (Live Link Face)");
    EXPECT_EQ(d.sort_weight, -10);
    EXPECT_EQ(d.summary, "Eyes and face from the phone's front camera. For desktop mode.");
    ASSERT_EQ(d.setup_steps.size(), 3u);
    EXPECT_EQ(d.setup_steps[1], "In the app, add a target with this PC's local IP address and the port in the Port setting.");
    ASSERT_EQ(d.setup_fields.size(), 1u);
    // The first setup shows the port alone. It has a default, so no field is required, and the
    // other two fields are marked advanced.
    EXPECT_EQ(d.setup_fields[0], "port");
    EXPECT_TRUE(d.required_fields.empty());
    ASSERT_EQ(d.fields.size(), 3u);
    EXPECT_EQ(d.fields[0].key, "port");
    EXPECT_FALSE(d.fields[0].advanced);
    EXPECT_TRUE(d.fields[1].advanced);
    EXPECT_TRUE(d.fields[2].advanced);
    ASSERT_EQ(d.defaults.size(), 3u);
    EXPECT_EQ(*d.defaults.at("port").as_integer(), 11111);
    EXPECT_EQ(*d.defaults.at("address").as_string(), "0.0.0.0");
    EXPECT_EQ(*d.defaults.at("timeout_ms").as_integer(), 1000);

    // An unknown key is an error and not skipped, so a misspelt setting cannot pass unnoticed. The
    // message lists the accepted keys and ends in a newline.
    auto unknown = LiveLinkSettings::from_toml(TomlValue(TomlTable{{"host", TomlValue("x")}}));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "unknown field `host`, expected one of `port`, `address`, `timeout_ms`\n");
    // Text that looks like a number is not converted: the port must be a TOML integer, and the
    // message names the field where the type was wrong.
    auto wrong = LiveLinkSettings::from_toml(TomlValue(TomlTable{{"port", TomlValue("11111")}}));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), "invalid type: string \"11111\", expected i64\nin `port`\n");

    // The address must be a bare IP literal. A host name, an added port, an empty string and a
    // leading space each give exactly one issue, tied to the address field.
    for (const char* bad : {"localhost", "0.0.0.0:11111", "", " 0.0.0.0"}) {
        const auto issues = LiveLinkKind::validate(TomlTable{{"address", TomlValue(bad)}}, {});
        ASSERT_EQ(issues.size(), 1u) << bad;
        EXPECT_EQ(issues[0], (std::pair<std::string, std::string>{"address", "not an IP address (e.g. 0.0.0.0)"}));
    }
    EXPECT_TRUE(LiveLinkKind::validate(TomlTable{{"address", TomlValue("::")}}, {}).empty());
    // A value of the wrong type is reported as an issue as well, so validation covers more than
    // the address syntax.
    EXPECT_EQ(LiveLinkKind::validate(TomlTable{{"address", TomlValue(int64_t{5})}}, {}).size(), 1u);
}

// Numbers out of range are pulled to the nearest limit instead of failing the build: the port into
// 1 to 65535, the time-out to at least 100ms.
TEST(LiveLinkKind, BuildClampsPortAndTimeout) {
    struct Row {
        int64_t port, timeout_ms;
        uint16_t want_port;
        std::chrono::nanoseconds want_timeout;
    };
    // Port 0 becomes 1 and not "any free port", 70000 becomes 65535, and 50ms is raised to 100ms.
    // The smallest int64 also ends at 100ms, so a negative time-out cannot come through.
    const std::vector<Row> rows = {
        {0, 50, 1, 100ms},
        {70000, 1000, 65535, 1s},
        {-5, 60000, 1, 60s},
        {11111, std::numeric_limits<int64_t>::min(), 11111, 100ms},
        // Past what nanoseconds hold: never silent, not a wrapped negative time-out.
        {11111, std::numeric_limits<int64_t>::max(), 11111, std::chrono::nanoseconds::max()},
    };
    for (const Row& row : rows) {
        auto run = livelink_run_from_settings(TomlTable{{"port", TomlValue(row.port)},
                                                        {"timeout_ms", TomlValue(row.timeout_ms)}});
        ASSERT_TRUE(run.ok());
        EXPECT_EQ(run->listen.port, row.want_port) << row.port;
        EXPECT_EQ(run->timing.silence_timeout, row.want_timeout) << row.timeout_ms;
        EXPECT_EQ(run->listen.to_string(), fmt::format("0.0.0.0:{}", row.want_port));
    }
    auto v6 = livelink_run_from_settings(TomlTable{{"address", TomlValue("::")}});
    ASSERT_TRUE(v6.ok());
    // An IPv6 endpoint is printed in brackets, which keeps the port's colon apart from those of
    // the address.
    EXPECT_EQ(v6->listen.to_string(), "[::]:11111");

    // Unlike the numbers, a bad address is not replaced by a default: the build fails, and the
    // error chain begins with the field's name.
    auto bad = LiveLinkKind::build(TomlTable{{"address", TomlValue("localhost")}}, {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(mv_base::format_error_chain(bad.error()), "address: invalid IP address syntax");

    mv_core::ModuleRegistry registry;
    register_provider_modules(registry);
    ASSERT_TRUE(registry.providers.contains("livelink"));
    const auto& kind = *registry.providers.at("livelink");
    // Building from the kind's own defaults checks that they pass its parsing. The id and
    // capabilities of the built provider must then agree with what the registry's kind reports.
    auto built = kind.build(kind.describe().defaults, {});
    ASSERT_TRUE(built.ok());
    EXPECT_EQ((*built)->id(), "livelink");
    EXPECT_EQ((*built)->capabilities(), kind.capabilities({}));
    EXPECT_EQ(kind.capabilities({}), CapabilitySet::both());
}

// A silence longer than a loaded CI machine stalls between two datagrams sent
// back to back, yet short enough that no test waits long for one.
LiveLinkRun livelink_loopback_run(uint16_t port, std::chrono::milliseconds silence = 150ms) {
    auto run = mirava_testing::loopback_listener_run<LiveLinkRun>(port, silence);
    // Replaces the lookup of this machine's interfaces with one fixed address, so the "waiting"
    // log line has the same text on every machine.
    run.interfaces = [] {
        return mv_base::Result<std::vector<mv_platform::InterfaceAddress>>(
            std::vector{v4("eth0", {192, 168, 1, 20})});
    };
    return run;
}

void start(ProviderHarness& h, LiveLinkRun run) { mirava_testing::start_run(h, std::move(run), livelink_run); }

using mirava_testing::count_occurrences;

const std::string kDegradedReason = "no data from Live Link Face (is the app streaming to this PC?)";

// Follows one sender through a pause: data makes both capabilities Active, a silence of 150ms
// makes them Degraded, and new data makes them Active again.
TEST(LiveLinkRun, ActiveAtDataDegradedOncePerSilenceActiveAgain) {
    LogCapture logs;
    const uint16_t port = mirava_testing::unused_udp_port();
    ProviderHarness h(CapabilitySet::both());
    start(h, livelink_loopback_run(port));
    mirava_testing::LoopbackSender sender;
    const auto jaw = datagram(with({{kJawOpen, 0.8f}}), 3);

    // Sends on every poll, since the run may not have bound its port yet and an early datagram
    // would be lost.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        sender.send(port, jaw);
        return !x.lip_samples().empty();
    }));
    // Nothing is sent during this wait, so the silence time-out runs out. The list must match
    // exactly, which also rules out a repeated Degraded at that moment.
    ASSERT_TRUE(h.wait_until([](ProviderHarness& x) {
        return x.status_kinds(TrackingCapability::Lip) == std::vector{Kind::Starting, Kind::Active, Kind::Degraded};
    }));
    EXPECT_NEAR(h.lip_samples().front().sample.expressions[Expression::JawOpen.index()], 0.8f, 1e-6f);
    EXPECT_FALSE(h.eye_samples().empty());
    const auto eye = h.statuses(TrackingCapability::Eye);
    ASSERT_EQ(eye.size(), 3u);
    EXPECT_EQ(eye[2].status, ModuleStatus::degraded(kDegradedReason));

    // The silence goes on: still one Degraded and one warn line.
    const size_t warned = count_occurrences(logs.text(), "livelink: no data for 150ms");
    EXPECT_EQ(warned, 1u);
    // Sending starts again, and the fourth status is the return to Active. A second Degraded in
    // between would take that place and fail the check on the last kind.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        sender.send(port, jaw);
        return x.status_kinds(TrackingCapability::Eye).size() == 4;
    }));
    EXPECT_EQ(h.status_kinds(TrackingCapability::Eye).back(), Kind::Active);

    auto finished = h.stop();
    EXPECT_TRUE(finished.result.ok());
    const std::string text = logs.text();
    EXPECT_THAT(text, testing::HasSubstr("livelink: waiting for Live Link Face. In the app, add a target: "
                                         "192.168.1.20:" + std::to_string(port) + " (same network as this PC)"));
    // The sender is named on each change to Active, once at the start and once after the silence,
    // and not for each datagram.
    EXPECT_EQ(count_occurrences(text, "livelink: receiving from 127.0.0.1:" + std::to_string(sender.port())), 2u);
    // One such line is certain from the check above. A second is allowed because another 150ms may
    // pass between the last datagram and the stop on a slow machine.
    EXPECT_LE(count_occurrences(text, "livelink: no data for 150ms"), 2u);
    // Stopping sends nothing more, and the socket is closed.
    for (auto k : {TrackingCapability::Eye, TrackingCapability::Lip})
        for (const auto& s : h.statuses(k)) EXPECT_NE(s.status.kind, Kind::Lost);
    EXPECT_TRUE(mv_platform::UdpSocket::bind(SocketEndpoint::v4({127, 0, 0, 1}, port)).ok());
}

// The datagram carries face values too, but a context that asked for eyes alone must see neither
// lip samples nor any lip status, not even Starting.
TEST(LiveLinkRun, AnEyeOnlyContextGetsNoLipsAndNoLipStatus) {
    const uint16_t port = mirava_testing::unused_udp_port();
    ProviderHarness h(CapabilitySet::eye());
    start(h, livelink_loopback_run(port));
    mirava_testing::LoopbackSender sender;
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        sender.send(port, datagram(with({{kEyeBlinkLeft, 1.0f}})));
        return !x.eye_samples().empty();
    }));
    ASSERT_TRUE(h.wait_until([](ProviderHarness& x) { return x.status_kinds(TrackingCapability::Eye).size() >= 3; }));
    EXPECT_TRUE(h.stop().result.ok());
    const auto kinds = h.status_kinds(TrackingCapability::Eye);
    ASSERT_GE(kinds.size(), 3u);
    // The first three statuses are compared and any later ones are left open, in line with the
    // wait above, which asks for at least three.
    EXPECT_EQ(std::vector(kinds.begin(), kinds.begin() + 3), (std::vector{Kind::Starting, Kind::Active, Kind::Degraded}));
    EXPECT_TRUE(h.statuses(TrackingCapability::Lip).empty());
    EXPECT_TRUE(h.lip_samples().empty());
    ASSERT_FALSE(h.eye_samples().empty());
    EXPECT_EQ(h.eye_samples().front().sample.left.openness, 0.0f);
}

// A refused datagram must not count as data. The refusals here come before any good datagram, so a
// sample from one of them would show up as an extra entry at the end.
TEST(LiveLinkRun, RefusedDatagramsWarnOnceAndChangeNothing) {
    LogCapture logs;
    const uint16_t port = mirava_testing::unused_udp_port();
    ProviderHarness h(CapabilitySet::both());
    start(h, livelink_loopback_run(port, 20ms));
    mirava_testing::LoopbackSender sender;
    auto short_one = datagram(with({}));
    short_one.pop_back();
    // Repeats the 243-byte datagram until the log shows that the run has seen it, so the datagrams
    // sent after this meet a listener that has already given its warning.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness&) {
        sender.send(port, short_one);
        return count_occurrences(logs.text(), "ignoring") > 0;
    }));
    // After the first refusal, others (a NaN in HeadRoll, one too big for the
    // buffer) go without a word; a good one still comes through.
    sender.send(port, datagram(with({{kHeadRoll, std::numeric_limits<float>::quiet_NaN()}})));
    sender.send(port, datagram(with({{kJawOpen, 0.3f}}), 3000));
    // The good datagram is sent last and with a jaw value of its own: 0.5 must arrive, and the 0.3
    // of the oversized one must not.
    sender.send(port, datagram(with({{kJawOpen, 0.5f}})));
    ASSERT_TRUE(h.wait_until([](ProviderHarness& x) { return !x.lip_samples().empty(); }));
    EXPECT_TRUE(h.stop().result.ok());

    const std::string text = logs.text();
    EXPECT_EQ(count_occurrences(text, "that aren't Live Link Face blendshapes"), 1u);
    EXPECT_THAT(text, testing::HasSubstr("livelink: ignoring 243-byte packets from 127.0.0.1:" +
                                         std::to_string(sender.port()) + " that aren't Live Link Face blendshapes"));
    // Exactly one sample means that the short, the NaN and the oversized datagram produced none.
    ASSERT_EQ(h.lip_samples().size(), 1u);
    EXPECT_NEAR(h.lip_samples()[0].sample.expressions[Expression::JawOpen.index()], 0.5f, 1e-6f);
}

// Drives the lock with written-out times and no sockets. check() gives the verdict for a datagram,
// and accepted() tells the lock that the reader could use it; a sender holds the port only after
// the second call.
TEST(SenderLock, TheFirstSenderKeepsThePortUntilItFallsSilent) {
    using V = SenderLock::Verdict;
    const SocketEndpoint a = SocketEndpoint::v4({192, 168, 1, 5}, 49625);
    const SocketEndpoint b = SocketEndpoint::v4({192, 168, 1, 7}, 50123);
    const SocketEndpoint c = SocketEndpoint::v4({192, 168, 1, 9}, 50000);
    const SocketEndpoint a_other_port = SocketEndpoint::v4({192, 168, 1, 5}, 49626);
    struct Step {
        SocketEndpoint from;
        std::chrono::milliseconds at;
        V verdict;
        // With false on a Read verdict, the step stands for a datagram that was let through but
        // could not be used.
        bool accepted;  // the reader took it (only when read)
    };
    // With a time-out of 1s, b is still ignored exactly 1000ms after a's last datagram and is read
    // at 1001ms, so the silence must be longer than the limit. IgnoreFirst comes once for each
    // ignored sender and Ignore after that, which lets the caller log a sender a single time.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a second sender is ignored, named once, while the first streams",
         {{a, 0ms, V::Read, true}, {b, 10ms, V::IgnoreFirst, false}, {a, 20ms, V::Read, true},
          {b, 30ms, V::Ignore, false}, {c, 40ms, V::IgnoreFirst, false}, {a, 1020ms, V::Read, true}}},
        {"another takes over only after a silence longer than the time-out",
         {{a, 0ms, V::Read, true}, {b, 1000ms, V::IgnoreFirst, false}, {b, 1001ms, V::Read, true},
          {a, 1002ms, V::IgnoreFirst, false}, {b, 1003ms, V::Read, true}}},
        {"a datagram the reader refused takes nothing",
         {{a, 0ms, V::Read, false}, {b, 1ms, V::Read, true}, {a, 2ms, V::IgnoreFirst, false}}},
        {"the same address from another port is another sender",
         {{a, 0ms, V::Read, true}, {a_other_port, 1ms, V::IgnoreFirst, false}}},
    };
    // Step times are offsets from one fixed instant, so the outcome does not depend on a clock or
    // on the machine's speed.
    const mv_core::Instant t0 = mv_core::Instant{} + 1h;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new lock for each case, so neither the holder nor the senders already named carry
        // over.
        SenderLock lock(1s);
        for (const Step& step : tc.steps) {
            EXPECT_EQ(lock.check(step.from, t0 + step.at), step.verdict) << step.from.to_string() << " at " << step.at.count() << "ms";
            // Runs after check(), in the order a receive loop would use. An ignored datagram skips
            // it, so b's attempt at 1000ms neither takes the port nor renews a's hold.
            if (step.accepted) lock.accepted(step.from, t0 + step.at);
        }
    }
}

// Checks the sender lock through real sockets: the first sender keeps the port while it streams,
// and the second gets it after a silence.
TEST(LiveLinkRun, TwoPhonesOnOnePortDoNotFight) {
    LogCapture logs;
    const uint16_t port = mirava_testing::unused_udp_port();
    ProviderHarness h(CapabilitySet::lip());
    start(h, livelink_loopback_run(port));
    mirava_testing::LoopbackSender first;
    mirava_testing::LoopbackSender second;
    // Each sender has a jaw value of its own, so a sample shows whose datagram it came from.
    const auto first_jaw = datagram(with({{kJawOpen, 0.2f}}));
    const auto second_jaw = datagram(with({{kJawOpen, 0.9f}}));
    // The first sender must be accepted before the second sends anything, or either of them could
    // win the port.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        first.send(port, first_jaw);
        return !x.lip_samples().empty();
    }));
    std::string ignoring;  // the second's port is known once it has sent
    // The first keeps sending here as well. Without that, its 150ms could run out and the second
    // would be taken instead of ignored.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness&) {
        first.send(port, first_jaw);
        second.send(port, second_jaw);
        ignoring = "livelink: ignoring 127.0.0.1:" + std::to_string(second.port()) + "; receiving from 127.0.0.1:" +
                   std::to_string(first.port());
        return count_occurrences(logs.text(), ignoring) > 0;
    })) << logs.text();
    for (int i = 0; i < 5; ++i) {
        first.send(port, first_jaw);
        second.send(port, second_jaw);
    }
    // At least three samples must be in before the values are checked, so the loop below covers
    // datagrams that were sent while both were streaming.
    ASSERT_TRUE(mirava_testing::eventually([&] { return h.lip_samples().size() >= 3; }));
    for (const auto& sample : h.lip_samples())
        EXPECT_NEAR(sample.sample.expressions[Expression::JawOpen.index()], 0.2f, 1e-6f);

    // The first falls silent: the silence is reported, then the second is
    // greeted and taken.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        // The first sends no more, so its hold runs out after 150ms. Reading back() is fine on the
        // first poll, because samples have already arrived by then.
        second.send(port, second_jaw);
        return x.lip_samples().back().sample.expressions[Expression::JawOpen.index()] > 0.5f;
    }));
    EXPECT_TRUE(h.stop().result.ok());
    const std::string text = logs.text();
    // Many of the second's datagrams were ignored, both while the first streamed and during its
    // silence, yet the line appears once.
    EXPECT_EQ(count_occurrences(text, ignoring), 1u);
    EXPECT_EQ(count_occurrences(text, "livelink: receiving from 127.0.0.1:" + std::to_string(second.port())), 1u);
    const auto kinds = h.status_kinds(TrackingCapability::Lip);
    // The takeover goes through Degraded: the change of sender is not a direct step from Active to
    // Active.
    EXPECT_EQ(kinds, (std::vector{Kind::Starting, Kind::Active, Kind::Degraded, Kind::Active}));
}

// The values are the last 244 bytes, so a datagram cut off inside its header would end in 0xAB
// bytes. Those form finite floats and would pass as values, which is why the length has to be
// noticed.
TEST(LiveLinkRun, AnOversizedDatagramIsRefusedNotReadCutShort) {
    LogCapture logs;
    const uint16_t port = mirava_testing::unused_udp_port();
    ProviderHarness h(CapabilitySet::both());
    start(h, livelink_loopback_run(port));
    mirava_testing::LoopbackSender sender;
    ASSERT_TRUE(h.wait_until([&](ProviderHarness&) {
        sender.send(port, datagram(with({{kJawOpen, 0.3f}}), 3000));
        // 3000 bytes of header and 244 of values make 3244. The log must give this full length and
        // not the size of the receive buffer.
        return count_occurrences(logs.text(), "ignoring 3244-byte packets") > 0;
    }));
    EXPECT_TRUE(h.stop().result.ok());
    EXPECT_TRUE(h.lip_samples().empty());
    // Still Starting alone: a refused datagram does not make the run Active, so no Degraded can
    // follow either.
    EXPECT_EQ(h.status_kinds(TrackingCapability::Eye), std::vector{Kind::Starting});
}

// Silence counts only once data has come. Before that the run stays in Starting and logs no "no
// data" line, however long it waits.
TEST(LiveLinkRun, NoDataEverLeavesItStarting) {
    LogCapture logs;
    const uint16_t port = mirava_testing::unused_udp_port();
    ProviderHarness h(CapabilitySet::both());
    start(h, livelink_loopback_run(port, 5ms));
    // Waits for the first log line, so that the pause below is spent in a run that is already
    // listening. Those 100ms hold twenty silence time-outs of 5ms.
    ASSERT_TRUE(mirava_testing::eventually([&] { return count_occurrences(logs.text(), "waiting for Live Link Face") > 0; }));
    // Many receive time-outs and silence time-outs pass without data.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(h.stop().result.ok());
    EXPECT_EQ(h.status_kinds(TrackingCapability::Eye), std::vector{Kind::Starting});
    EXPECT_EQ(h.status_kinds(TrackingCapability::Lip), std::vector{Kind::Starting});
    EXPECT_EQ(count_occurrences(logs.text(), "no data for"), 0u);
}

// A stop reaches a receive in progress: the run returns long before its
// receive time-out, whether it was receiving or still waiting for data.
TEST(LiveLinkRun, ACancelEndsAReceiveAtOnce) {
    for (const bool receiving : {false, true}) {
        const uint16_t port = mirava_testing::unused_udp_port();
        ProviderHarness h(CapabilitySet::both());
        LiveLinkRun run = livelink_loopback_run(port, 10s);
        // Both time-outs are 10s, far above the 2s allowed below, so a run that noticed the stop
        // only when its receive timed out would fail.
        run.timing.receive_timeout = 10s;
        start(h, run);
        if (receiving) {
            mirava_testing::LoopbackSender sender;
            const auto jaw = datagram(with({{kJawOpen, 0.8f}}), 3);
            ASSERT_TRUE(mirava_testing::eventually([&] {
                sender.send(port, jaw);
                return !h.lip_samples().empty();
            }));
        } else {
            std::this_thread::sleep_for(100ms);  // into its first receive
        }
        const auto finished = h.stop();
        EXPECT_TRUE(finished.result.ok());
        EXPECT_LT(finished.after_cancel, 2s) << (receiving ? "receiving" : "waiting");
    }
}

// A failed bind ends the run by itself, with no stop asked for. The error and the Lost status of
// both capabilities must carry the same full text.
TEST(LiveLinkRun, APortInUseIsLostWithTheWholeChain) {
    mirava_testing::LoopbackSender holder;
    ASSERT_NE(holder.port(), 0);  // the sender holds a port of its own
    const uint16_t port = holder.port();

    ProviderHarness h(CapabilitySet::both());
    start(h, livelink_loopback_run(port));
    auto result = h.wait_finished();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    // The address in use, the hint for the user and the system's own message are joined into one
    // line. 98 is EADDRINUSE on Linux.
    const std::string want = "listen on 127.0.0.1:" + std::to_string(port) +
                             " (is another face-tracking app using it?): Address already in use (os error 98)";
    EXPECT_EQ(mv_base::format_error_chain(result->error()), want);
    for (auto k : {TrackingCapability::Eye, TrackingCapability::Lip}) {
        const auto s = h.statuses(k);
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(s[0].status, ModuleStatus::starting());
        EXPECT_EQ(s[1].status, ModuleStatus::lost(want));
    }
}

TEST(LiveLinkRun, NoCapabilityOpensNothingAndSendsNothing) {
    // The port is taken: a run that tried to bind would fail.
    mirava_testing::LoopbackSender holder;
    ASSERT_NE(holder.port(), 0);  // the sender holds a port of its own
    ProviderHarness h(CapabilitySet::none());
    start(h, livelink_loopback_run(holder.port()));
    // The run does not end early when it has nothing to do: it is still going after 50ms and
    // returns without an error once stopped.
    EXPECT_FALSE(h.wait_finished(50ms).has_value());
    EXPECT_TRUE(h.stop().result.ok());
    EXPECT_TRUE(h.statuses().empty());
}

// Atomic because the handler adds to it on the run's thread while the test's thread reads it.
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// Signals are sent straight to the run's thread. An interrupted receive must be taken up again,
// with no error, no change of status and no lost listener.
TEST(LiveLinkRun, ASignalInTheReceiveIsNoFailure) {
    struct sigaction action {};
    action.sa_handler = count_signal;  // no SA_RESTART: the receive returns EINTR
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    const uint16_t port = mirava_testing::unused_udp_port();
    ProviderHarness h(CapabilitySet::both());
    // The 10s silence time-out keeps a Degraded from slipping into the statuses while the signals
    // are being sent.
    start(h, livelink_loopback_run(port, 10s));
    mirava_testing::LoopbackSender sender;
    // Two statuses are Starting and Active, so the run is in its receive loop before the first
    // signal.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        sender.send(port, datagram(with({})));
        return x.status_kinds(TrackingCapability::Eye).size() == 2;
    }));
    // One at a time: signals of one kind that are pending together merge.
    for (int i = 0; i < 20; ++i) {
        // Waits for the count to pass this value before sending again, so that twenty separate
        // interruptions take place.
        const int before = g_signals.load();
        ASSERT_EQ(::pthread_kill(h.native_handle(), SIGUSR1), 0);
        ASSERT_TRUE(mirava_testing::eventually([&] { return g_signals.load() > before; })) << i;
    }
    // Earlier datagrams have left samples already, so the check after the signals needs the number
    // to grow and not just to be above zero.
    const size_t samples = h.lip_samples().size();
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        sender.send(port, datagram(with({{kJawOpen, 0.9f}})));
        return x.lip_samples().size() > samples;
    }));
    EXPECT_FALSE(h.wait_finished(10ms).has_value());
    EXPECT_TRUE(h.stop().result.ok());
    EXPECT_EQ(h.status_kinds(TrackingCapability::Eye), (std::vector{Kind::Starting, Kind::Active}));
    ::sigaction(SIGUSR1, &previous, nullptr);
}

// On Linux an IPv6 wildcard socket that also takes IPv4 would clash with an IPv4 wildcard on the
// same port. The second bind can succeed only if the IPv6 socket is limited to IPv6.
TEST(UdpSocket, AnIpv6ListenerTakesIpv6Only) {
    // IPv4's wildcard on the port first: "::" must not collide with it.
    auto holder = mv_platform::UdpSocket::bind(SocketEndpoint::v4({0, 0, 0, 0}, 0));
    ASSERT_TRUE(holder.ok()) << mv_base::format_error_chain(holder.error());
    // The holder was bound to port 0, so the system chose the port, and it has to be asked for
    // here.
    const auto held = holder->local_endpoint();
    ASSERT_TRUE(held.ok());
    LiveLinkRun run = livelink_loopback_run(held->port);
    run.listen.family = SocketEndpoint::Family::V6;
    // Sixteen zero bytes are the IPv6 wildcard "::". Family and address are changed together,
    // since the helper filled both in for IPv4 loopback.
    run.listen.address = {};
    auto probe = mv_platform::UdpSocket::bind(run.listen);
    // A machine without IPv6 skips the test. Any other bind error, an address in use among them,
    // still fails it.
    if (!probe.ok() && probe.error().os_code() == EAFNOSUPPORT) GTEST_SKIP() << "no IPv6 here";
    ASSERT_TRUE(probe.ok()) << mv_base::format_error_chain(probe.error());
}

}  // namespace
}  // namespace mv_providers
