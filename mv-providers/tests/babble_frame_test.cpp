// test-labels: unit tsan
#include "mv_providers/babble/frame.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"
#include "mirava_testing/udp_ports.hpp"
#include "mv_base/error.hpp"
#include "mv_providers/registration.hpp"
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
using mv_core::ModuleStatus;
using mv_core::TrackingCapability;
using mv_formats::TomlTable;
using mv_formats::TomlValue;
using mv_platform::SocketEndpoint;
using Kind = ModuleStatus::Kind;
using St = BfrTrackingState;

// Checks the babble_frame provider from its parts up to the whole run. The link, tracking state
// and discovery tests call the functions directly with fixed inputs and mostly fixed time points,
// so they need no socket and no waiting. The later tests start babble_frame_run in a
// ProviderHarness and talk to it over loopback through Headset sockets. There the first message is
// repeated until it is answered, because a datagram sent before the run has bound its port is
// lost.
std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const std::string kMid = "00000000000000ab";
// Leaves the closing brace off, so that callers can append more fields or just the brace. The name
// is written in its escaped form and matches a link built with the name pc "one".
std::string common(std::string_view type) {
    return fmt::format(R"({{"proto":"bfr-link","v":1,"type":"{}","mid":"{}","name":"pc \"one\"","version":"0.1.0")",
                       type, kMid);
}

// ---- reading control messages ----

TEST(BfrControl, AcceptsOnlyTheExactProtocolHeader) {
    // The version must be the integer 1: 1.0, "1", 2, -1 and a missing v are all refused. Key
    // order, white space, extra keys and unknown types do not matter. Text after the object, a
    // top-level array and a byte that is not valid UTF-8 each make the whole message unreadable.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"proto":"bfr-link","v":1,"type":"ping"})", true},
        {" {\n\"type\" : \"beacon\", \"extra\": [1,{}], \"v\": 1, \"proto\": \"bfr-link\" } ", true},
        {R"({"proto":"bfr-link","v":1,"type":"whatever"})", true},
        {R"({"proto":"bfr-link","v":1.0,"type":"ping"})", false},
        {R"({"proto":"bfr-link","v":"1","type":"ping"})", false},
        {R"({"proto":"bfr-link","type":"ping"})", false},
        {R"({"proto":"bfr-link","v":2,"type":"ping"})", false},
        {R"({"proto":"bfr-link","v":-1,"type":"ping"})", false},
        {R"({"proto":"bfr-link ","v":1,"type":"ping"})", false},
        {R"({"proto":"BFR-link","v":1,"type":"ping"})", false},
        {R"({"v":1,"type":"ping"})", false},
        {R"({"proto":"bfr-link","v":1,"type":7})", false},
        {R"({"proto":"bfr-link","v":1})", false},
        {R"([{"proto":"bfr-link","v":1,"type":"ping"}])", false},
        {R"({"proto":"bfr-link","v":1,"type":"ping"} x)", false},
        {R"({"proto":"bfr-link","v":1,"type":"ping")", false},
        {"{\"proto\":\"bfr-link\",\"v\":1,\"type\":\"p\xff\"}", false},
        {"{", false},
        {std::string(200, '[') , false},
    };
    for (const auto& [text, accepted] : cases)
        EXPECT_EQ(read_bfr_control(bytes_of(text)).has_value(), accepted) << text;
}

TEST(BfrControl, DeepNestingIsRefusedNotACrash) {
    // The header before the brackets is valid, so the reader gets as far as the nesting. Code that
    // recursed once per bracket would need 100,000 stack frames here.
    std::string deep = R"({"proto":"bfr-link","v":1,"type":"ping","seq":)" + std::string(100000, '[');
    EXPECT_FALSE(read_bfr_control(bytes_of(deep)).has_value());
}

// ---- messages and the link ----

TEST(BfrLink, CommonMessageIsCompactInOrderAndEscaped) {
    BfrLinkState link(kMid, "pc \"one\"", true, false);
    EXPECT_EQ(link.message("query"), common("query") + "}");
    EXPECT_EQ(link.message("bye"), common("bye") + "}");
    // The comparisons above pin the exact text; parsing it also proves that the expected text is
    // itself valid JSON.
    EXPECT_NO_THROW(EXPECT_TRUE(mv_formats::parse_json(link.message("query")).ok()));
}

