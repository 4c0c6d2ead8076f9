#pragma once

// The machine's network interfaces with their addresses and netmasks.

#include <array>
#include <compare>
#include <optional>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "mv_base/result.hpp"

namespace mv_platform {

// An IPv4 address in wire order: {127, 0, 0, 1} is 127.0.0.1.
struct Ipv4Address {
    std::array<uint8_t, 4> octets{};

    // The address as one number, the first octet highest.
    uint32_t value() const {
        return uint32_t{octets[0]} << 24 | uint32_t{octets[1]} << 16 | uint32_t{octets[2]} << 8 | octets[3];
    }
    static Ipv4Address from_value(uint32_t v) {
        return {{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}};
    }
    bool is_unspecified() const { return value() == 0; }
    bool is_loopback() const { return octets[0] == 127; }
    // Dotted quad, "192.168.1.5".
    std::string to_string() const;

    auto operator<=>(const Ipv4Address&) const = default;
};

struct Ipv4InterfaceAddress {
    Ipv4Address address;
    Ipv4Address netmask;

    // The address with every host bit set, from the netmask's prefix; none
    // when the netmask is unknown (all zero) or no prefix.
    std::optional<Ipv4Address> broadcast() const;

    bool operator==(const Ipv4InterfaceAddress&) const = default;
};

struct Ipv6InterfaceAddress {
    std::array<uint8_t, 16> address{};
    std::array<uint8_t, 16> netmask{};

    bool operator==(const Ipv6InterfaceAddress&) const = default;
};

// One address of one interface, as the system lists them: an interface with
// several addresses appears once per address.
struct InterfaceAddress {
    std::string interface;  // "eth0", "lo"
    std::variant<Ipv4InterfaceAddress, Ipv6InterfaceAddress> address;

    bool operator==(const InterfaceAddress&) const = default;
};

// Every IPv4 and IPv6 address of every interface, in the system's order.
// Interfaces without an address of either family are left out.
mv_base::Result<std::vector<InterfaceAddress>> list_interface_addresses();

}  // namespace mv_platform
