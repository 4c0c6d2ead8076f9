#pragma once

// An IPv4 or IPv6 address with a port, shared by the UDP and TCP sockets and
// the name lookup.

#include <array>
#include <cstdint>
#include <string>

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

}  // namespace mv_platform