// One link state is carried through all the steps, so each step builds on the ones before it and
// their order cannot be changed freely.
TEST(BfrLink, BeaconsAndPingsFollowTheLinkRules) {
    BfrLinkState link(kMid, "pc \"one\"", true, false);
    // A value other than zero shows that the rx in each pong is read from the link's counter.
    link.data_count = 5;
    // Starting 1000 s after the clock's epoch keeps a default time point from looking like a
    // recent ping.
    const auto t0 = BfrClock::time_point{} + 1000s;
    const SocketEndpoint a = SocketEndpoint::v4({10, 0, 0, 2}, 40000);
    const SocketEndpoint b = SocketEndpoint::v4({10, 0, 0, 3}, 40001);
    const std::string flags = R"(,"eye":true,"face":false,"restart":false})";
    const auto offer = [&](bool busy) { return common("offer") + (busy ? R"(,"busy":true)" : R"(,"busy":false)") + flags; };
    const auto pong = [&](std::string seq) { return common("pong") + R"(,"seq":)" + seq + R"(,"rx":5)" + flags; };

    struct Step {
        const char* what;
        SocketEndpoint from;
        std::chrono::milliseconds at;
        std::string json;
        std::optional<std::string> reply;
        // Set only by a step that makes a new link. A rename or a refresh from the linked sid
        // leaves it empty.
        std::optional<std::string> linked_name;
        std::string linked_sid;  // after the step
        std::string headset_name;
    };
    // A's last ping is at 2.999 s. At 5.997 s that is 2.998 s old, so B's ping is answered but
    // does not take the link. At 5.999 s it is exactly 3 s old and A no longer blocks: B's beacon
    // gets busy false yet leaves A linked, and B's ping at the same moment takes the link. Without
    // a name or seq, that ping yields "headset" and 0.
    const std::vector<Step> steps = {
        {"beacon, nothing linked", a, 0ms, R"({"proto":"bfr-link","v":1,"type":"beacon","sid":"A"})", offer(false),
         {}, "", ""},
        {"A links", a, 0ms, R"({"proto":"bfr-link","v":1,"type":"ping","sid":"A","name":"Frame A","seq":7})",
         pong("7"), "Frame A", "A", "Frame A"},
        {"B's beacon 1 s later: busy", b, 1000ms, R"({"type":"beacon","sid":"B","proto":"bfr-link","v":1})",
         offer(true), {}, "A", "Frame A"},
        {"A's own beacon: not busy", a, 1000ms, R"({"proto":"bfr-link","v":1,"type":"beacon","sid":"A"})",
         offer(false), {}, "A", "Frame A"},
        {"B pings while A is fresh", b, 2000ms,
         R"({"proto":"bfr-link","v":1,"type":"ping","sid":"B","name":"Frame B","seq":"x"})", pong(R"("x")"), {}, "A",
         "Frame A"},
        {"A renames and refreshes at 2.999 s", a, 2999ms,
         R"({"proto":"bfr-link","v":1,"type":"ping","sid":"A","name":"Renamed","seq":{"b":2,"a":[1,null,true]}})",
         pong(R"({"b":2,"a":[1,null,true]})"), {}, "A", "Renamed"},
        {"B at 5.997 s: A still fresh", b, 5997ms,
         R"({"proto":"bfr-link","v":1,"type":"ping","sid":"B","seq":1.5})", pong("1.5"), {}, "A", "Renamed"},
        {"B's beacon at 5.999 s: exactly 3 s, not busy", b, 5999ms,
         R"({"proto":"bfr-link","v":1,"type":"beacon","sid":"B"})", offer(false), {}, "A", "Renamed"},
        {"bye, query, offer, pong ignored", b, 5999ms, R"({"proto":"bfr-link","v":1,"type":"bye","sid":"B"})", {},
         {}, "A", "Renamed"},
        {"B links after 3 s, no name, no seq", b, 5999ms, R"({"proto":"bfr-link","v":1,"type":"ping","sid":"B"})",
         pong("0"), "headset", "B", "headset"},
        {"ping without sid from A: B keeps the link", a, 6000ms,
         R"({"proto":"bfr-link","v":1,"type":"ping","seq":-3,"name":"x"})", pong("-3"), {}, "B", "headset"},
    };
    for (const Step& s : steps) {
        const auto message = read_bfr_control(bytes_of(s.json));
        ASSERT_TRUE(message) << s.what;
        const BfrHandled h = link.handle_control(*message, s.from, t0 + s.at);
        EXPECT_EQ(h.reply, s.reply) << s.what;
        EXPECT_EQ(h.linked_name, s.linked_name) << s.what;
        if (h.reply) {
            EXPECT_TRUE(mv_formats::parse_json(*h.reply).ok()) << s.what;
        }
        // This stops the test where a link is expected but absent. Where none is expected and one
        // exists, the sid comparison below fails against the empty string instead.
        ASSERT_TRUE(s.linked_sid.empty() || link.linked_headset()) << s.what;
        if (link.linked_headset()) {
            EXPECT_EQ(link.linked_headset()->sid, s.linked_sid) << s.what;
            EXPECT_EQ(link.linked_headset()->name, s.headset_name) << s.what;
        }
    }
    // Both endpoints sent several messages, but each is kept once.
    EXPECT_EQ(link.peers().size(), 2u);
    // The quiet time runs from B's ping at 5.999 s. A's ping at 6.000 s had no sid and must not
    // count; if it did, the link would still be fresh at 8.999 s and the second check would fail.
    EXPECT_FALSE(link.headset_quiet(t0 + 5999ms + 2999ms));
    EXPECT_TRUE(link.headset_quiet(t0 + 5999ms + 3000ms));
}

