#include "mv_platform/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "mv_base/error.hpp"

namespace mv_platform {

using mv_base::Error;
using mv_base::Result;

namespace {

struct RawAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

RawAddress to_raw(const SocketEndpoint& e) {
    RawAddress raw;
    if (e.family == SocketEndpoint::Family::V4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&raw.storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(e.port);
        std::memcpy(&a->sin_addr, e.address.data(), 4);
        raw.length = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&raw.storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(e.port);
        std::memcpy(&a->sin6_addr, e.address.data(), 16);
        raw.length = sizeof(sockaddr_in6);
    }
    return raw;
}

SocketEndpoint from_raw(const sockaddr_storage& storage) {
    SocketEndpoint e;
    if (storage.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
        e.family = SocketEndpoint::Family::V6;
        std::memcpy(e.address.data(), &a->sin6_addr, 16);
        e.port = ntohs(a->sin6_port);
    } else if (storage.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        std::memcpy(e.address.data(), &a->sin_addr, 4);
        e.port = ntohs(a->sin_port);
    }
    return e;
}

}  // namespace

SocketEndpoint SocketEndpoint::v4(std::array<uint8_t, 4> octets, uint16_t port) {
    SocketEndpoint e;
    std::memcpy(e.address.data(), octets.data(), 4);
    e.port = port;
    return e;
}

std::string SocketEndpoint::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family == Family::V4) {
        ::inet_ntop(AF_INET, address.data(), text, sizeof text);
        return fmt::format("{}:{}", text, port);
    }
    ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return fmt::format("[{}]:{}", text, port);
}

Result<UdpSocket> UdpSocket::bind(const SocketEndpoint& local, Ipv6Any any) {
    const bool v6 = local.family == SocketEndpoint::Family::V6;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::from_errno(errno);
    UdpSocket socket(fd);
    if (v6) {
        const bool unspecified =
            std::all_of(local.address.begin(), local.address.end(), [](uint8_t b) { return b == 0; });
        // Set either way: the system's default (net.ipv6.bindv6only) differs between machines.
        const int only = any == Ipv6Any::AlsoIpv4 && unspecified ? 0 : 1;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) return Error::from_errno(errno);
    }
    const RawAddress raw = to_raw(local);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&raw.storage), raw.length) != 0)
        return Error::from_errno(errno);
    return socket;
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
        m_receive_timeout = other.m_receive_timeout;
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
    return UdpSocket(fd);
}

Result<void> UdpSocket::set_receive_timeout(std::chrono::microseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
    if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Error::from_errno(errno);
    m_receive_timeout = timeout;
    return {};
}

Result<void> UdpSocket::set_broadcast(bool on) {
    const int value = on ? 1 : 0;
    if (::setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) != 0) return Error::from_errno(errno);
    return {};
}

Result<void> UdpSocket::send_to(std::span<const uint8_t> data, const SocketEndpoint& to) {
    const RawAddress raw = to_raw(to);
    for (;;) {
        const ssize_t n = ::sendto(m_fd, data.data(), data.size(), MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&raw.storage), raw.length);
        if (n >= 0) return {};
        if (errno != EINTR) return Error::from_errno(errno);
    }
}

Result<std::optional<UdpSocket::Datagram>> UdpSocket::receive_from(std::span<uint8_t> buffer) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    // MSG_TRUNC makes the call report the datagram's whole length, so one
    // that did not fit is seen as such rather than read cut short.
    const ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size(), MSG_TRUNC,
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
