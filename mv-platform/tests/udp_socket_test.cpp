#include "mv_platform/udp_socket.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace mv_platform {
namespace {

using namespace std::chrono_literals;

const std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(UdpSocket, AnOpenedSenderHasAPortAndReachesAReceiverOfItsFamily) {
    for (const auto family : {SocketEndpoint::Family::V4, SocketEndpoint::Family::V6}) {
        const SocketEndpoint loopback = family == SocketEndpoint::Family::V4 ? SocketEndpoint::v4({127, 0, 0, 1}, 0)
                                                                             : SocketEndpoint::v6(kV6Loopback, 0);
        auto receiver = UdpSocket::bind(loopback);
        if (!receiver && family == SocketEndpoint::Family::V6) GTEST_SKIP() << "no IPv6 loopback here";
        ASSERT_TRUE(receiver) << receiver.error().message();
        ASSERT_TRUE(receiver->set_receive_timeout(2s));
        auto sender = UdpSocket::open(family);
        ASSERT_TRUE(sender) << sender.error().message();
        const SocketEndpoint from = sender->local_endpoint().release_value();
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

}  // namespace
}  // namespace mv_platform
