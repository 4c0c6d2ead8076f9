#pragma once

// The test side of the fake headset's UDP peer (tests/data/fake_headset_udp.py):
// a loopback socket it sends to, and the frames sent to it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "mv_link/wire.hpp"

namespace mv_link {

inline const std::string kFake = std::string(MIRAVA_TEST_DATA) + "/fake_headset_udp.py";

using Bytes = std::vector<uint8_t>;

// A loopback UDP socket the fake sends to.
class Receiver {
public:
    Receiver() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        timeval tv{0, 100'000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Room for bursts while a slow (sanitizer) build catches up.
        int size = 4 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~Receiver() { ::close(m_fd); }

    uint16_t port() const { return m_port; }
    std::string address() const { return fmt::format("127.0.0.1:{}", m_port); }

    void send_to(uint16_t port, const Bytes& datagram) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    // The next datagram and its source, or nothing within the socket's time-out.
    std::optional<std::span<const uint8_t>> receive(sockaddr_in* source = nullptr) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, m_buffer.data(), m_buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        if (source) *source = from;
        return std::span<const uint8_t>(m_buffer.data(), size_t(n));
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::array<uint8_t, 2048> m_buffer{};
};

inline Bytes encode(const FrameHeaderFields& fields, const SubHeader& sub = sub::None{}) {
    Bytes out;
    EXPECT_TRUE(std::holds_alternative<size_t>(encode_link_frame(fields, sub, {}, out)));
    return out;
}

inline uint16_t fake_port(mirava_testing::Child& fake) {
    const auto line = fake.line(std::chrono::seconds(20));
    if (!line || !line->starts_with("port ")) return 0;
    return uint16_t(std::stoi(line->substr(5)));
}

}  // namespace mv_link