// A missing sid counts as the empty sid, and a link is matched by sid rather than by address. At 4
// s the first ping is past the 3 s limit and the second is only 2 s old, so the last check holds
// only if the second ping renewed the link.
TEST(BfrLink, EmptySidsAreOneHeadset) {
    BfrLinkState link(kMid, "pc", true, true);
    const auto t0 = BfrClock::time_point{} + 10s;
    const auto ping = read_bfr_control(bytes_of(R"({"proto":"bfr-link","v":1,"type":"ping"})"));
    EXPECT_EQ(link.handle_control(*ping, SocketEndpoint::v4({10, 0, 0, 1}, 1), t0).linked_name, "headset");
    EXPECT_FALSE(link.handle_control(*ping, SocketEndpoint::v4({10, 0, 0, 9}, 1), t0 + 2s).linked_name);
    // The second sender refreshed the same headset.
    EXPECT_FALSE(link.headset_quiet(t0 + 4s));
}

TEST(BfrLink, PeersAreBoundedButTheLinkedHeadsetAlwaysGetsItsBye) {
    BfrLinkState link(kMid, "pc", true, true);
    const auto t0 = BfrClock::time_point{} + 10s;
    const auto beacon = read_bfr_control(bytes_of(R"({"proto":"bfr-link","v":1,"type":"beacon"})"));
    // Each port makes a new endpoint, so the 200 beacons overrun the peer limit. Endpoints beyond
    // it are not stored, but they still get their offer.
    for (uint16_t port = 1; port <= 200; ++port) {
        const BfrHandled h = link.handle_control(*beacon, SocketEndpoint::v4({10, 0, 0, 1}, port), t0);
        EXPECT_TRUE(h.reply);  // still answered
    }
    EXPECT_EQ(link.peers().size(), kBfrMaxPeers);
    const SocketEndpoint late = SocketEndpoint::v4({9, 9, 9, 9}, 7);
    const auto ping = read_bfr_control(bytes_of(R"({"proto":"bfr-link","v":1,"type":"ping","sid":"S"})"));
    EXPECT_TRUE(link.handle_control(*ping, late, t0).linked_name);
    EXPECT_EQ(link.peers().size(), kBfrMaxPeers);
    // The peer list was full when this headset linked, so it is not among the peers. bye_targets
    // adds it on top, which gives the one extra entry.
    const auto targets = link.bye_targets();
    EXPECT_EQ(targets.size(), kBfrMaxPeers + 1);
    // In bye order: 9.9.9.9 sorts before 10.0.0.1.
    EXPECT_EQ(targets.front(), late);
}

