// test-labels: peer
// netns: veth
// The broadcast query on real interfaces, only inside a network namespace of
// its own (scripts/netns-run): the veth pair 10.77.0.1/24 <-> 10.77.0.2/24.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/udp_ports.hpp"
#include "mv_providers/babble/frame.hpp"
#include "support/listener_run.hpp"
#include "support/provider_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_providers {
namespace {

using namespace std::chrono_literals;

// Runs babble_frame_run on one end of the veth pair and waits for its query on a plain UDP socket
// bound to the subnet's broadcast address. The address list is first checked on its own through
// bfr_discovery_addresses, so a wrong list shows before any traffic. The socket is bound before
// the run starts, since a query sent earlier would be lost.
TEST(BabbleFrameNetns, QueriesReachTheNetworksBroadcastAddress) {
    if (std::getenv("MIRAVA_NETNS") == nullptr) GTEST_FAIL() << "run through scripts/netns-run";
    const uint16_t port = mirava_testing::unused_udp_port();
    // A headset on the network listens on the broadcast address.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "10.77.0.255", &a.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Without this limit a missing query would block recv for good; with it, recv returns -1 after
    // 10 s and the assertion below reports it.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    const auto discovery =
        bfr_discovery_addresses(mv_platform::SocketEndpoint::v4({0, 0, 0, 0}, port), mv_platform::list_interface_addresses());
    EXPECT_EQ(discovery, (std::vector{mv_platform::SocketEndpoint::v4({10, 77, 0, 255}, port),
                                      mv_platform::SocketEndpoint::v4({255, 255, 255, 255}, port)}));

    BabbleFrameRun run;
    run.listen = mv_platform::SocketEndpoint::v4({10, 77, 0, 1}, port);
    mirava_testing::ProviderHarness h(mv_core::CapabilitySet::both());
    mirava_testing::start_run(h, run, babble_frame_run);

    char buffer[1024];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << "no query";
    // The mid changes per run and the name depends on the machine, so only their form is checked.
    EXPECT_THAT(std::string(buffer, static_cast<size_t>(n)),
                testing::MatchesRegex(R"(\{"proto":"bfr-link","v":1,"type":"query","mid":"[0-9a-f]{16}",)"
                                      R"("name":".*","version":"0.1.0"\})"));
    EXPECT_TRUE(h.stop().result.ok());
    ::close(fd);
}

}  // namespace
}  // namespace mv_providers
