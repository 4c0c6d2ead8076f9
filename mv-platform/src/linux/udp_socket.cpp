#include "mv_platform/udp_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "mv_base/error.hpp"
#include "socket_raw.hpp"

namespace mv_platform {

using mv_base::Error;
using mv_base::Result;

using detail::RawAddress;
using detail::from_raw;
using detail::to_raw;

Result<UdpSocket> UdpSocket::bind(const SocketEndpoint& local, Ipv6Any any) { return bind_with(local, any, false); }

Result<UdpSocket> UdpSocket::bind_shared(const SocketEndpoint& local) {
    return bind_with(local, Ipv6Any::V6Only, true);
}

Result<UdpSocket> UdpSocket::bind_with(const SocketEndpoint& local, Ipv6Any any, bool reuse_address) {
    const bool v6 = local.family == SocketEndpoint::Family::V6;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::from_errno(errno);
    UdpSocket socket(fd, local.family);
    if (reuse_address) MV_TRY(detail::set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1));
    if (v6) {
        const bool unspecified =
            std::all_of(local.address.begin(), local.address.end(), [](uint8_t b) { return b == 0; });
        // Set either way: the system's default (net.ipv6.bindv6only) differs between machines.
        const int only = any == Ipv6Any::AlsoIpv4 && unspecified ? 0 : 1;
        MV_TRY(detail::set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, only));
    }
    const RawAddress raw = to_raw(local);
    if (::bind(fd, raw.get(), raw.length) != 0) return Error::from_errno(errno);
    return socket;
}

Result<UdpSocket> UdpSocket::open(SocketEndpoint::Family family) {
    return bind(SocketEndpoint::any(family));
}

// Set by the token's cancel, which also shuts the socket down for reading.
struct UdpSocket::CancelWake {
    std::atomic<bool> fired{false};
    mv_base::CancelToken::Registration registration;
    ~CancelWake() { registration.reset(); }  // no shutdown can come after this
};

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        m_wake.reset();  // before the close, so no cancel shuts down a reused number
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
        m_family = other.m_family;
        m_wake = std::move(other.m_wake);
    }
    return *this;
}

Result<void> UdpSocket::wake_on_cancel(const mv_base::CancelToken& token) {
    // A blocking receive alone, with no poll beside it, is one system call
    // per datagram instead of two. The cancel wakes it by shutting the socket
    // down for reading: Linux then ends a waiting receive, and every later
    // one, at once with 0 bytes (the shutdown itself answers ENOTCONN for an
    // unconnected socket, yet takes effect).
    auto wake = std::make_shared<CancelWake>();
    CancelWake* const fired = wake.get();
    const int fd = m_fd;
    wake->registration = token.on_cancel([fired, fd] {
        fired->fired.store(true, std::memory_order_release);
        (void)::shutdown(fd, SHUT_RD);
    });
    m_wake = std::move(wake);
    return {};
}

UdpSocket::~UdpSocket() {
    m_wake.reset();  // before the close, as in the move assignment
    if (m_fd >= 0) ::close(m_fd);
}

Result<UdpSocket> UdpSocket::try_clone() const {
    const int fd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Error::from_errno(errno);
    return UdpSocket(fd, m_family);
}

Result<void> UdpSocket::set_receive_timeout(std::chrono::microseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
    if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Error::from_errno(errno);
    return {};
}

Result<void> UdpSocket::set_broadcast(bool on) { return detail::set_option(m_fd, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0); }

Result<void> UdpSocket::join_multicast_group(const Ipv4Address& group, const Ipv4Address& interface) {
    ip_mreq request{};
    std::memcpy(&request.imr_multiaddr, group.octets.data(), 4);
    std::memcpy(&request.imr_interface, interface.octets.data(), 4);
    return detail::set_option(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, request);
}

Result<void> UdpSocket::set_multicast_interface(const Ipv4Address& interface) {
    in_addr address{};
    std::memcpy(&address, interface.octets.data(), 4);
    return detail::set_option(m_fd, IPPROTO_IP, IP_MULTICAST_IF, address);
}

Result<void> UdpSocket::set_multicast_loop(bool on) {
    return detail::set_option(m_fd, IPPROTO_IP, IP_MULTICAST_LOOP, uint8_t{on ? uint8_t{1} : uint8_t{0}});
}

Result<void> UdpSocket::set_multicast_ttl(uint8_t hops) {
    return detail::set_option(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, hops);
}

Result<void> UdpSocket::send_to(std::span<const uint8_t> data, const SocketEndpoint& to) const {
    if (to.family != m_family) return Error::from_errno(EAFNOSUPPORT);
    const RawAddress raw = to_raw(to);
    for (;;) {
        // A sender runs on a thread that has a pace to keep (the consumers)
        // or a stop to notice (the receivers): it drops a datagram rather
        // than wait for room.
        const ssize_t n = ::sendto(m_fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr*>(&raw.storage), raw.length);
        if (n >= 0) return {};
        if (errno != EINTR) return Error::from_errno(errno);
    }
}

Result<std::optional<UdpSocket::Datagram>> UdpSocket::receive_from(std::span<uint8_t> buffer) {
    return receive_now(buffer, 0);
}

Result<std::optional<UdpSocket::Datagram>> UdpSocket::try_receive_from(std::span<uint8_t> buffer) {
    return receive_now(buffer, MSG_DONTWAIT);
}

Result<std::optional<UdpSocket::Datagram>> UdpSocket::receive_now(std::span<uint8_t> buffer, int flags) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    // MSG_TRUNC makes the call report the datagram's whole length, so one
    // that did not fit is seen as such rather than read cut short.
    const ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size(), MSG_TRUNC | flags,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    // After the cancel nothing is handed out, not even a datagram that was
    // already queued.
    if (m_wake && m_wake->fired.load(std::memory_order_acquire)) return std::optional<Datagram>();
    if (n < 0) {
        const int code = errno;
        switch (code) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
            case ETIMEDOUT:
            case ECONNREFUSED:
            case ECONNRESET:
            case EINTR:
                return std::optional<Datagram>();
            default:
                return Error::from_errno(code);
        }
    }
    Datagram d;
    d.size = static_cast<size_t>(n);
    d.kept = std::min(d.size, buffer.size());
    d.from = from_raw(from);
    return std::optional<Datagram>(d);
}

Result<SocketEndpoint> UdpSocket::local_endpoint() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return Error::from_errno(errno);
    return from_raw(storage);
}

}  // namespace mv_platform
