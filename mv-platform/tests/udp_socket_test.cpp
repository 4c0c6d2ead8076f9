/*
 * Sends datagrams between sockets on the loopback address and checks what arrives, what is refused
 * and how the results are reported. Receivers bind to port 0 and tests that send to them read the
 * chosen port back from local_endpoint, so no fixed port has to be free. A receive yields two
 * layers: the outer result tells of an error, the inner optional whether a datagram came. IPv6
 * cases skip themselves where the machine has none.
 */
#include "mv_platform/udp_socket.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace mv_platform {
namespace {

using namespace std::chrono_literals;

// The address ::1 in network byte order.
const std::array<uint8_t, 16> kLoopbackV6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(UdpSocket, AnOpenedSenderHasAPortAndReachesAReceiverOfItsFamily) {
    // IPv4 comes first because the skip below leaves the whole test; by then the IPv4 half has
    // already run.
    for (const auto family : {SocketEndpoint::Family::V4, SocketEndpoint::Family::V6}) {
        const SocketEndpoint loopback = family == SocketEndpoint::Family::V4 ? SocketEndpoint::v4({127, 0, 0, 1}, 0)
                                                                             : SocketEndpoint::v6(kLoopbackV6, 0);
        auto receiver = UdpSocket::bind(loopback);
        if (!receiver && family == SocketEndpoint::Family::V6) GTEST_SKIP() << "no IPv6 loopback here";
        ASSERT_TRUE(receiver) << receiver.error().message();
        // Bounds the receive below, so that a lost datagram fails the test instead of hanging it.
        ASSERT_TRUE(receiver->set_receive_timeout(2s));
        auto sender = UdpSocket::open(family);
        ASSERT_TRUE(sender) << sender.error().message();
        const SocketEndpoint from = sender->local_endpoint().release_value();
        // An opened sender has to have its port before it sends anything; the datagram's source
        // port is compared with it at the end.
        EXPECT_NE(from.port, 0);

        const std::vector<uint8_t> bytes = {1, 2, 3};
        ASSERT_TRUE(sender->send_to(bytes, receiver->local_endpoint().release_value()));
        std::array<uint8_t, 16> buffer{};
        auto got = receiver->receive_from(buffer);
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->size, 3u);
        EXPECT_EQ((*got)->from.port, from.port);
    }
}

// Whatever the machine's default (net.ipv6.bindv6only), an IPv6 sender
// speaks IPv6 only: an IPv4-mapped target is refused rather than reached
// through a family the caller did not choose.
TEST(UdpSocket, AnIpv6SenderTakesIpv6Only) {
    auto sender = UdpSocket::open(SocketEndpoint::Family::V6);
    if (!sender) GTEST_SKIP() << "no IPv6 here: " << sender.error().message();
    auto receiver = UdpSocket::bind(SocketEndpoint::v4({127, 0, 0, 1}, 0));
    ASSERT_TRUE(receiver);
    std::array<uint8_t, 16> mapped{};
    mapped[10] = 0xff;
    mapped[11] = 0xff;
    mapped[12] = 127;
    mapped[15] = 1;
    const std::vector<uint8_t> bytes = {1};
    const auto sent = sender->send_to(bytes, SocketEndpoint::v6(mapped, receiver->local_endpoint()->port));
    EXPECT_FALSE(sent);
}

// A target of the other family is refused by name, before the system is asked.
TEST(UdpSocket, ATargetOfTheOtherFamilyIsRefused) {
    auto sender = UdpSocket::open(SocketEndpoint::Family::V4);
    ASSERT_TRUE(sender);
    const std::vector<uint8_t> bytes = {1};
    // Nothing has to listen on this port, since the families are compared before anything is sent.
    const auto sent = sender->send_to(bytes, SocketEndpoint::v6(kLoopbackV6, 9));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().os_code(), EAFNOSUPPORT);
}

// Without waiting: nothing while no datagram is there, even with no time-out
// set, then the datagram with its whole length.
TEST(UdpSocket, TryReceiveTakesOnlyWhatIsThere) {
    auto receiver = UdpSocket::bind(SocketEndpoint::v4({127, 0, 0, 1}, 0));
    auto sender = UdpSocket::open(SocketEndpoint::Family::V4);
    ASSERT_TRUE(receiver && sender);
    // Smaller than the datagram on purpose: of 10 bytes sent, 4 are kept, while size still reports
    // 10 and truncated() is true.
    std::array<uint8_t, 4> buffer{};
    auto nothing = receiver->try_receive_from(buffer);
    // Finding no datagram is a success with an empty optional, not an error.
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);

    const std::vector<uint8_t> bytes(10, 7);
    ASSERT_TRUE(sender->send_to(bytes, receiver->local_endpoint().release_value()));
    std::optional<UdpSocket::Datagram> got;
    // try_receive_from returns at once, so the loop asks again until the datagram arrives. The
    // deadline ends it if none ever does.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!got && std::chrono::steady_clock::now() < give_up) got = receiver->try_receive_from(buffer).release_value();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size, 10u);
    EXPECT_EQ(got->kept, 4u);
    EXPECT_TRUE(got->truncated());
}

}  // namespace
}  // namespace mv_platform
