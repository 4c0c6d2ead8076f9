/*
 * Sets options on socket descriptors, converts IPv4 addresses between three forms and sends single
 * datagrams. Failed system calls come back as errors built from errno. send_datagram takes the
 * service's own address type, reduces it with ipv4_of and rebuilds it with to_sockaddr for the
 * kernel. No function here opens or closes a descriptor, so ownership stays with the caller.
 */
#pragma once

// Small socket helpers of the OSCQuery service.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "mv_base/result.hpp"
#include "mv_consumers/vrchat.hpp"
#include "mv_platform/net_interfaces.hpp"

namespace mv_consumers::oscquery::detail {

template <class T>
mv_base::Result<void> set_option(int fd, int level, int name, const T& value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return mv_base::Error::from_errno(errno);
    return {};
}

inline mv_base::Result<void> make_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    // The flags read first are written back with O_NONBLOCK added, because F_SETFL replaces the
    // status flags.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return mv_base::Error::from_errno(errno);
    return {};
}

inline sockaddr_in to_sockaddr(const mv_platform::Ipv4Address& address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, address.octets.data(), 4);
    // The octets above are already in network order; only the port needs converting.
    a.sin_port = htons(port);
    return a;
}

inline SocketAddress to_socket_address(const mv_platform::Ipv4Address& address, uint16_t port) {
    SocketAddress s;
    s.family = SocketAddress::Family::V4;
    std::copy(address.octets.begin(), address.octets.end(), s.address.begin());
    s.port = port;
    return s;
}

inline mv_platform::Ipv4Address ipv4_of(const SocketAddress& address) {
    return {{address.address[0], address.address[1], address.address[2], address.address[3]}};
}

// One datagram, retried on EINTR, never raising SIGPIPE; IPv4 destinations only.
inline mv_base::Result<void> send_datagram(int fd, std::span<const uint8_t> bytes, const SocketAddress& to) {
    if (to.family != SocketAddress::Family::V4) return mv_base::Error::from_errno(EAFNOSUPPORT);
    const sockaddr_in a = to_sockaddr(ipv4_of(to), to.port);
    for (;;) {
        // MSG_DONTWAIT makes a full send buffer return EAGAIN to the caller instead of blocking,
        // even on a blocking socket.
        if (::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&a), sizeof a) >= 0)
            return {};
        if (errno != EINTR) return mv_base::Error::from_errno(errno);
    }
}

}  // namespace mv_consumers::oscquery::detail
