/*
 * Turns a host name and port into a list of distinct TCP endpoints, IPv4 ones first. lookup_host()
 * asks the system resolver, copies each usable address out of its list, drops repeats and hands
 * the rest to ipv4_first(). The resolver may block for as long as it likes, as no time limit is
 * passed.
 */
#include "mv_platform/name_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace mv_platform {
namespace {

struct AddrinfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

std::vector<SocketEndpoint> ipv4_first(std::vector<SocketEndpoint> addresses) {
    // Stable, so the resolver's own order of preference survives within each family: A6, B4, C6,
    // D4 becomes B4, D4, A6, C6.
    std::stable_partition(addresses.begin(), addresses.end(),
                          [](const SocketEndpoint& a) { return a.family == SocketEndpoint::Family::V4; });
    return addresses;
}

mv_base::Result<std::vector<SocketEndpoint>> lookup_host(std::string_view host, uint16_t port) {
    // getaddrinfo reads a C string: a name with a NUL inside would be cut short.
    if (host.find('\0') != std::string_view::npos)
        return mv_base::Error::format("host name '{}' contains a NUL byte", std::string(host.substr(0, host.find('\0'))));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list an address once for each type it supports.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* raw = nullptr;
    const std::string name(host);
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &raw);
    if (rc != 0) {
        // This code means that the real reason is in errno; gai_strerror would only say "system
        // error".
        if (rc == EAI_SYSTEM) return mv_base::Error::from_errno(errno);
        return mv_base::Error::format("cannot resolve '{}': {}", name, ::gai_strerror(rc));
    }
    // Frees the list on every way out; `raw` stays valid for the loop below.
    const std::unique_ptr<addrinfo, AddrinfoFree> list(raw);

    std::vector<SocketEndpoint> out;
    for (const addrinfo* i = raw; i; i = i->ai_next) {
        SocketEndpoint a;
        // The length is checked before the cast, so that no bytes are read past a short address.
        if (i->ai_family == AF_INET && i->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ai_addr);
            a.family = SocketEndpoint::Family::V4;
            std::memcpy(a.address.data(), &sin->sin_addr, 4);
        } else if (i->ai_family == AF_INET6 && i->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ai_addr);
            a.family = SocketEndpoint::Family::V6;
            std::memcpy(a.address.data(), &sin6->sin6_addr, 16);
        } else {
            continue;
        }
        a.port = port;
        // A linear search is enough for the few addresses a name has, and it keeps the first of
        // each.
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    // The resolver can succeed with only families skipped above, so success here promises at least
    // one endpoint.
    if (out.empty()) return mv_base::Error::format("cannot resolve '{}': no IPv4 or IPv6 address", name);
    return ipv4_first(std::move(out));
}

}  // namespace mv_platform
