#pragma once

// A bound UDP socket for the network receivers: bind to one local address,
// a receive time-out, and a receive that tells "no datagram this time" apart
// from a failure of the socket.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "mv_base/result.hpp"

namespace mv_platform {

// An IPv4 or IPv6 address with a port.
struct SocketEndpoint {
    enum class Family : uint8_t { V4, V6 };
    Family family = Family::V4;
    // Network byte order; a V4 address uses the first four bytes.
    std::array<uint8_t, 16> address{};
    uint16_t port = 0;

    static SocketEndpoint v4(std::array<uint8_t, 4> octets, uint16_t port);
    // "127.0.0.1:11111", "[::1]:11111".
    std::string to_string() const;
    bool operator==(const SocketEndpoint&) const = default;
};

class UdpSocket {
public:
    // A datagram as it arrived: `size` is its whole length, more than the
    // `kept` bytes in the buffer when it did not fit.
    struct Datagram {
        size_t size = 0;
        size_t kept = 0;
        SocketEndpoint from;
        bool truncated() const { return kept < size; }
    };

    // A socket of the endpoint's family bound to it. No other option is set,
    // except that an IPv6 socket takes IPv6 only: on Linux "::" would
    // otherwise also take IPv4 and collide with an IPv4 listener on the port.
    static mv_base::Result<UdpSocket> bind(const SocketEndpoint& local);

    UdpSocket(UdpSocket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    mv_base::Result<void> set_receive_timeout(std::chrono::microseconds timeout);

    // One datagram into `buffer`, or nothing when none came: the time-out
    // passed, the call would block, an earlier send was refused (connection
    // reset), or a signal interrupted the wait. Any other failure is an error.
    mv_base::Result<std::optional<Datagram>> receive_from(std::span<uint8_t> buffer);

    // The address the socket is bound to (the port the system chose for 0).
    mv_base::Result<SocketEndpoint> local_endpoint() const;

    int fd() const { return m_fd; }

private:
    explicit UdpSocket(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

}  // namespace mv_platform
