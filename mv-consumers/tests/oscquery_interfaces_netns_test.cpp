// test-labels: peer
// netns: veth
// The per-interface mDNS path, inside a network namespace with a veth pair
// (mvns0 10.77.0.1/24, mvns1 10.77.0.2/24).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"
#include "mv_consumers/oscquery/service.hpp"
#include "oscquery_peer.hpp"

namespace mv_consumers::oscquery {
namespace {

using namespace std::chrono_literals;
using mirava_testing::LogCapture;
using mv_platform::InterfaceAddress;
using mv_platform::Ipv4InterfaceAddress;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const Ipv4Address kFirst{{10, 77, 0, 1}};
const Ipv4Address kSecond{{10, 77, 0, 2}};
const Ipv4Address kLoopback{{127, 0, 0, 1}};
const Ipv4Address kMask{{255, 255, 255, 0}};

class OscQueryInterfacesNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!oscquery_peer::inside_test_namespace())
            GTEST_FAIL() << "run through scripts/netns-run --veth: this test binds UDP 5353 and multicasts";
    }
};

std::vector<Ipv4Address> sender_addresses(const MdnsSockets& s) {
    std::vector<Ipv4Address> out;
    for (const auto& sender : s.senders) out.push_back(sender.address);
    return out;
}

TEST_F(OscQueryInterfacesNetns, StartUpOpensOneSenderPerInterface) {
    LogCapture log("info");
    auto handle = start_oscquery_service(mv_base::CancelToken());
    ASSERT_TRUE(handle) << mv_base::format_error_chain(handle.error());
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("INFO mv_consumers::oscquery: vrchat: mDNS on 10.77.0.1\n"));
    EXPECT_THAT(text, HasSubstr("INFO mv_consumers::oscquery: vrchat: mDNS on 10.77.0.2\n"));
    EXPECT_LT(text.find("mDNS on 10.77.0.1"), text.find("mDNS on 10.77.0.2"));
}

