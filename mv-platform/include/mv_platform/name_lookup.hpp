#pragma once

// Host names to socket addresses, through the system's resolver.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mv_base/result.hpp"

namespace mv_platform {

// An IPv4 or IPv6 address with a port, as the resolver returns it.
struct NetAddress {
    enum class Family : uint8_t { V4, V6 };
    Family family = Family::V4;
    // Network byte order; an IPv4 address uses the first four bytes.
    std::array<uint8_t, 16> bytes{};
    uint32_t scope_id = 0;  // the interface of a link-local IPv6 address
    uint16_t port = 0;

    static NetAddress v4(std::array<uint8_t, 4> octets, uint16_t port);
    static NetAddress v6(std::array<uint8_t, 16> bytes, uint16_t port);
    // "127.0.0.1:13352", "[::1]:13352".
    std::string to_string() const;
    bool operator==(const NetAddress&) const = default;
};

// The same addresses with the IPv4 ones first; each family keeps its order.
std::vector<NetAddress> ipv4_first(std::vector<NetAddress> addresses);

// The stream (TCP) addresses of `host` at `port`, IPv4 first, duplicates
// dropped. A literal address gives itself without asking a name server.
// Blocks for as long as the system's resolver takes.
mv_base::Result<std::vector<NetAddress>> lookup_host(std::string_view host, uint16_t port);

}  // namespace mv_platform
