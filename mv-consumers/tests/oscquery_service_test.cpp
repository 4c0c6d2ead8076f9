// The OSCQuery service's decisions without the network: a fake clock, a fake
// GET and sockets that are closed, so nothing is sent anywhere. The sockets
// themselves are exercised inside a network namespace by the *_netns_test.
#include "mv_consumers/oscquery/service.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"

namespace mv_consumers::oscquery {
namespace {

using namespace std::chrono_literals;
using mv_base::Error;
using mv_base::Result;
using mv_formats::OscArg;
using mv_formats::OscBundle;
using mv_formats::OscMessage;
using mv_formats::OscPacket;
using ::testing::HasSubstr;
using ::testing::Not;

// Meant for address literals in the tests: the parse result is dereferenced without a check, so
// the text has to be valid.
SocketAddress v4(const std::string& text) { return *parse_socket_address(text); }

// Counts occurrences that do not overlap: "aa" is found twice in "aaaa". `part` must not be empty,
// as the search would then stay at one position and never end.
size_t substring_count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A service with no sockets, a clock the test moves and a GET that answers
// from a table: address text → body, nothing (404) or failure.
struct Fixture {
    // Three outcomes in two fields: a body, no body (the 404 case), or `fails`, which overrides
    // the body. An address missing from the table behaves like one that fails.
    struct Answer {
        std::optional<std::string> body;
        bool fails = false;
    };

    OscQueryService service;
    // Moves only when a test assigns to it, so due times can be compared exactly, as in clock +
    // 300ms, without tolerance for a slow machine.
    Instant clock = Instant{} + 1000s;
    std::map<std::string, Answer> answers;
    std::vector<std::string> calls;
    std::vector<std::string> reads;

    // Makes the first probe, query and announcement due at once. The `now` and `get` functions
    // capture `this`, so a Fixture has to stay where it was built and must not be copied or moved.
    Fixture() {
        service.service_name = "mirava-test00";
        service.next_probe = clock;
        service.schedule.next_query = clock;
        service.schedule.next_announcement = clock;
        // A refresh that never comes due, together with an empty interface list, keeps this
        // machine's real addresses out of the tests; they put in the addresses they need by hand.
        service.sockets.next_refresh = Instant::max();
        service.sockets.list_interfaces = [] { return Result<std::vector<mv_platform::InterfaceAddress>>({}); };
        service.now = [this] { return clock; };
        service.get = [this](const SocketAddress& address,
                             std::string_view path) -> Result<std::optional<std::string>> {
            // Probes in `calls`; the avatar reads that follow a probe in `reads`.
            (path.starts_with("/?") ? calls : reads).push_back(fmt::format("{}{}", address, path));
            // The lookup uses the address alone, so every path at one address gets the same body.
            // A test that needs different answers per path has to replace `get`.
            const auto it = answers.find(address.to_string());
            if (it == answers.end() || it->second.fails)
                return Error::from_errno(ECONNREFUSED).context(fmt::format("connect {}", address));
            return it->second.body;
        };
    }

    // Puts a target in use without publishing it, so target.version() stays 0 and later
    // publications count from there. Name and instance are the same, and no avatar is set.
    void use(const std::string& instance, const std::string& http) {
        OscQueryTarget t;
        t.instance = instance;
        t.name = instance;
        t.http_address = v4(http);
        t.osc_address = v4("127.0.0.1:9000");
        service.current = t;
    }