TEST_F(OscQueryInterfacesNetns, RefreshFollowsTheInterfaceList) {
    LogCapture log("debug");
    std::vector<InterfaceAddress> listed{
        {"mvns1", Ipv4InterfaceAddress{kSecond, kMask}},
        {"lo", Ipv4InterfaceAddress{kLoopback, Ipv4Address{{255, 0, 0, 0}}}},
        {"mvns0", Ipv4InterfaceAddress{kFirst, kMask}},
        {"again", Ipv4InterfaceAddress{kFirst, kMask}},
    };
    bool listing_fails = false;
    MdnsSockets s;
    s.list_interfaces = [&]() -> mv_base::Result<std::vector<InterfaceAddress>> {
        if (listing_fails) return mv_base::Error::message("no interfaces today");
        return listed;
    };
    s.shared_socket = open_shared_mdns_socket().release_value();
    ASSERT_TRUE(add_fallback_sender(s));
    const Instant t0 = Instant{} + 100s;
    s.next_refresh = t0;

    // Sorted, one sender per address, the fallback dropped next to two of them.
    refresh_mdns_interfaces(s, t0);
    EXPECT_THAT(sender_addresses(s), ElementsAre(kFirst, kSecond));
    EXPECT_THAT(s.own_addresses, ElementsAre(kLoopback, kFirst, kSecond));
    for (const auto& sender : s.senders) {
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        ASSERT_EQ(::getsockname(sender.socket.fd(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
        EXPECT_EQ(std::memcmp(&bound.sin_addr, sender.address.octets.data(), 4), 0);
    }

    // Within 30 s nothing changes, even when an interface went away.
    listed.erase(listed.begin());
    refresh_mdns_interfaces(s, t0 + 29s);
    EXPECT_THAT(sender_addresses(s), ElementsAre(kFirst, kSecond));

    // At 30 s the vanished interface loses its sender but stays an own address.
    refresh_mdns_interfaces(s, t0 + 30s);
    EXPECT_THAT(sender_addresses(s), ElementsAre(kFirst));
    EXPECT_THAT(s.own_addresses, ElementsAre(kLoopback, kFirst, kSecond));

    // A failed listing counts as no interface: no sender remains, none is
    // made up; the next listing brings them back.
    listing_fails = true;
    refresh_mdns_interfaces(s, t0 + 60s);
    EXPECT_TRUE(s.senders.empty());
    EXPECT_THAT(log.text(), HasSubstr("vrchat: listing interfaces: no interfaces today"));
    listing_fails = false;
    refresh_mdns_interfaces(s, t0 + 90s);
    EXPECT_THAT(sender_addresses(s), ElementsAre(kFirst));

    // An address that is not ours cannot get a sender: a warning, tried again
    // at the next refresh.
    listed.push_back({"gone", Ipv4InterfaceAddress{Ipv4Address{{10, 99, 0, 1}}, kMask}});
    refresh_mdns_interfaces(s, t0 + 120s);
    EXPECT_THAT(log.text(), HasSubstr("DEBUG mv_consumers::oscquery: vrchat: mDNS join on 10.99.0.1: "));
    EXPECT_THAT(log.text(), HasSubstr("WARN mv_consumers::oscquery: vrchat: mDNS sender on 10.99.0.1: "));
    EXPECT_THAT(sender_addresses(s), ElementsAre(kFirst));
    EXPECT_THAT(s.own_addresses, ElementsAre(kLoopback, kFirst, kSecond));
}

TEST_F(OscQueryInterfacesNetns, UnicastRepliesReachOnlyOnLinkQueriers) {
    LogCapture log("debug");
    OscQueryService service;
    service.sockets.shared_socket = open_shared_mdns_socket().release_value();
    service.sockets.next_refresh = Instant{};
    refresh_mdns_interfaces(service.sockets, Instant{});
    service.services = {{"mirava-abcdef", std::string(kOscJsonServiceType), kLoopback, 7000}};

    // A querier on the veth link, at a port other than 5353.
    const int querier = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    std::memcpy(&at.sin_addr, kSecond.octets.data(), 4);
    ASSERT_EQ(::bind(querier, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ::getsockname(querier, reinterpret_cast<sockaddr*>(&at), &len);
    const uint16_t port = ntohs(at.sin_port);
    timeval wait{5, 0};
    ::setsockopt(querier, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    const auto query = build_mdns_query(kOscJsonServiceType);
    handle_mdns_datagram(service, query, *parse_socket_address(fmt::format("10.77.0.2:{}", port)));
    std::vector<uint8_t> reply(9000);
    const ssize_t n = ::recv(querier, reply.data(), reply.size(), 0);
    ASSERT_GT(n, 0);
    reply.resize(static_cast<size_t>(n));
    const auto parsed = parse_dns_message(reply);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->is_response);

    // Off every link: not even tried.
    handle_mdns_datagram(service, query, *parse_socket_address("198.51.100.7:40000"));
    EXPECT_THAT(log.text(), Not(HasSubstr("198.51.100.7")));
    ::close(querier);
}

// argv: seconds, our service name, and a name to ask for or "-". Listens in
// the group on mvns0 only, where every multicast of either sender arrives
// once (mvns0's own looped back, mvns1's over the veth pair), and counts the
// responses naming our service by the sender's address. With a name, asks
// for it every 0.1 s from 10.77.0.1:5353 meanwhile.
const char* kCountAnswers = R"PY(
import socket, struct, sys, time
secs, ours, ask = float(sys.argv[1]), sys.argv[2].encode(), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("224.0.0.251") + socket.inet_aton("10.77.0.1"))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.77.0.1"))
s.settimeout(0.05)
def name(text):
    return b"".join(bytes([len(l)]) + l.encode() for l in text.split(".") if l) + b"\0"
query = struct.pack(">6H", 0, 0, 1, 0, 0, 0) + name(ask) + struct.pack(">HH", 12, 1) if ask != "-" else None
counts = {"10.77.0.1": 0, "10.77.0.2": 0}
start = next_ask = time.monotonic()
while time.monotonic() - start < secs:
    if query and time.monotonic() >= next_ask:
        s.sendto(query, ("224.0.0.251", 5353))
        next_ask += 0.1
    try:
        d, (host, port) = s.recvfrom(9000)
    except socket.timeout:
        continue
    if len(d) > 3 and d[2] & 0x80 and ours in d and host in counts:
        counts[host] += 1
for host, n in counts.items():
    print(host, n, flush=True)
)PY";

std::map<std::string, int> answers_per_sender(const std::string& seconds, const std::string& service,
                                              const std::string& ask) {
    mirava_testing::Child count({"/usr/bin/python3", "-c", kCountAnswers, seconds, service, ask});
    std::map<std::string, int> counts;
    for (int i = 0; i < 2; ++i) {
        const auto line = count.line(30s);
        if (!line) break;
        const size_t space = line->find(' ');
        counts[line->substr(0, space)] = std::stoi(line->substr(space + 1));
    }
    return counts;
}

TEST_F(OscQueryInterfacesNetns, OwnQueriesAreNotAnsweredAndEachRecordGoesOutOncePerSecondPerInterface) {
    LogCapture log("info");
    auto handle = start_oscquery_service(mv_base::CancelToken());
    ASSERT_TRUE(handle) << mv_base::format_error_chain(handle.error());
    std::this_thread::sleep_for(3500ms);  // the three announcements are over

    // Only our own browse queries on the wire (one per sender every 2 s): no answers.
    const auto quiet = answers_per_sender("6", handle->service_name, "-");
    std::cout << "answers to our own queries in 6 s: " << quiet.at("10.77.0.1") << " from 10.77.0.1, "
              << quiet.at("10.77.0.2") << " from 10.77.0.2\n";
    EXPECT_EQ(quiet, (std::map<std::string, int>{{"10.77.0.1", 0}, {"10.77.0.2", 0}}));

    // Someone asks for our OSC service ten times a second for 4 s: each
    // interface answers at most once a second.
    const auto asked = answers_per_sender("4", handle->service_name, "_osc._udp.local");
    std::cout << "answers to 40 queries in 4 s: " << asked.at("10.77.0.1") << " from 10.77.0.1, "
              << asked.at("10.77.0.2") << " from 10.77.0.2\n";
    for (const auto& [sender, n] : asked) {
        EXPECT_GE(n, 3) << sender;
        EXPECT_LE(n, 5) << sender;
    }
}

}  // namespace
}  // namespace mv_consumers::oscquery