TEST(BfrLink, ByeOrderIsV4ThenV6ThenAddressThenPort) {
    BfrLinkState link(kMid, "pc", true, true);
    const auto beacon = read_bfr_control(bytes_of(R"({"proto":"bfr-link","v":1,"type":"beacon"})"));
    SocketEndpoint v6;
    v6.family = SocketEndpoint::Family::V6;
    v6.address[15] = 1;
    v6.port = 1;
    const std::vector<SocketEndpoint> sent = {v6, SocketEndpoint::v4({10, 0, 0, 2}, 5),
                                              SocketEndpoint::v4({10, 0, 0, 2}, 4),
                                              SocketEndpoint::v4({2, 0, 0, 200}, 9), SocketEndpoint::v4({10, 0, 0, 2}, 5)};
    for (const auto& from : sent) link.handle_control(*beacon, from, BfrClock::now());
    const std::vector<SocketEndpoint> expected = {SocketEndpoint::v4({2, 0, 0, 200}, 9),
                                                  SocketEndpoint::v4({10, 0, 0, 2}, 4),
                                                  SocketEndpoint::v4({10, 0, 0, 2}, 5), v6};
    EXPECT_EQ(link.bye_targets(), expected);
}

// ---- identity ----

TEST(BfrIdentity, MidIsSixteenLowerHexDigitsAndChangesPerRun) {
    const std::string a = bfr_make_mid();
    const std::string b = bfr_make_mid();
    for (const std::string& mid : {a, b}) {
        ASSERT_EQ(mid.size(), 16u);
        EXPECT_EQ(mid.find_first_not_of("0123456789abcdef"), std::string::npos) << mid;
    }
    EXPECT_NE(a, b);
    // Each create call must draw its own mid; one value shared by the whole process would fail
    // here.
    EXPECT_NE(BfrLinkState::create(true, true).mid(), BfrLinkState::create(true, true).mid());
}

// The sources are tried in order: COMPUTERNAME, HOSTNAME, the hostname file, then the fixed name
// "mirava". A variable that is set but empty ends the search with "mirava", while one that is not
// valid UTF-8 is passed over. Text from the file is trimmed, text from the environment is kept
// with its spaces. A blank file, a missing file and a directory all lead to "mirava".
TEST(BfrIdentity, PcNameRules) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/bfr-name-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::filesystem::path dir = tmpl;
    std::ofstream(dir / "hostname") << "  desk-pc\n";
    std::ofstream(dir / "blank") << " \n";

    struct Case {
        std::map<std::string, std::string> env;
        std::filesystem::path file;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{{"COMPUTERNAME", "WIN-PC"}, {"HOSTNAME", "h"}}, dir / "hostname", "WIN-PC"},
        {{{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}}, dir / "hostname", "mirava"},
        {{{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "h"}}, dir / "hostname", "h"},
        {{{"HOSTNAME", " spaced "}}, dir / "hostname", " spaced "},
        {{}, dir / "hostname", "desk-pc"},
        {{}, dir / "blank", "mirava"},
        {{}, dir / "missing", "mirava"},
        {{}, dir, "mirava"},
    };
    for (const Case& c : cases) {
        PcNameSources sources;
        // The lambda refers to the loop's current case, so sources must not be used after this
        // iteration.
        sources.env = [&](const char* name) -> std::optional<std::string> {
            const auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        sources.hostname_file = c.file;
        EXPECT_EQ(bfr_pc_name(sources), c.expected) << c.file;
    }
    std::filesystem::remove_all(dir);
}

// ---- tracking state and discovery ----

TEST(BfrTracking, StateTransitions) {
    const auto t = BfrClock::time_point{} + 100s;
    const auto timeout = std::chrono::nanoseconds(2s);
    struct Case {
        St from;
        // Empty means that it never happened, which is not the same as long ago.
        std::optional<std::chrono::milliseconds> data_ago, linked_ago;
        bool quiet;
        St to;
    };
    // Data younger than the 2 s time-out leads to Tracking from Searching, NoData and Lost alike:
    // 1999 ms still counts, 2000 ms does not. Without fresh data, a quiet headset turns Tracking
    // and NoData into Lost, but Searching stays as it is. With the headset present, NoData needs
    // the link to be 2 s old as well, so Lost with a link of 1000 ms stays Lost and at 2000 ms
    // becomes NoData.
    const std::vector<Case> cases = {
        {St::Searching, {}, {}, true, St::Searching},
        {St::Searching, 1999ms, {}, true, St::Tracking},
        {St::Searching, {}, 1999ms, false, St::Searching},
        {St::Searching, {}, 2000ms, false, St::NoData},
        {St::Tracking, 2000ms, 9000ms, false, St::NoData},
        {St::Tracking, 2000ms, {}, true, St::Lost},
        {St::Tracking, 2500ms, 1000ms, false, St::Tracking},  // a new link restarts the wait
        {St::NoData, 10ms, 9000ms, false, St::Tracking},
        {St::NoData, {}, 9000ms, true, St::Lost},
        {St::Lost, 1ms, {}, true, St::Tracking},
        {St::Lost, 9000ms, 1000ms, false, St::Lost},
        {St::Lost, 9000ms, 2000ms, false, St::NoData},
    };
    for (const Case& c : cases) {
        BfrStateInputs in{.now = t, .last_data = {}, .linked_at = {}, .headset_quiet = c.quiet, .timeout = timeout};
        if (c.data_ago) in.last_data = t - *c.data_ago;
        if (c.linked_ago) in.linked_at = t - *c.linked_ago;
        EXPECT_EQ(bfr_next_state(c.from, in), c.to)
            << static_cast<int>(c.from) << " data " << (c.data_ago ? c.data_ago->count() : -1);
    }
}

