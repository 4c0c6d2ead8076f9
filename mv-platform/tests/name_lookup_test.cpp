/*
 * Resolves host names to socket endpoints and then exchanges bytes over loopback TCP. The lookup
 * tests use literals and localhost, so they need no network, and check that IPv4 endpoints come
 * before IPv6 ones. The stream tests pair a TcpStream with a raw socket made by Listener, so the
 * far end is driven by plain system calls.
 */
#include "mv_platform/name_lookup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "mv_platform/tcp_stream.hpp"

namespace mv_platform {
namespace {

using namespace std::chrono_literals;

// SocketEndpoint::v4 makes the IPv4 endpoints; this fills in the fields for an IPv6 one.
SocketEndpoint ipv6(std::array<uint8_t, 16> address, uint16_t port) {
    SocketEndpoint e;
    e.family = SocketEndpoint::Family::V6;
    e.address = address;
    e.port = port;
    return e;
}

const std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(NameLookup, LiteralsGiveThemselves) {
    auto v4 = lookup_host("127.0.0.1", 13352);
    ASSERT_TRUE(v4.ok()) << v4.error().message();
    EXPECT_EQ(*v4, std::vector<SocketEndpoint>{SocketEndpoint::v4({127, 0, 0, 1}, 13352)});
    EXPECT_EQ(v4->front().to_string(), "127.0.0.1:13352");

    auto v6 = lookup_host("::1", 80);
    ASSERT_TRUE(v6.ok()) << v6.error().message();
    EXPECT_EQ(*v6, std::vector<SocketEndpoint>{ipv6(kV6Loopback, 80)});
    EXPECT_EQ(v6->front().to_string(), "[::1]:80");
}

TEST(NameLookup, LocalhostComesIpv4First) {
    // From the hosts file: no name server is asked.
    auto got = lookup_host("localhost", 1);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_FALSE(got->empty());
    EXPECT_EQ(got->front(), SocketEndpoint::v4({127, 0, 0, 1}, 1));
    // Holds when no IPv4 endpoint follows an IPv6 one, however many of each the hosts file gives.
    EXPECT_TRUE(std::is_partitioned(got->begin(), got->end(),
                                    [](const SocketEndpoint& a) { return a.family == SocketEndpoint::Family::V4; }));
}

TEST(NameLookup, Ipv4FirstKeepsEachFamilysOrder) {
    const SocketEndpoint a6 = ipv6(kV6Loopback, 1), b4 = SocketEndpoint::v4({10, 0, 0, 1}, 1),
                     c6 = ipv6({0xfe, 0x80}, 1), d4 = SocketEndpoint::v4({127, 0, 0, 1}, 1);
    // A stable split: b4 stays before d4 and a6 before c6, though the families were interleaved.
    EXPECT_EQ(ipv4_first({a6, b4, c6, d4}), (std::vector<SocketEndpoint>{b4, d4, a6, c6}));
    EXPECT_TRUE(ipv4_first({}).empty());
}

TEST(NameLookup, ANameWithANulByteIsRefused) {
    // The length is given because a plain C string would end at the NUL: 5 + 1 + 4 = 10 bytes. The
    // message shows only the part before it.
    auto got = lookup_host(std::string("local\0host", 10), 1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "host name 'local' contains a NUL byte");
}

// A listening TCP socket on 127.0.0.1.
class Listener {
public:
    // The port is left 0, so the system picks a free one, and getsockname reads back which.
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        // Makes a second close() do nothing, so the destructor cannot close a descriptor number
        // that has since been reused.
        fd = -1;
    }
    int fd = -1;
    uint16_t port = 0;
};

TEST(TcpStream, ConnectsWritesReadsAndTimesOut) {
    Listener listener;
    // Succeeds before accept4 runs, because the kernel completes the handshake for a listening
    // socket by itself.
    auto stream = TcpStream::connect(SocketEndpoint::v4({127, 0, 0, 1}, listener.port), 2000ms);
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    EXPECT_TRUE(stream->set_no_delay().ok());
    const int peer = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);

    const uint8_t hello[] = {'h', 'i'};
    ASSERT_TRUE(stream->write_all(hello).ok());
    uint8_t buf[8] = {};
    ASSERT_EQ(::recv(peer, buf, 2, MSG_WAITALL), 2);
    EXPECT_EQ(buf[0], 'h');
    EXPECT_EQ(buf[1], 'i');

    ASSERT_TRUE(stream->set_receive_timeout(20ms).ok());
    // The peer has sent nothing yet, so the read can only end by its 20 ms timeout.
    auto nothing = stream->read_some(buf);
    ASSERT_FALSE(nothing.ok());
    EXPECT_TRUE(nothing.error().os_code() == EAGAIN || nothing.error().os_code() == EWOULDBLOCK);

    ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
    ASSERT_TRUE(stream->set_receive_timeout(5000ms).ok());
    auto got = stream->read_some(buf);
    ASSERT_TRUE(got.ok());
    EXPECT_GE(*got, 1u);
    EXPECT_EQ(buf[0], 'a');

    ::close(peer);
    size_t total = *got;
    // TCP keeps no message borders: the three bytes may come in several reads. Those sent before
    // the peer closed still arrive, and only then does a read give 0.
    while (total < 3) {
        auto more = stream->read_some(buf);
        ASSERT_TRUE(more.ok() && *more > 0);
        total += *more;
    }
    auto closed = stream->read_some(buf);
    ASSERT_TRUE(closed.ok());
    EXPECT_EQ(*closed, 0u);  // the peer has closed
}

TEST(TcpStream, RefusedConnection) {
    Listener listener;
    const uint16_t port = listener.port;
    // The port was just in use and now has no listener, so the system refuses the connection at
    // once.
    listener.close();
    auto stream = TcpStream::connect(SocketEndpoint::v4({127, 0, 0, 1}, port), 2000ms);
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().os_code(), ECONNREFUSED);
}

}  // namespace
}  // namespace mv_platform
