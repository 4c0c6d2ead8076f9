/*
 * Builds a zeroed, family-specific IPv4 or IPv6 address, then copies it into storage large enough
 * for either.
 */
#pragma once

// The system's socket address form of a `SocketAddress`, for bind, connect
// and sendto.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "mv_consumers/vrchat.hpp"

namespace mv_consumers::detail {

struct RawAddress {
    sockaddr_storage storage{};
    // Size of the family's own structure, not of the whole storage; zero until to_raw sets it.
    socklen_t length = 0;

    // Points into this object, so the object must outlive its use.
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline RawAddress to_raw(const SocketAddress& a) {
    RawAddress raw;
    if (a.family == SocketAddress::Family::V4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(a.port);
        // Copied unswapped, so the bytes must already be in network order; only the port is
        // converted.
        std::memcpy(&in.sin_addr, a.address.data(), 4);
        std::memcpy(&raw.storage, &in, sizeof in);
        raw.length = sizeof in;
    } else {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(a.port);
        std::memcpy(&in6.sin6_addr, a.address.data(), 16);
        std::memcpy(&raw.storage, &in6, sizeof in6);
        raw.length = sizeof in6;
    }
    return raw;
}

}  // namespace mv_consumers::detail
