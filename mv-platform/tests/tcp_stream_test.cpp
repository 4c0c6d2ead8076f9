#include "mv_platform/tcp_stream.hpp"

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace mv_platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Connected {
    TcpListener listener;
    TcpStream client;
    TcpStream server;
};

Connected connect_pair(TcpStream::Deadline deadline) {
    auto listener = TcpListener::bind(SocketEndpoint::v4({127, 0, 0, 1}, 0));
    EXPECT_TRUE(listener);
    auto client = TcpStream::connect(SocketEndpoint::v4({127, 0, 0, 1}, listener->port()), deadline);
    EXPECT_TRUE(client) << client.error().message();
    std::optional<TcpStream> accepted;
    const auto give_up = Clock::now() + 5s;
    while (!accepted && Clock::now() < give_up) {
        auto a = listener->accept();
        EXPECT_TRUE(a);
        if (*a) accepted = std::move(**a);
    }
    EXPECT_TRUE(accepted);
    return {listener.release_value(), client.release_value(), std::move(*accepted)};
}

// A connection the system has already made is not refused for lack of time:
// a deadline that has passed still gets one look.
TEST(TcpStream, ADeadlineAlreadyPassedStillTakesWhatIsReady) {
    Connected c = connect_pair(Clock::now() - 1s);
    const std::vector<uint8_t> hello = {'h', 'i'};
    ASSERT_TRUE(c.server.write_all(hello));
    uint8_t buffer[8];
    const auto give_up = Clock::now() + 5s;
    std::optional<size_t> got;
    while (!got && Clock::now() < give_up) got = c.client.try_read_some(buffer).release_value();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 2u);
}

// One deadline bounds a whole exchange, whichever way the bytes go, and ends
// it with ETIMEDOUT.
TEST(TcpStream, ReceiveAndSendEndAtTheirDeadline) {
    Connected c = connect_pair(Clock::now() + 5s);
    uint8_t buffer[8];
    const auto received = c.client.receive(buffer, Clock::now() + 50ms);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().os_code(), ETIMEDOUT);

    // The server never reads: the buffers fill and the send stops at its deadline.
    const std::vector<uint8_t> block(1 << 20, 'x');
    const auto start = Clock::now();
    mv_base::Result<void> sent;
    for (int i = 0; i < 64 && sent; ++i) sent = c.client.send_all(block, Clock::now() + 100ms);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().os_code(), ETIMEDOUT);
    EXPECT_LT(Clock::now() - start, 30s);
}

// Without waiting: nothing while no byte is there, 0 once the peer closed.
TEST(TcpStream, TryReadTellsNothingYetFromClosed) {
    Connected c = connect_pair(Clock::now() + 5s);
    uint8_t buffer[8];
    auto nothing = c.client.try_read_some(buffer);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    c.server.close();
    const auto closed = c.client.receive(buffer, Clock::now() + 5s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, 0u);
}

// A peer that went away is an error of the write, never SIGPIPE.
TEST(TcpStream, WritingToAClosedPeerIsAnError) {
    Connected c = connect_pair(Clock::now() + 5s);
    c.server.close();
    const std::vector<uint8_t> block(1 << 16, 'x');
    mv_base::Result<void> written;
    for (int i = 0; i < 64 && written; ++i) written = c.client.write_all(block);
    EXPECT_FALSE(written);
}

}  // namespace
}  // namespace mv_platform
