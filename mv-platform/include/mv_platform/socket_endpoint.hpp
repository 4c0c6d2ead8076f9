#pragma once

// An IPv4 or IPv6 address with a port: the one address type of every socket,
// the name lookup and the settings that name a peer.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace mv_platform {

// An IPv4 or IPv6 address with a port.
struct SocketEndpoint {
    enum class Family : uint8_t { V4, V6 };
    Family family = Family::V4;
    // Network byte order; a V4 address uses the first four bytes.
    std::array<uint8_t, 16> address{};
    uint16_t port = 0;

    static SocketEndpoint v4(std::array<uint8_t, 4> octets, uint16_t port);
    static SocketEndpoint v6(const std::array<uint8_t, 16>& bytes, uint16_t port);
    // The wildcard address of `family` ("0.0.0.0" or "::") with `port`.
    static SocketEndpoint any(Family family, uint16_t port = 0);

    // "127.0.0.1:11111", "[::1]:11111".
    std::string to_string() const;
    // The address alone: "127.0.0.1", "::1".
    std::string host_text() const;
    bool operator==(const SocketEndpoint&) const = default;
};

// Parses "a.b.c.d:port" or "[v6]:port"; names are not resolved, so
// "localhost:9000" and an IPv6 address without brackets give nothing.
std::optional<SocketEndpoint> parse_socket_endpoint(std::string_view text);

// A literal IPv4 ("192.168.1.5") or IPv6 ("::1") address, without brackets or
// port, with `port`; names are not resolved.
std::optional<SocketEndpoint> parse_ip_literal(std::string_view text, uint16_t port = 0);

}  // namespace mv_platform

template <>
struct fmt::formatter<mv_platform::SocketEndpoint> : fmt::formatter<std::string_view> {
    auto format(const mv_platform::SocketEndpoint& a, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