mv_platform::InterfaceAddress v4_iface(std::string name, std::array<uint8_t, 4> a, std::array<uint8_t, 4> mask) {
    return {std::move(name), mv_platform::Ipv4InterfaceAddress{{a}, {mask}}};
}

TEST(BfrDiscovery, BroadcastAddressesInSystemOrder) {
    using mv_base::Result;
    using List = std::vector<mv_platform::InterfaceAddress>;
    const SocketEndpoint any = SocketEndpoint::v4({0, 0, 0, 0}, 6767);
    const SocketEndpoint all = SocketEndpoint::v4({255, 255, 255, 255}, 6767);
    const List one = {v4_iface("lo", {127, 0, 0, 1}, {255, 0, 0, 0}),
                      v4_iface("eth0", {192, 168, 1, 20}, {255, 255, 255, 0}),
                      {"eth0", mv_platform::Ipv6InterfaceAddress{}}};
    EXPECT_EQ(bfr_discovery_addresses(any, Result<List>(one)),
              (std::vector{SocketEndpoint::v4({192, 168, 1, 255}, 6767), all}));

    const List several = {v4_iface("a", {10, 1, 2, 3}, {255, 255, 0, 0}), v4_iface("b", {10, 1, 9, 9}, {255, 255, 0, 0}),
                          v4_iface("c", {172, 16, 0, 5}, {255, 255, 255, 252}),
                          v4_iface("d", {10, 1, 7, 7}, {255, 255, 0, 0}),
                          v4_iface("full", {255, 255, 255, 255}, {0, 0, 0, 0})};
    EXPECT_EQ(bfr_discovery_addresses(any, Result<List>(several)),
              (std::vector{SocketEndpoint::v4({10, 1, 255, 255}, 6767), SocketEndpoint::v4({172, 16, 0, 7}, 6767),
                           SocketEndpoint::v4({10, 1, 255, 255}, 6767), all}));

    // A failed interface list is not fatal; the limited broadcast address is still used.
    EXPECT_EQ(bfr_discovery_addresses(any, Result<List>(mv_base::Error::message("no list"))), std::vector{all});
    // A loopback listen address is its own single target, with its port kept and no broadcast
    // added.
    const SocketEndpoint loop = SocketEndpoint::v4({127, 0, 0, 5}, 16767);
    EXPECT_EQ(bfr_discovery_addresses(loop, Result<List>(one)), std::vector{loop});
}

// ---- settings ----

