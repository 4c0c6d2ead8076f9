/*
 * Lists the IPv4 and IPv6 addresses of the machine's network interfaces with their netmasks, and
 * works out the broadcast address of an IPv4 one. The system's list is copied into owned values
 * and then freed. An interface with several addresses appears once for each.
 */
#include "mv_platform/net_interfaces.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace mv_platform {

std::string Ipv4Address::to_string() const {
    return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::optional<Ipv4Address> Ipv4InterfaceAddress::broadcast() const {
    const uint32_t mask = netmask.value();
    // A prefix is ones then zeros: the inverted mask plus one is a power of two.
    const uint32_t host = ~mask;
    // A zero mask needs its own test: its host part is all ones, adding one wraps to 0, and the
    // second test would let it through.
    if (mask == 0 || (host & (host + 1)) != 0) return std::nullopt;
    return Ipv4Address::from_value(address.value() | host);
}

namespace {

struct IfaddrsFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// A null pointer or another family gives the default address; the system may leave a netmask null.
Ipv4Address ipv4_of(const sockaddr* sa) {
    Ipv4Address a;
    if (sa && sa->sa_family == AF_INET)
        std::memcpy(a.octets.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return a;
}

std::array<uint8_t, 16> ipv6_of(const sockaddr* sa) {
    std::array<uint8_t, 16> a{};
    if (sa && sa->sa_family == AF_INET6)
        std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return a;
}

}  // namespace

mv_base::Result<std::vector<InterfaceAddress>> list_interface_addresses() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return mv_base::Error::from_errno(errno);
    const std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);

    std::vector<InterfaceAddress> out;
    for (const ifaddrs* i = raw; i; i = i->ifa_next) {
        // Interfaces without an address are listed with a null here.
        if (!i->ifa_addr) continue;
        const std::string name = i->ifa_name ? i->ifa_name : "";
        if (i->ifa_addr->sa_family == AF_INET)
            out.push_back({name, Ipv4InterfaceAddress{ipv4_of(i->ifa_addr), ipv4_of(i->ifa_netmask)}});
        else if (i->ifa_addr->sa_family == AF_INET6)
            out.push_back({name, Ipv6InterfaceAddress{ipv6_of(i->ifa_addr), ipv6_of(i->ifa_netmask)}});
    }
    return out;
}

}  // namespace mv_platform