    // Our HTTP listener on loopback, with OSC port 4321 in our HOST_INFO.
    SocketAddress serve_http() {
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // Clients have to use the returned address; the HTTP port in the service entry below is
        // not the listener's.
        service.http_listener.emplace(TcpListener::bind(v4("127.0.0.1:0")).release_value());
        service.services = {
            {"mirava-test00", std::string(kOscJsonServiceType), Ipv4Address{{127, 0, 0, 1}}, 1},
            {"mirava-test00", std::string(kOscServiceType), Ipv4Address{{127, 0, 0, 1}}, 4321},
        };
        return v4(fmt::format("127.0.0.1:{}", service.http_listener->port()));
    }
};

// The name differs from the instance names used in the tests and port 9001 from the assumed 9000,
// so a value taken from this body can be told from a fallback.
const char* kHostInfo = R"({"NAME":"VRChat","OSC_IP":"127.0.0.1","OSC_PORT":9001,"OSC_TRANSPORT":"UDP"})";

// Pins the mapping from hash to name with hand-checkable values, then checks that the hash reacts
// to its inputs. The alphabet is a to z followed by 0 to 9, so index 0 is "a" and index 35 is "9".
TEST(OscQueryService, NameIsThePrefixAndSixCharactersOfTheHash) {
    EXPECT_EQ(service_name_from_hash(0), "mirava-aaaaaa");
    // Character i is (hash >> 6i) mod 36.
    EXPECT_EQ(service_name_from_hash(1), "mirava-baaaaa");
    EXPECT_EQ(service_name_from_hash(35), "mirava-9aaaaa");
    // Character 0 is 64 mod 36 = 28, which is "2"; character 1 is 64 >> 6 = 1, which is "b". The
    // remaining shifts give 0, hence "a".
    EXPECT_EQ(service_name_from_hash(64), "mirava-2baaaa");
    // The shifts leave 2^30, 2^24, 2^18, 2^12 and 2^6, each of which is 28 mod 36 and gives "2".
    // The sixth leaves 1, so this bit reaches all six characters.
    EXPECT_EQ(service_name_from_hash(uint64_t{1} << 30), "mirava-22222b");
    const std::regex shape("mirava-[a-z0-9]{6}");
    const auto now = std::chrono::system_clock::now();
    // The same `now` goes into the comparisons below, so each of them differs from this name in
    // exactly one input.
    const std::string a = service_name_from_hash(service_name_hash({1, 2}, now, 42));
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_NE(a, service_name_from_hash(service_name_hash({1, 3}, now, 42)));
    EXPECT_NE(a, service_name_from_hash(service_name_hash({1, 2}, now, 43)));
    // A clock before 1970 counts as 0.
    EXPECT_EQ(service_name_hash({1, 2}, std::chrono::system_clock::time_point(-5s), 7),
              service_name_hash({1, 2}, std::chrono::system_clock::time_point(), 7));
}

OscPacket message(std::string address, std::vector<OscArg> args) {
    return OscPacket{OscMessage{std::move(address), std::move(args)}};
}
// The time tag 0, 1 is the value that OSC defines as "immediately".
OscPacket bundle(std::vector<OscPacket> content) { return OscPacket{OscBundle{{0, 1}, std::move(content)}}; }
OscArg osc_text(std::string s) { return OscArg{std::move(s)}; }

// The address has to match exactly, in case and without a trailing slash, and only the first
// argument counts. Nested bundles are walked in place, so ids come out in the order in which they
// were sent.
TEST(OscQueryService, AvatarChangeIds) {
    struct Case {
        const char* what;
        OscPacket packet;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases{
        {"string argument", message("/avatar/change", {osc_text("avtr_2")}), {"avtr_2"}},
        {"only the first argument", message("/avatar/change", {osc_text("a"), osc_text("b")}), {"a"}},
        {"first argument not a string", message("/avatar/change", {OscArg{int32_t{5}}, osc_text("b")}), {}},
        {"no argument", message("/avatar/change", {}), {}},
        {"other address", message("/avatar/change/", {osc_text("a")}), {}},
        {"address case", message("/Avatar/change", {osc_text("a")}), {}},
        {"bundle in order, nested",
         bundle({message("/avatar/change", {osc_text("a")}), message("/x", {osc_text("n")}),
                 bundle({message("/avatar/change", {osc_text("b")})}), message("/avatar/change", {osc_text("c")})}),
         {"a", "b", "c"}},
        {"empty bundle", bundle({}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(avatar_change_ids(c.packet), c.ids) << c.what;
}

// "/avatar/change" ,s ID as the wire has it.
std::vector<uint8_t> change_message(const std::string& id) {
    std::vector<uint8_t> out;
    // Appends a zero byte and then more until the length is a multiple of four, as OSC strings
    // require. Padding by the total length works because each string starts on such a boundary:
    // "/avatar/change" takes 14 + 1 + 1 = 16 bytes, ",s" takes 4 and "avtr_a" takes 8, 28 in all.
    const auto put = [&](const std::string& s) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
        while (out.size() % 4) out.push_back(0);
    };
    put("/avatar/change");
    put(",s");
    put(id);
    return out;
}

TEST(OscQueryService, OscBundleOfTwoChangesLogsBothAndExpectsTheLast) {
    mirava_testing::LogCapture log("info");
    Fixture f;
    // The bundle header is "#bundle" with its closing zero, then the 8-byte time tag. Elements
    // follow, each preceded by its length.
    std::vector<uint8_t> datagram{'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (const auto& id : {"avtr_a", "avtr_b"}) {
        const auto m = change_message(id);
        const uint32_t n = static_cast<uint32_t>(m.size());
        // The length goes out with its most significant byte first, as OSC has it. A 28-byte
        // message is preceded by 0, 0, 0, 28.
        for (int shift : {24, 16, 8, 0}) datagram.push_back(static_cast<uint8_t>(n >> shift));
        datagram.insert(datagram.end(), m.begin(), m.end());
    }
    handle_osc_datagram(f.service, datagram);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("vrchat: avatar changed to avtr_a"));
    EXPECT_THAT(text, HasSubstr("vrchat: avatar changed to avtr_b"));
    ASSERT_TRUE(f.service.pending_read);
    // Both ids are logged, but only one read is pending: the later change takes over the
    // expectation, since that is the avatar finally worn.
    EXPECT_EQ(f.service.pending_read->expected_avatar_id, "avtr_b");
    // The read is put off by 300 ms from the arrival of the message, and three attempts are
    // allowed in case the tree does not show the new avatar yet.
    EXPECT_EQ(f.service.pending_read->due, f.clock + 300ms);
    EXPECT_EQ(f.service.pending_read->attempts, 3);

    // Undecodable datagrams and other addresses change nothing.
    f.service.pending_read.reset();
    const std::vector<uint8_t> junk{'/', 'x', 0};
    handle_osc_datagram(f.service, junk);
    auto not_string = change_message("x");
    // The address fills bytes 0 to 15, so byte 16 is the comma and 17 the type letter. The
    // argument "x" with its padding is four bytes long, which is a complete int, so the message
    // still decodes and is turned down for its type.
    not_string[17] = 'i';  // ",s" → ",i": the argument is then an int
    handle_osc_datagram(f.service, not_string);
    EXPECT_FALSE(f.service.pending_read);
}

TEST(OscQueryService, BrowseAndAnnouncementSchedule) {
    const Instant t0 = Instant{} + 100s;
    // Query and announcement are both due at t0. The take_ functions answer whether something is
    // due and move the schedule on when it is, so calling one is not a mere question.
    MdnsSchedule s{t0, t0, kAnnouncementsAtStart};
    // The first pass sends both.
    EXPECT_TRUE(s.take_query(t0, false));
    EXPECT_TRUE(s.take_announcement(t0));
    // Passes 100 ms apart: the second and third announcements come in the
    // first passes at least 1 s after the one before, then none.
    std::vector<int> announced_at, queried_at;
    for (int ms = 100; ms <= 6000; ms += 100) {
        const Instant now = t0 + std::chrono::milliseconds(ms);
        // The announcement due at 1000 ms is taken in the pass at 1000 ms and the last at 2000 ms.
        // With the one at t0 that uses up the initial count, so the later passes get none.
        if (s.take_announcement(now)) announced_at.push_back(ms);
        if (s.take_query(now, false)) queried_at.push_back(ms);
    }
    EXPECT_EQ(announced_at, (std::vector<int>{1000, 2000}));
    // Without a target the period is 2 s, counted from the query at t0.
    EXPECT_EQ(queried_at, (std::vector<int>{2000, 4000, 6000}));
    // An accepted answer asks for one more; it never adds up beyond that.
    s.announce_again();
    s.announce_again();
    EXPECT_TRUE(s.take_announcement(t0 + 7s));
    // Two seconds have passed since the last one, so only the used-up count can hold this
    // announcement back.
    EXPECT_FALSE(s.take_announcement(t0 + 9s));
    // With a target the browse period is 15 s.
    EXPECT_TRUE(s.take_query(t0 + 8s, true));
    EXPECT_FALSE(s.take_query(t0 + 22900ms, true));
    // The flag given when a query is taken sets the wait after it. Taken at 8 s with a target, the
    // next is due at 8 + 15 = 23 s; taken there without one, the next is due at 23 + 2 = 25 s.
    EXPECT_TRUE(s.take_query(t0 + 23s, false));
    EXPECT_EQ(s.next_query, t0 + 25s);
}

// One discovered service is offered in each row, and the test checks which addresses are asked,
// what is logged, which target remains and whether it was published.
TEST(OscQueryService, TargetRules) {
    struct Case {
        const char* what;
        std::optional<std::string> current;  // instance A at 127.0.0.1:7000 when set
        bool before_next_probe;
        DiscoveredService found;
        std::vector<std::string> reachable;  // addresses that answer with kHostInfo
        std::vector<std::string> calls;
        std::vector<std::string> lines;  // in the log, in order
        std::optional<std::string> http_after;  // current's HTTP address afterwards
        bool published;
        bool lan_is_own = false;  // 192.168.1.5 is an address of this machine
    };
    const Ipv4Address lo{{127, 0, 0, 1}};
    const Ipv4Address lan{{192, 168, 1, 5}};
    // With no target, loopback is tried first and then the advertised address, provided it belongs
    // to this machine. With a target, the one in use is asked first, and only its failure lets the
    // newcomer be tried. The same instance at the same port needs no request, and within the probe
    // interval nothing is asked.
    const std::vector<Case> cases{
        {"none, reachable", {}, false, {"VRChat-Client-B", lo, 7100}, {"127.0.0.1:7100"},
         {"127.0.0.1:7100/?HOST_INFO"},
         {"INFO mv_consumers::oscquery: vrchat: found VRChat at 127.0.0.1:7100 (OSC in on 127.0.0.1:9001)"},
         "127.0.0.1:7100", true},
        {"none, unreachable, advertised at an address that is not this machine's: only loopback is tried", {},
         false, {"VRChat-Client-B", lan, 7100}, {}, {"127.0.0.1:7100/?HOST_INFO"},
         {"WARN mv_consumers::oscquery: vrchat: VRChat-Client-B advertised OSCQuery but can't be reached "
          "(127.0.0.1:7100: connect 127.0.0.1:7100: Connection refused (os error 111); 192.168.1.5 is not an "
          "address of this machine, so it was not tried)"},
         {}, false},
        {"none, unreachable, advertised at this machine's LAN address: loopback first, then that address", {},
         false, {"VRChat-Client-B", lan, 7100}, {},
         {"127.0.0.1:7100/?HOST_INFO", "192.168.1.5:7100/?HOST_INFO"},
         {"WARN mv_consumers::oscquery: vrchat: VRChat-Client-B advertised OSCQuery but can't be reached "
          "(192.168.1.5:7100: connect 192.168.1.5:7100: Connection refused (os error 111))"},
         {}, false, true},
        {"advertised at a LAN address, answers on loopback first", {}, false, {"VRChat-Client-B", lan, 7100},
         {"127.0.0.1:7100", "192.168.1.5:7100"}, {"127.0.0.1:7100/?HOST_INFO"}, {"found VRChat at 127.0.0.1:7100"},
         "127.0.0.1:7100", true},
        {"same instance and port", "A", false, {"A", lo, 7000}, {"127.0.0.1:7000"}, {}, {}, "127.0.0.1:7000", false},
        // A move is believed only once the old port no longer answers.
        {"same instance, new port, old port gone", "A", false, {"A", lo, 7001}, {"127.0.0.1:7001"},
         {"127.0.0.1:7000/?HOST_INFO", "127.0.0.1:7001/?HOST_INFO"},
         {"vrchat: A moved to port 7001", "vrchat: found VRChat at 127.0.0.1:7001"}, "127.0.0.1:7001", true},
        {"same instance, new port, old port still answers", "A", false, {"A", lo, 7001},
         {"127.0.0.1:7000", "127.0.0.1:7001"}, {"127.0.0.1:7000/?HOST_INFO"},
         {"INFO mv_consumers::oscquery: vrchat: ignoring an answer that moves A to port 7001: it still answers at "
          "127.0.0.1:7000"},
         "127.0.0.1:7000", false},
        {"same instance, new port, within 5 s of the last probe", "A", true, {"A", lo, 7001}, {"127.0.0.1:7001"},
         {}, {}, "127.0.0.1:7000", false},
        {"same instance, new port, both unreachable", "A", false, {"A", lo, 7001}, {},
         {"127.0.0.1:7000/?HOST_INFO", "127.0.0.1:7001/?HOST_INFO"},
         {"vrchat: A moved to port 7001", "vrchat: A advertised OSCQuery but can't be reached"}, "127.0.0.1:7000",
         false},
        {"another instance within 5 s of the last probe", "A", true, {"B", lo, 7100},
         {"127.0.0.1:7000", "127.0.0.1:7100"}, {}, {}, "127.0.0.1:7000", false},
        {"another instance, current answers", "A", false, {"B", lo, 7100}, {"127.0.0.1:7000", "127.0.0.1:7100"},
         {"127.0.0.1:7000/?HOST_INFO"},
         {"DEBUG mv_consumers::oscquery: vrchat: ignoring a second OSCQuery service B while A is in use"},
         "127.0.0.1:7000", false},
        {"another instance, current gone, new reachable", "A", false, {"B", lo, 7100}, {"127.0.0.1:7100"},
         {"127.0.0.1:7000/?HOST_INFO", "127.0.0.1:7100/?HOST_INFO"},
         {"vrchat: A is gone; switching to B", "vrchat: found VRChat at 127.0.0.1:7100"}, "127.0.0.1:7100", true},
        {"another instance, both gone", "A", false, {"B", lo, 7100}, {},
         {"127.0.0.1:7000/?HOST_INFO", "127.0.0.1:7100/?HOST_INFO"},
         {"vrchat: A is gone; switching to B", "vrchat: B advertised OSCQuery but can't be reached"},
         "127.0.0.1:7000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mirava_testing::LogCapture log("debug");
        Fixture f;
        if (c.current) f.use(*c.current, "127.0.0.1:7000");
        // One millisecond in the future is enough to make a probe too early.
        if (c.before_next_probe) f.service.next_probe = f.clock + 1ms;
        if (c.lan_is_own) f.service.sockets.own_addresses.push_back(lan);
        // `reachable` lists addresses only; one that is left out refuses the connection, which is
        // how a row says that a service is gone.
        for (const auto& a : c.reachable) f.answers[a] = {kHostInfo};
        handle_discovered_service(f.service, c.found, f.clock);

        EXPECT_EQ(f.calls, c.calls);
        const std::string text = log.text();
        size_t at = 0;
        for (const auto& line : c.lines) {
            const size_t found = text.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\nin:\n" << text;
            // The next search starts behind this match, so the lines have to appear in the order
            // given and one log line cannot satisfy two expectations.
            if (found != std::string::npos) at = found + line.size();
        }
        if (c.lines.empty()) {
            // The capture is at debug level, so a row without lines asserts complete silence, not
            // just the absence of warnings.
            EXPECT_THAT(text, Not(HasSubstr("vrchat:")));
        }
        // When neither the old nor the new service answers, the old target stays in place; those
        // rows expect port 7000 here even though the log speaks of a move or a switch.
        if (c.http_after) {
            ASSERT_TRUE(f.service.current);
            EXPECT_EQ(f.service.current->http_address.to_string(), *c.http_after);
        } else {
            EXPECT_FALSE(f.service.current);
        }
        // use() does not publish, so a 1 here comes from handle_discovered_service, and a target
        // that was merely kept stays at 0.
        EXPECT_EQ(f.service.target.version(), c.published ? 1u : 0u);
        if (c.published) {
            const auto published = f.service.target.current().value;
            ASSERT_TRUE(published);
            EXPECT_EQ(published->http_address, f.service.current->http_address);
            // The table answers the avatar paths with host info as well, which contains no avatar
            // id, so the target is published without one.
            EXPECT_FALSE(published->avatar_id);
        }
        // A liveness probe is taken at most once per 5 s.
        if (!c.calls.empty() && c.current) {
            EXPECT_EQ(f.service.next_probe, f.clock + 5s);
        }
    }
}

// Covers what is taken from HOST_INFO and what stands in for missing fields: the instance for the
// name, the address that answered for the OSC address and 9000 for the port. The found line names
// each assumption.
TEST(OscQueryService, HostInfoOfTheProbe) {
    struct Case {
        const char* what;
        std::optional<std::string> body;  // nothing: 404
        // When false, the attempt on loopback is refused first and the LAN address answers second,
        // so the row shows that the OSC address follows the host that answered and is not simply
        // 127.0.0.1.
        bool loopback_answers;            // else only 192.168.1.5 answers
        std::string name;
        std::string osc;
        std::string line;
        std::optional<std::string> warning;
    };
    const std::vector<Case> cases{
        {"complete", kHostInfo, true, "VRChat", "127.0.0.1:9001",
         "vrchat: found VRChat at 127.0.0.1:7100 (OSC in on 127.0.0.1:9001)\n", {}},
        {"404", {}, true, "VRChat-Client-B", "127.0.0.1:9000",
         "vrchat: found VRChat-Client-B at 127.0.0.1:7100 (OSC in on 127.0.0.1:9000; its HOST_INFO has no name, "
         "OSC address, OSC port, so that is assumed)\n",
         {}},
        {"OSC_IP 0.0.0.0 is the answering address, not listed", R"({"NAME":"V","OSC_IP":"0.0.0.0"})", false, "V",
         "192.168.1.5:9000",
         "vrchat: found V at 192.168.1.5:7100 (OSC in on 192.168.1.5:9000; its HOST_INFO has no OSC port, so that "
         "is assumed)\n",
         {}},
        {"OSC_IP elsewhere is refused", R"({"NAME":"V","OSC_IP":"10.1.2.3","OSC_PORT":9001})", true, "V",
         "127.0.0.1:9001", "vrchat: found V at 127.0.0.1:7100 (OSC in on 127.0.0.1:9001)\n",
         "WARN mv_consumers::oscquery: vrchat: ignoring OSC_IP 10.1.2.3 from 127.0.0.1:7100: it is neither a "
         "loopback address nor the address that answered"},
        {"OSC_IP of the answering host", R"({"NAME":"V","OSC_IP":"192.168.1.5","OSC_PORT":9001})", false, "V",
         "192.168.1.5:9001", "(OSC in on 192.168.1.5:9001)\n", {}},
        {"OSC_IP on loopback", R"({"NAME":"V","OSC_IP":"127.0.0.2","OSC_PORT":9001})", false, "V",
         "127.0.0.2:9001", "(OSC in on 127.0.0.2:9001)\n", {}},
        {"no OSC_IP", R"({"NAME":"V","OSC_PORT":9001})", false, "V", "192.168.1.5:9001",
         "(OSC in on 192.168.1.5:9001; its HOST_INFO has no OSC address, so that is assumed)\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mirava_testing::LogCapture log("info");
        Fixture f;
        f.service.sockets.own_addresses.push_back(Ipv4Address{{192, 168, 1, 5}});  // this machine's LAN address
        f.answers[c.loopback_answers ? "127.0.0.1:7100" : "192.168.1.5:7100"] = {c.body};
        // The service is advertised at the LAN address in each row. Calling probe_service directly
        // leaves out the target rules and the probe interval.
        probe_service(f.service, DiscoveredService{"VRChat-Client-B", Ipv4Address{{192, 168, 1, 5}}, 7100});
        ASSERT_TRUE(f.service.current);
        EXPECT_EQ(f.service.current->instance, "VRChat-Client-B");
        EXPECT_EQ(f.service.current->name, c.name);
        EXPECT_EQ(f.service.current->osc_address.to_string(), c.osc);
        const std::string text = log.text();
        // Some expected lines end in a newline, which makes sure that no note about assumed values
        // follows.
        EXPECT_THAT(text, HasSubstr(c.line));
        if (c.warning) {
            EXPECT_THAT(text, HasSubstr(*c.warning));
        } else {
            EXPECT_THAT(text, Not(HasSubstr("WARN")));
        }
    }
}

// A response like the one VRChat would send, made with the service's own encoder, so the handler
// has to decode a complete datagram.
std::vector<uint8_t> vrchat_response(uint16_t port) {
    const std::vector<MdnsService> vrchat{
        {"VRChat-Client-ABC123", std::string(kOscJsonServiceType), Ipv4Address{{127, 0, 0, 1}}, port}};
    return build_mdns_response(vrchat);
}

TEST(OscQueryService, AnswersAreBelievedOnlyFromOwnAddresses) {
    mirava_testing::LogCapture log("debug");
    Fixture f;
    f.answers["127.0.0.1:7100"] = {kHostInfo};
    // Cleared so that an accepted answer, which asks for one more announcement, shows as a change
    // from 0 to 1.
    f.service.schedule.announcements_left = 0;

    handle_mdns_datagram(f.service, vrchat_response(7100), v4("192.168.1.9:5353"));
    EXPECT_TRUE(f.calls.empty());
    EXPECT_EQ(f.service.schedule.announcements_left, 0);
    EXPECT_FALSE(f.service.current);

    // The same bytes from loopback are followed up: one probe, one more announcement and a target.
    handle_mdns_datagram(f.service, vrchat_response(7100), v4("127.0.0.1:5353"));
    EXPECT_EQ(f.calls, std::vector<std::string>{"127.0.0.1:7100/?HOST_INFO"});
    EXPECT_EQ(f.service.schedule.announcements_left, 1);
    ASSERT_TRUE(f.service.current);
    EXPECT_EQ(f.service.current->instance, "VRChat-Client-ABC123");
}

// A response naming `instance` at `address`:`port`; with `goodbye`, its PTR
// record alone with TTL 0, as a service sends when it ends.
std::vector<uint8_t> answer_datagram(const std::string& instance, Ipv4Address address, uint16_t port,
                                     bool goodbye = false) {
    if (!goodbye) {
        const std::vector<MdnsService> s{{instance, std::string(kOscJsonServiceType), address, port}};
        return build_mdns_response(s);
    }
    // The DNS header: id 0, flags 0x8400 for an authoritative response, no question, one answer,
    // and nothing in the other two sections.
    std::vector<uint8_t> out{0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    std::vector<uint8_t> target;
    // The name that the PTR record points to is encoded into its own buffer first, because a DNS
    // record states the length of its data before the data.
    write_dns_name(target, instance + "." + std::string(kOscJsonServiceType));
    write_dns_record(out, kOscJsonServiceType, kDnsTypePtr, 0, target);
    return out;
}

// Passes whole datagrams to handle_mdns_datagram, so the check of the sender, the decoding and the
// target rules are tested together.
TEST(OscQueryService, HostileAnswers) {
    const Ipv4Address lo{{127, 0, 0, 1}};
    const Ipv4Address lan{{10, 77, 0, 1}};  // this machine's own address in every case
    const Ipv4Address elsewhere{{198, 51, 100, 7}};
    struct Case {
        const char* what;
        bool following;  // VRChat-Client-AAAAAA at 127.0.0.1:7000 is in use
        std::vector<uint8_t> datagram;
        std::string source;
        std::vector<std::string> answering;  // addresses that answer HOST_INFO
        std::vector<std::string> calls;      // the GETs made: every connection attempted
        std::optional<std::string> target;   // "instance HTTP address" afterwards
        // Ending a target counts as a publication too, so the goodbye for the followed instance
        // expects 1 although no target is left.
        uint64_t published;                  // targets published
    };
    const std::string a = "VRChat-Client-AAAAAA";
    const std::string b = "VRChat-Client-BBBBBB";
    // A goodbye is acted on only when it comes from this machine and names the followed instance,
    // and it takes effect although that address would still answer. The rows for ordinary answers
    // give addresses that would answer but must not be asked, so a needless request shows up in
    // the calls.
    const std::vector<Case> cases{
        {"an answer from another machine", false, answer_datagram(b, lo, 7100), "192.168.1.9:5353",
         {"127.0.0.1:7100"}, {}, {}, 0},
        {"an answer naming a host elsewhere: loopback is tried, the host is not", false,
         answer_datagram(b, elsewhere, 7100), "127.0.0.1:5353", {"198.51.100.7:7100"}, {"127.0.0.1:7100/?HOST_INFO"},
         {}, 0},
        {"an answer naming this machine's own address", false, answer_datagram(b, lan, 7100), "10.77.0.1:5353",
         {"10.77.0.1:7100"}, {"127.0.0.1:7100/?HOST_INFO", "10.77.0.1:7100/?HOST_INFO"},
         "VRChat-Client-BBBBBB 10.77.0.1:7100", 1},
        {"the followed instance's name at another port while it still answers", true, answer_datagram(a, lo, 7100),
         "127.0.0.1:5353", {"127.0.0.1:7000", "127.0.0.1:7100"}, {"127.0.0.1:7000/?HOST_INFO"},
         "VRChat-Client-AAAAAA 127.0.0.1:7000", 0},
        {"the followed instance's name at another port once it is gone", true, answer_datagram(a, lo, 7100),
         "127.0.0.1:5353", {"127.0.0.1:7100"}, {"127.0.0.1:7000/?HOST_INFO", "127.0.0.1:7100/?HOST_INFO"},
         "VRChat-Client-AAAAAA 127.0.0.1:7100", 1},
        {"a goodbye for the followed instance", true, answer_datagram(a, lo, 7000, true), "127.0.0.1:5353",
         {"127.0.0.1:7000"}, {}, {}, 1},
        {"a goodbye for the followed instance from another machine", true, answer_datagram(a, lo, 7000, true),
         "192.168.1.9:5353", {"127.0.0.1:7000"}, {}, "VRChat-Client-AAAAAA 127.0.0.1:7000", 0},
        {"a goodbye for another instance", true, answer_datagram(b, lo, 7100, true), "127.0.0.1:5353",
         {"127.0.0.1:7000"}, {}, "VRChat-Client-AAAAAA 127.0.0.1:7000", 0},
        {"a goodbye is no answer", false, answer_datagram(b, lo, 7100, true), "127.0.0.1:5353", {"127.0.0.1:7100"},
         {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mirava_testing::LogCapture log("debug");
        Fixture f;
        f.service.sockets.own_addresses.push_back(lan);
        if (c.following) f.use(a, "127.0.0.1:7000");
        for (const auto& address : c.answering) f.answers[address] = {kHostInfo};
        handle_mdns_datagram(f.service, c.datagram, v4(c.source));
        // The fake GET notes each probe before it decides on the answer, so equality also rules
        // out attempts that failed.
        EXPECT_EQ(f.calls, c.calls);
        if (c.target) {
            ASSERT_TRUE(f.service.current);
            EXPECT_EQ(f.service.current->instance + " " + f.service.current->http_address.to_string(), *c.target);
        } else {
            EXPECT_FALSE(f.service.current);
        }
        EXPECT_EQ(f.service.target.version(), c.published);
    }
}

TEST(OscQueryService, AGoodbyeEndsTheTargetAndSaysSo) {
    mirava_testing::LogCapture log("info");
    Fixture f;
    f.use("VRChat-Client-AAAAAA", "127.0.0.1:7000");
    // The pending read and a query that is 10 s away are set up so that the goodbye has something
    // to clear and to bring forward.
    f.service.pending_read = PendingAvatarRead{"avtr_x", f.clock + 1s};
    f.service.schedule.next_query = f.clock + 10s;
    handle_mdns_datagram(f.service, answer_datagram("VRChat-Client-AAAAAA", Ipv4Address{{127, 0, 0, 1}}, 7000, true),
                         v4("127.0.0.1:5353"));
    EXPECT_THAT(log.text(), HasSubstr("INFO mv_consumers::oscquery: vrchat: VRChat-Client-AAAAAA said goodbye\n"));
    EXPECT_FALSE(f.service.current);
    EXPECT_FALSE(f.service.pending_read);
    // Watchers learn of the end through a new version whose value is empty, not through the
    // version staying as it was.
    EXPECT_EQ(f.service.target.version(), 1u);
    EXPECT_FALSE(f.service.target.current().value);
    EXPECT_EQ(f.service.schedule.next_query, f.clock);  // looks for VRChat again at once
}

TEST(OscQueryService, TheFollowedServiceIsCheckedEveryFewSecondsAndEndsWhenItFails) {
    mirava_testing::LogCapture log("info");
    Fixture f;
    f.use("VRChat-Client-AAAAAA", "127.0.0.1:7000");
    f.answers["127.0.0.1:7000"] = {kHostInfo};
    // The first check is due immediately, which makes second 0 the first entry of the expected
    // list.
    f.service.next_check = f.clock;
    std::vector<int> checked_at;  // seconds
    for (int s = 0; s <= 9; ++s) {
        const size_t before = f.calls.size();
        // Only the time passed in moves on, not the fixture's clock. Most of these calls do
        // nothing; a check is recognised by the number of probes having grown.
        check_followed_service(f.service, f.clock + std::chrono::seconds(s));
        if (f.calls.size() > before) checked_at.push_back(s);
    }
    EXPECT_EQ(checked_at, (std::vector<int>{0, 3, 6, 9}));
    EXPECT_TRUE(f.service.current);
    // A check that succeeds confirms the target and publishes nothing, so watchers are not woken
    // every 3 s.
    EXPECT_EQ(f.service.target.version(), 0u);

    // VRChat went without a goodbye: the next check ends the target.
    f.answers.clear();
    check_followed_service(f.service, f.clock + 12s);
    EXPECT_THAT(log.text(), HasSubstr("vrchat: VRChat-Client-AAAAAA is gone (connect 127.0.0.1:7000: Connection "
                                      "refused (os error 111))"));
    EXPECT_FALSE(f.service.current);
    EXPECT_EQ(f.service.target.version(), 1u);
    // Without a target nothing is checked.
    const size_t calls = f.calls.size();
    // Three more seconds have passed, so the check would be due; only the missing target keeps it
    // from asking.
    check_followed_service(f.service, f.clock + 15s);
    EXPECT_EQ(f.calls.size(), calls);
}

TEST(OscQueryService, NetworkTextIsEscapedAndRepeatedLinesAreLimited) {
    mirava_testing::LogCapture log("info");
    Fixture f;
    handle_osc_datagram(f.service, change_message("avtr_\x1b[2J\r\nINFO forged"));
    // Escape, carriage return and line feed are written as \x1b, \x0d and \x0a, so text from the
    // network can neither start a log line of its own nor control a terminal.
    EXPECT_THAT(log.text(), HasSubstr("vrchat: avatar changed to avtr_\\x1b[2J\\x0d\\x0aINFO forged\n"));
    EXPECT_THAT(log.text(), Not(HasSubstr("\x1b")));
    // The id itself is kept as sent: the read compares it with VRChat's.
    EXPECT_EQ(f.service.pending_read->expected_avatar_id, "avtr_\x1b[2J\r\nINFO forged");

    // A sender repeating itself: five lines per 10 s, then one line that
    // counts what was held back.
    for (int i = 0; i < 100; ++i) {
        f.clock += 100ms;
        handle_osc_datagram(f.service, change_message(fmt::format("avtr_{}", i)));
    }
    const std::string text = log.text();
    // The change above opens the 10 s window and is its first line; avtr_0 to avtr_3 fill it up to
    // five. avtr_4 to avtr_98 are the 95 held back, and avtr_99 arrives exactly 10 s after the
    // first and carries their count.
    EXPECT_EQ(substring_count(text, "vrchat: avatar changed to"), 5u + 1u);
    EXPECT_THAT(text, HasSubstr("vrchat: avatar changed to avtr_99 (95 more changes not logged)\n"));
    // The limit applies to the log alone. Changes that were not logged still replaced the expected
    // id, so the last one counts.
    EXPECT_EQ(f.service.pending_read->expected_avatar_id, "avtr_99");

    // A service that cannot be reached, its answer coming back with every
    // browse for 28 s: one warning. Reached and then lost again: one more.
    const DiscoveredService unreachable{"VRChat-Client-\x1b[2J", Ipv4Address{{127, 0, 0, 1}}, 7100};
    // The expected text holds the escaped form of the instance name, while the service itself is
    // given the raw escape byte.
    const std::string warning = "vrchat: VRChat-Client-\\x1b[2J advertised OSCQuery but can't be reached";
    for (int i = 0; i < 14; ++i) {
        // Fourteen probes 2 s apart cover the 28 s, well beyond one 10 s window, so the single
        // warning is owed to the service being remembered and not to the limit per window.
        f.clock += 2s;
        probe_service(f.service, unreachable);
    }
    EXPECT_EQ(substring_count(log.text(), warning), 1u);
    f.answers["127.0.0.1:7100"] = {kHostInfo};
    // Reaching the service once makes the next failure news again.
    probe_service(f.service, unreachable);
    f.answers["127.0.0.1:7100"].fails = true;
    f.clock += 2s;
    probe_service(f.service, unreachable);
    f.clock += 2s;
    // The second failure after that success adds nothing, which leaves the total at two.
    probe_service(f.service, unreachable);
    EXPECT_EQ(substring_count(log.text(), warning), 2u);

    // Twenty services that cannot be reached, named in 2 s: five warnings.
    f.clock += 10s;
    for (int i = 0; i < 20; ++i) {
        // Each service has a name and port of its own, so remembering known failures cannot hold
        // any of them back; only the limit of five per window does.
        f.clock += 100ms;
        probe_service(f.service, DiscoveredService{fmt::format("VRChat-Client-{}", i), Ipv4Address{{127, 0, 0, 1}},
                                                   static_cast<uint16_t>(7200 + i)});
    }
    EXPECT_EQ(substring_count(log.text(), "advertised OSCQuery but can't be reached"), 2u + 5u);
}

TEST(OscQueryService, UnicastRepliesGoOnlyToOwnOrOnLinkSources) {
    // The shared socket is closed, so every reply that is tried fails and
    // shows in the debug log; nothing leaves the process.
    mirava_testing::LogCapture log("debug");
    Fixture f;
    f.service.services = {{"mirava-test00", std::string(kOscJsonServiceType), Ipv4Address{{127, 0, 0, 1}}, 7000}};
    f.service.sockets.interfaces = {{Ipv4Address{{10, 77, 0, 1}}, Ipv4Address{{255, 255, 255, 0}}}};
    const auto query = build_mdns_query(kOscJsonServiceType);
    for (const char* source : {"127.0.0.1:40000", "10.77.0.9:40001", "198.51.100.7:40002", "10.78.0.9:40003"})
        handle_mdns_datagram(f.service, query, v4(source));
    const std::string text = log.text();
    // The failed send is the proof that a reply was attempted, so for the two sources that must
    // get none it is enough that their addresses do not appear in the log.
    EXPECT_THAT(text, HasSubstr("vrchat: mDNS send to 127.0.0.1:40000: "));
    EXPECT_THAT(text, HasSubstr("vrchat: mDNS send to 10.77.0.9:40001: "));
    EXPECT_THAT(text, Not(HasSubstr("198.51.100.7")));
    EXPECT_THAT(text, Not(HasSubstr("10.78.0.9")));
    // A query repeating its question a hundred times gets one reply.
    DnsMessage repeated;
    for (int i = 0; i < 100; ++i) repeated.questions.push_back({std::string(kOscJsonServiceType), kDnsTypePtr});
    EXPECT_EQ(answer_mdns_query(repeated, f.service.services).size(), 1u);
}

// When the avatar is read, from timelines of HOST_INFO requests ('H'),
// "/avatar/change" messages ('C', from sender 1 = the VRChat followed, or 2 =
// another one) and what VRChat's tree reports. Passes run every 50 ms; each
// read is listed as its time and "check" (one GET of "/avatar/change") or
// "full". The followed VRChat wears avtr_a, read before the timeline starts.
TEST(OscQueryService, PendingReadTimelines) {
    // Something that happens at `ms`. The id and the sender matter only for a change; a request
    // has neither.
    struct Event {
        int ms;
        char kind;
        std::string id{};
        int sender = 1;
    };
    struct Row {
        const char* what;
        std::vector<Event> events;
        // The entries have to be in ascending order of time, because the last one whose time has
        // come is the one reported.
        std::vector<std::pair<int, std::string>> tree;  // from this time, "/avatar/change" reports this id
        std::vector<std::string> reads;
        std::string published;  // the avatar at the end: "-" when nothing was published
        size_t layout_lines;
    };
    // Adds a request every `every` ms to the events given. Those stay in front, so a change at the
    // same moment is handled before the request.
    const auto polls = [](int from, int to, int every, std::vector<Event> more = {}) {
        for (int ms = from; ms <= to; ms += every) more.push_back({ms, 'H'});
        return more;
    };
    // A change is read after 300 ms, and misses are repeated 500 ms apart: 300, 800, 1300. A
    // request asks for a read 500 ms later but cannot delay one that is pending. With requests
    // every 200 ms, the one at 400 sets 900, those at 600 and 800 change nothing, and the one at
    // 1000 sets 1500, hence the steps of 600 ms.
    const std::vector<Row> rows{
        {"a change is read 0.3 s later", {{0, 'C', "avtr_b"}}, {{0, "avtr_b"}}, {"300 full"}, "avtr_b", 1},
        {"a request without a pending read checks the avatar id only",
         {{0, 'H'}}, {{0, "avtr_a"}}, {"500 check"}, "-", 0},
        {"a request finds an avatar changed without a message and reads it all",
         {{0, 'H'}}, {{0, "avtr_c"}}, {"500 full"}, "avtr_c", 1},
        {"requests five times a second never hold a change back, and each read logs no layout again",
         polls(0, 2800, 200, {{0, 'C', "avtr_b"}}), {{0, "avtr_b"}},
         {"300 full", "900 check", "1500 check", "2100 check", "2700 check", "3300 check"}, "avtr_b", 1},
        {"a request keeps the id a change expects, so a lagging tree is not taken for the new avatar",
         {{0, 'C', "avtr_b"}, {100, 'H'}}, {{0, "avtr_a"}, {1000, "avtr_b"}},
         {"300 full", "800 full", "1300 full"}, "avtr_b", 1},
        {"a request brings a retry forward, never back",
         {{0, 'C', "avtr_b"}, {350, 'H'}, {650, 'H'}}, {{0, "avtr_a"}, {700, "avtr_b"}},
         {"300 full", "800 full"}, "avtr_b", 1},
        {"the followed VRChat's tree lagging past the quick attempts is read again after 1 s",
         {{0, 'C', "avtr_b"}}, {{0, "avtr_a"}, {2000, "avtr_b"}},
         {"300 full", "800 full", "1300 full", "2300 full"}, "avtr_b", 1},
        {"another VRChat's change gets the quick attempts only",
         {{0, 'C', "avtr_h2", 2}}, {{0, "avtr_a"}}, {"300 full", "800 full", "1300 full"}, "-", 0},
        {"VRChat without avatar ids: each request reads it all, the layout is logged once",
         {{0, 'H'}, {1000, 'H'}}, {{0, ""}}, {"500 full", "1500 full"}, "(no id)", 1},
    };
    const SocketAddress sender_1 = v4("127.0.0.1:41001"), sender_2 = v4("127.0.0.1:41002");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        mirava_testing::LogCapture log("info");
        Fixture f;
        const Instant start = f.clock;
        f.use("VRChat-Client-A", "127.0.0.1:7000");
        // Makes avtr_a the known avatar, so a tree that reports it again needs no full read.
        f.service.current->avatar_id = "avtr_a";
        // Set by hand so that changes from sender 1 count as coming from the followed VRChat and
        // earn the further read after the quick attempts.
        f.service.followed_sender = sender_1;
        // The liveness check, the browsing and the announcements are switched off, because the
        // check makes a GET of its own, which would be counted as an avatar read.
        f.service.next_check = Instant::max();
        f.service.schedule.next_query = Instant::max();
        f.service.schedule.announcements_left = 0;
        size_t gets = 0;
        // Replaces the fixture's GET, as the paths need different answers here. It refers to
        // locals of this iteration, including `row`, and must not be used after it.
        f.service.get = [&](const SocketAddress&, std::string_view path) -> Result<std::optional<std::string>> {
            ++gets;
            if (path == "/avatar/change") {
                std::string id;
                // Goes through all entries and keeps the last one that has started, measured
                // against the fake clock.
                for (const auto& [from, worn] : row.tree)
                    if (f.clock - start >= std::chrono::milliseconds(from)) id = worn;
                return std::optional<std::string>(
                    fmt::format(R"({{"FULL_PATH":"/avatar/change","TYPE":"s","VALUE":["{}"]}})", id));
            }
            // A tree with a single float parameter, enough for a full read to have a layout to
            // log.
            if (path == "/avatar/parameters")
                return std::optional<std::string>(
                    R"({"FULL_PATH":"/avatar/parameters","CONTENTS":{"JawOpen":{"FULL_PATH":"/avatar/parameters/JawOpen","TYPE":"f"}}})");
            return std::optional<std::string>();
        };
        std::vector<std::string> reads;
        // Events are matched by equality with these steps, so a row's times have to be multiples
        // of 50 and at most 4000, or they never happen.
        for (int ms = 0; ms <= 4000; ms += 50) {
            f.clock = start + std::chrono::milliseconds(ms);
            for (const auto& e : row.events) {
                if (e.ms != ms) continue;
                // Calls the scheduling function directly in place of a real HTTP request, which
                // keeps sockets and real time out of the timeline.
                if (e.kind == 'H') schedule_read_for_host_info(f.service.pending_read, f.clock);
                if (e.kind == 'C') handle_osc_datagram(f.service, change_message(e.id), e.sender == 1 ? sender_1 : sender_2);
            }
            // Reset before each pass so that the count belongs to this pass alone: one GET means
            // that the read stopped after the avatar id, more mean that it went on to the
            // parameters.
            gets = 0;
            run_service_pass(f.service);
            if (gets) reads.push_back(fmt::format("{} {}", ms, gets == 1 ? "check" : "full"));
        }
        EXPECT_EQ(reads, row.reads);
        const auto published = f.service.target.current().value;
        EXPECT_EQ(!published ? "-" : published->avatar_id.value_or("(no id)"), row.published);
        // The layout is reported in one of two wordings, depending on whether there are
        // parameters, so both are counted together.
        EXPECT_EQ(substring_count(log.text(), "parameters driven") + substring_count(log.text(), "serves no avatar"),
                  row.layout_lines);
    }
}

TEST(OscQueryService, HostInfoRequestBrowsesOrRereads) {
    Fixture f;
    const SocketAddress http = f.serve_http();
    // Makes a real HTTP request to the listener from a second thread, since the service is driven
    // by this thread: a blocking request made here would wait for passes that never run.
    const auto fetch = [&](const std::string& path) {
        std::optional<std::string> body;
        std::atomic<bool> answered{false};  // `body` is read only once this is seen
        std::thread client([&] {
            auto r = http_get(path, http, 5s);
            // A failed request and an answer without a body both leave `body` empty and come back
            // as "(no answer)".
            if (r && *r) body = **r;
            answered = true;
        });
        // Passes until the client has its answer; the fake clock stands still.
        while (!mirava_testing::eventually([&] {
            // The passes run inside the polled condition, so the request is accepted, read and
            // answered while the test waits for it.
            run_service_pass(f.service);
            return answered.load();
        })) {
        }
        client.join();
        return body.value_or("(no answer)");
    };

    f.service.schedule.next_query = f.clock + 1s;
    // A pass before the request shows that the query 1 s ahead stays where it is as long as nobody
    // asks.
    run_service_pass(f.service);
    EXPECT_EQ(f.service.schedule.next_query, f.clock + 1s);
    // Without a target the request makes the next pass browse at once (the
    // clock stands still, so only that query moved the next one to now + 2 s).
    EXPECT_THAT(fetch("/x?HOST_INFO&y"), HasSubstr(R"("OSC_PORT":4321)"));
    // The client can have its answer before the browse that its request asks for has run, so one
    // more pass makes sure of it.
    run_service_pass(f.service);
    EXPECT_EQ(f.service.schedule.next_query, f.clock + 2s);
    // With no VRChat in use there is no avatar to read, so the request leads to a browse only.
    EXPECT_FALSE(f.service.pending_read);

    f.use("A", "127.0.0.1:7000");
    f.answers["127.0.0.1:7000"] = {kHostInfo};
    EXPECT_THAT(fetch("/?HOST_INFO"), HasSubstr(R"("NAME":"mirava-test00")"));
    ASSERT_TRUE(f.service.pending_read);
    EXPECT_EQ(f.service.pending_read->due, f.clock + 500ms);
    // A request says nothing about which avatar to expect, unlike a change message.
    EXPECT_FALSE(f.service.pending_read->expected_avatar_id);

    // The read runs in the first pass at or after it is due.
    f.clock += 499ms;
    // One millisecond early the read has to stay pending.
    run_service_pass(f.service);
    EXPECT_TRUE(f.service.pending_read);
    f.clock += 1ms;
    run_service_pass(f.service);
    EXPECT_FALSE(f.service.pending_read);
    // This is the first publication: use() had only put the target in place.
    EXPECT_EQ(f.service.target.version(), 1u);

    // Asks our own listener, not VRChat's. ACCESS 2 is OSCQuery's mark for something that can only
    // be written, so the node has no VALUE.
    EXPECT_EQ(fetch("/avatar/change"), R"({"FULL_PATH":"/avatar/change","ACCESS":2,"TYPE":"s"})");
}

// A full set of open connections and one more: a request that has come in
// is answered first, and a connection that has sent its request line is
// kept over older ones that sent nothing.
TEST(OscQueryService, OneConnectionTooManyDropsAnIdleOneNotARequestThatHasArrived) {
    Fixture f;
    const SocketAddress http = f.serve_http();
    // Kept in the order of connecting, so a lower index is an older connection.
    std::vector<TcpStream> clients;
    // An ASSERT inside a lambda leaves the lambda only, so after a failure here the test goes on
    // with one client fewer.
    const auto connect = [&] {
        auto c = TcpStream::connect(http, 2s);
        ASSERT_TRUE(c);
        clients.push_back(c.release_value());
    };
    const auto send = [](TcpStream& c, std::string_view text) {
        ASSERT_TRUE(c.send_all(text, std::chrono::steady_clock::now() + 2s));
    };
    // What a client got before the service closed its end ("" when nothing).
    const auto reply_of = [](TcpStream& c) {
        std::string got;
        uint8_t buffer[4096];
        for (;;) {
            // Reads until the other end closes, an error occurs or 2 s pass without data. The
            // service has to close after its reply for this to return promptly.
            auto n = c.receive(buffer, std::chrono::steady_clock::now() + 2s);
            if (!n || *n == 0) return got;
            got.append(reinterpret_cast<const char*>(buffer), *n);
        }
    };
    const auto settle = [] { std::this_thread::sleep_for(20ms); };  // loopback delivers by then

    // The system completes these connections before the service accepts them, so the single pass
    // below has to take in the whole set at once.
    for (size_t i = 0; i < kMaxHttpConnections; ++i) connect();
    settle();
    run_service_pass(f.service);
    ASSERT_EQ(f.service.http_connections.size(), kMaxHttpConnections);

    // The oldest sends its whole request as one more connects; one pass sees both.
    send(clients[0], "GET /?HOST_INFO HTTP/1.1\r\nHost: x\r\n\r\n");
    connect();
    settle();
    // This pass finds a full set, a finished request and a newcomer together. Dropping the oldest
    // before reading from it would lose the request.
    run_service_pass(f.service);
    EXPECT_THAT(reply_of(clients[0]), HasSubstr(R"("OSC_PORT":4321)"));
    // The answered connection made room for the new one, so the set is full again and nobody else
    // had to go.
    EXPECT_EQ(f.service.http_connections.size(), kMaxHttpConnections);

    // The oldest open one has sent its request line only; the next oldest,
    // which sent nothing, goes instead, and the request is answered once whole.
    send(clients[1], "GET /?HOST_INFO HTTP/1.1\r\n");
    settle();
    // This pass lets the service read the request line before the next client arrives; only then
    // is there a difference between this connection and the idle ones.
    run_service_pass(f.service);
    connect();
    settle();
    // The set is one too many again. By age alone clients[1] would have to go; having sent
    // something protects it, and clients[2] is the oldest that is still silent.
    run_service_pass(f.service);
    EXPECT_EQ(reply_of(clients[2]), "");
    // The empty line that ends the request headers. Answering it shows that the partial request
    // was kept across the passes in between.
    send(clients[1], "\r\n");
    settle();
    run_service_pass(f.service);
    EXPECT_THAT(reply_of(clients[1]), HasSubstr(R"("OSC_PORT":4321)"));
}

}  // namespace
}  // namespace mv_consumers::oscquery