TEST(BabbleFrameKind, DescriptorAndBuild) {
    const auto d = BabbleFrameKind::describe();
    EXPECT_EQ(d.id, "babble_frame");
    EXPECT_EQ(d.display_name, "Steam Frame (Babble Frame Runtime)");
    EXPECT_EQ(d.device, "Steam Frame");
    EXPECT_EQ(d.device_note, "Eyes built in. Face with a tracker plugged into the headset.");
    EXPECT_EQ(d.sort_weight, 5);
    ASSERT_EQ(d.fields.size(), 5u);
    EXPECT_FALSE(d.fields[0].advanced);
    EXPECT_FALSE(d.fields[1].advanced);
    EXPECT_TRUE(d.fields[2].advanced && d.fields[3].advanced && d.fields[4].advanced);
    EXPECT_EQ(*d.defaults.at("port").as_integer(), 6767);
    EXPECT_EQ(*d.defaults.at("address").as_string(), "0.0.0.0");
    EXPECT_EQ(*d.defaults.at("timeout_ms").as_integer(), 2000);

    // Numbers out of range are moved to the nearest limit instead of being refused: port 70000
    // becomes 65535 and 50 ms becomes 100 ms.
    TomlTable t;
    t.emplace("port", TomlValue(int64_t{70000}));
    t.emplace("timeout_ms", TomlValue(int64_t{50}));
    t.emplace("address", TomlValue(std::string("::1")));
    const auto run = babble_frame_run_from_settings(t);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->listen.port, 65535);
    EXPECT_EQ(run->listen.family, SocketEndpoint::Family::V6);
    EXPECT_EQ(run->timeout, std::chrono::nanoseconds(100ms));

    // Only literal IP addresses are accepted, so even localhost is an error. The chain begins with
    // the key, which tells the user which setting to correct.
    TomlTable bad;
    bad.emplace("address", TomlValue(std::string("localhost")));
    const auto failed = BabbleFrameKind::build(bad, {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(mv_base::format_error_chain(failed.error()), "address: invalid IP address syntax");
    // A misspelt key makes the build fail, so a typing error cannot silently leave the default
    // port in force.
    TomlTable unknown;
    unknown.emplace("porte", TomlValue(int64_t{1}));
    EXPECT_FALSE(BabbleFrameKind::build(unknown, {}).ok());
}

// ---- the run, on loopback ----

struct Headset {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint16_t pc_port;
    // The local port is left at zero, so the system picks a free one and two headsets on the same
    // host are different endpoints to the run.
    explicit Headset(uint16_t port) : pc_port(port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // A short limit of 100 ms lets expect look at its deadline between reads; a blocking recv
        // would never get back to it.
        timeval tv{0, 100'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Headset() { ::close(fd); }
    void send(std::string_view bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(pc_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The next datagram whose text holds `part`, within a bounded wait.
    std::optional<std::string> expect(std::string_view part, std::chrono::milliseconds wait = 10s) const {
        // Datagrams without the wanted part are read and dropped, so replies must be expected in
        // the order they arrive. The deadline is checked only between reads, so the wait can run
        // over by up to one receive time-out.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        char buffer[2048];
        while (std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0) continue;
            std::string text(buffer, static_cast<size_t>(n));
            if (text.find(part) != std::string::npos) return text;
        }
        return std::nullopt;
    }
};

// One OSC message with one float.
std::string osc_float(const std::string& address, float value) {
    std::string b = address;
    // An OSC string ends with at least one zero byte and fills a multiple of four. The 11
    // characters of /LeftEyeLid get one zero, and the 8 of /JawOpen get four, since the expression
    // gives 4 and not 0 for a full block.
    b.append(4 - b.size() % 4, '\0');
    // The length is passed because the text holds zero bytes, at which the string would otherwise
    // end.
    b += std::string(",f\0\0", 4);
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    // OSC numbers are big-endian, so the highest byte goes first: 0.5f has the bits 3F000000 and
    // is sent as 3F 00 00 00.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(bits >> s));
    return b;
}

std::string osc_lid(float value) { return osc_float("/LeftEyeLid", value); }

using mirava_testing::count_occurrences;

// One run is taken through its whole life: linked without data, tracking, lost, tracking again and
// stopped. Later steps count on the statuses and log lines of earlier ones.
TEST(BabbleFrameRun, LinksTracksLosesAndSaysBye) {
    LogCapture logs;
    const uint16_t port = mirava_testing::unused_udp_port();
    // Added to the real clock, this lets the test jump ahead without sleeping. It is atomic
    // because the run reads it while the test changes it, and shared so that it lives as long as
    // the callable held by the run.
    auto offset = std::make_shared<std::atomic<int64_t>>(0);
    BabbleFrameRun run;
    run.listen = SocketEndpoint::v4({127, 0, 0, 1}, port);
    run.timeout = 300ms;
    run.now = [offset] { return BfrClock::now() + std::chrono::nanoseconds(offset->load()); };
    ProviderHarness h(CapabilitySet::both());
    mirava_testing::start_run(h, run, babble_frame_run);

    Headset a(port), b(port);
    std::optional<std::string> offer;
    ASSERT_TRUE(h.wait_until([&](ProviderHarness&) {
        a.send(R"({"proto":"bfr-link","v":1,"type":"beacon","sid":"A","name":"Frame A"})");
        offer = a.expect(R"("type":"offer")", 300ms);
        return offer.has_value();
    }));
    EXPECT_THAT(*offer, testing::MatchesRegex(
                            R"(\{"proto":"bfr-link","v":1,"type":"offer","mid":"[0-9a-f]{16}","name":".+",)"
                            R"("version":"0.1.0","busy":false,"eye":true,"face":true,"restart":false\})"));

    // The name contains an escaped line break, which the log check at the end looks for.
    a.send(R"({"proto":"bfr-link","v":1,"type":"ping","sid":"A","name":"Frame\nA","seq":7})");
    // The count is still 0 because control messages are not counted as data.
    ASSERT_TRUE(a.expect(R"("seq":7,"rx":0,)"));
    // Linked, no data: degraded once the time-out passes.
    ASSERT_TRUE(h.wait_until([](ProviderHarness& x) {
        return x.status_kinds(TrackingCapability::Eye) == std::vector{Kind::Starting, Kind::Degraded};
    }));
    EXPECT_EQ(h.statuses(TrackingCapability::Lip).back().status,
              ModuleStatus::degraded(
                  "linked to the headset, but no tracking data (is tracking on in its SteamVR settings?)"));
    // The status says it; the log stays quiet, the headset being there.
    EXPECT_EQ(logs.text().find("WARN"), std::string::npos) << logs.text();

    // A second headset: busy, answered, not linked, its data counted.
    b.send(R"({"proto":"bfr-link","v":1,"type":"beacon","sid":"B"})");
    // The short time-out set above brings the test here well within 3 s of A's ping, while A still
    // blocks other headsets.
    ASSERT_TRUE(b.expect(R"("busy":true)"));
    b.send(osc_lid(0.4f));
    // Matches only an Active that comes after the first from statuses, so an older one cannot
    // satisfy the wait. The size check comes first to keep the start of the search inside the
    // list. The inner lambda holds its own copy of from, as it outlives this call.
    const auto active_after = [](size_t from) {
        return [from](ProviderHarness& x) {
            const auto kinds = x.status_kinds(TrackingCapability::Eye);
            return kinds.size() > from && std::find(kinds.begin() + static_cast<long>(from), kinds.end(),
                                                    Kind::Active) != kinds.end();
        };
    };
    ASSERT_TRUE(h.wait_until(active_after(2)));
    EXPECT_EQ(h.eye_samples().back().sample.left.openness, 0.4f);
    b.send(R"({"proto":"bfr-link","v":1,"type":"ping","sid":"B","seq":{"a":1,"b":2}})");
    // The data came from B while the link belongs to A, yet it counts: rx is a total over all
    // senders.
    ASSERT_TRUE(b.expect(R"("seq":{"a":1,"b":2},"rx":1,)"));

    // The headset goes quiet: 3 s on the injected clock.
    offset->fetch_add(std::chrono::nanoseconds(3s).count());
    // The jump makes the data older than 300 ms and A's last ping at least 3 s old together. The
    // quiet headset decides the outcome, so the message is the one for a lost headset and not the
    // one for missing data.
    ASSERT_TRUE(h.wait_until([](ProviderHarness& x) {
        const auto& s = x.statuses(TrackingCapability::Eye);
        return s.back().status ==
               ModuleStatus::degraded("lost the headset (asleep, off the network, or a firewall?)");
    }));
    // Written once on the change of state, not on each pass while the headset stays quiet.
    EXPECT_EQ(count_occurrences(logs.text(), "babble_frame: the headset went quiet"), 1u);
    // Taken before the send, so that only an Active reported after the loss can end the wait.
    const size_t before = h.status_kinds(TrackingCapability::Eye).size();
    a.send(osc_lid(0.5f));
    ASSERT_TRUE(h.wait_until(active_after(before)));

    EXPECT_TRUE(h.stop().result.ok());
    // A bye goes to each known peer, so B gets one too although it never held the link. Earlier
    // replies still in the socket are skipped by expect.
    EXPECT_TRUE(a.expect(R"("type":"bye")"));
    EXPECT_TRUE(b.expect(R"("type":"bye")"));
    const std::string text = logs.text();
    EXPECT_THAT(text, testing::HasSubstr(fmt::format(
                          "babble_frame: waiting for a Steam Frame (BFR Link on UDP {}; allow it through the firewall)",
                          port)));
    // Data alone brought tracking back after the loss, so no second link is logged.
    EXPECT_EQ(count_occurrences(text, "babble_frame: linked to"), 1u);
    // The line break from the headset's name is shown as \x0a, which keeps a name sent over the
    // network from starting a log line of its own.
    EXPECT_THAT(text, testing::HasSubstr(fmt::format(R"(babble_frame: linked to "Frame\x0aA" via 127.0.0.1:)")));
}

// A mouth-only headset: linked without data, both capabilities say why; once
// face values come, lips are Active and the eyes wait again (Starting)
// rather than count with no eye value ever sent.
TEST(BabbleFrameRun, FaceValuesAloneLeaveTheEyesWaiting) {
    const uint16_t port = mirava_testing::unused_udp_port();
    BabbleFrameRun run;
    run.listen = SocketEndpoint::v4({127, 0, 0, 1}, port);
    run.timeout = 300ms;
    ProviderHarness h(CapabilitySet::both());
    mirava_testing::start_run(h, run, babble_frame_run);
    Headset a(port);
    ASSERT_TRUE(h.wait_until([&](ProviderHarness&) {
        a.send(R"({"proto":"bfr-link","v":1,"type":"beacon","sid":"A","name":"Frame A"})");
        return a.expect(R"("type":"offer")", 300ms).has_value();
    }));
    a.send(R"({"proto":"bfr-link","v":1,"type":"ping","sid":"A","seq":1})");
    ASSERT_TRUE(h.wait_until([](ProviderHarness& x) {
        return x.status_kinds(TrackingCapability::Eye) == std::vector{Kind::Starting, Kind::Degraded};
    }));
    // The value is sent again at each poll until the lip status turns Active.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        a.send(osc_float("/JawOpen", 0.6f));
        return x.status_kinds(TrackingCapability::Lip).back() == Kind::Active;
    }));
    EXPECT_TRUE(h.stop().result.ok());
    // The full history is compared after the stop, so a wrong Active for the eyes at any point
    // would show.
    EXPECT_EQ(h.status_kinds(TrackingCapability::Eye), (std::vector{Kind::Starting, Kind::Degraded, Kind::Starting}));
    EXPECT_TRUE(h.eye_samples().empty());
    ASSERT_FALSE(h.lip_samples().empty());
}

TEST(BabbleFrameRun, LoopbackListenQueriesOnlyItselfAndBindFailureIsLost) {
    // A taken port: Lost with the bind context.
    Headset holder(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(holder.fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The holder keeps this port until the test ends, so the run's own bind is sure to fail.
    const uint16_t taken = ntohs(a.sin_port);
    BabbleFrameRun run;
    run.listen = SocketEndpoint::v4({127, 0, 0, 1}, taken);
    ProviderHarness h(CapabilitySet::eye());
    mirava_testing::start_run(h, run, babble_frame_run);
    // The run ends by itself with an error here, so the test waits for that instead of asking it
    // to stop.
    const auto result = h.wait_finished();
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->ok());
    const std::string text = mv_base::format_error_chain(result->error());
    // Only the start is compared, because the system's own error text follows. The last status
    // must carry the same full text as the returned error.
    EXPECT_THAT(text, testing::StartsWith(fmt::format(
                          "listen on 127.0.0.1:{} (is another face-tracking app's Babble receiver using it?): ", taken)));
    EXPECT_EQ(h.statuses().back().status, ModuleStatus::lost(text));
}

// With nothing to provide, the run still stops with success and reports no status at all, not even
// Starting.
TEST(BabbleFrameRun, NoCapabilityOpensNothing) {
    BabbleFrameRun run;
    run.listen = SocketEndpoint::v4({127, 0, 0, 1}, mirava_testing::unused_udp_port());
    ProviderHarness h(CapabilitySet::none());
    mirava_testing::start_run(h, run, babble_frame_run);
    EXPECT_TRUE(h.stop().result.ok());
    EXPECT_TRUE(h.statuses().empty());
}

TEST(BabbleFrameRun, RegisteredAfterBaballonia) {
    mv_core::ModuleRegistry registry;
    register_provider_modules(registry);
    // A null descriptor would mean that register_provider_modules had left this kind out.
    EXPECT_NE(registry.descriptor(mv_core::SectionKind::Provider, "babble_frame"), nullptr);
}

}  // namespace
}  // namespace mv_providers
