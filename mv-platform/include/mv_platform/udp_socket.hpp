#pragma once

// The one UDP socket of the program, for the network receivers and the
// senders: bind to one local address, a receive time-out, a receive that
// tells "no datagram this time" apart from a failure of the socket, and a
// send that never blocks nor raises SIGPIPE.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "mv_base/cancel.hpp"
#include "mv_base/result.hpp"
#include "mv_platform/net_interfaces.hpp"
#include "mv_platform/socket_endpoint.hpp"

namespace mv_platform {

class UdpSocket {
public:
    // A datagram as it arrived: `size` is its whole length, more than the
    // `kept` bytes in the buffer when it did not fit.
    struct Datagram {
        size_t size = 0;
        size_t kept = 0;
        SocketEndpoint from;
        bool truncated() const { return kept < size; }
    };

    // Whether an IPv6 socket bound to "::" takes IPv4 too.
    enum class Ipv6Any { V6Only, AlsoIpv4 };
    // A socket of the endpoint's family bound to it. No other option is set,
    // except that an IPv6 socket takes IPv6 only, unless it is bound to "::"
    // with `AlsoIpv4` (a receiver that listens on every address): otherwise
    // "::" would also take IPv4 and collide with an IPv4 listener on the
    // port. Datagrams from IPv4 then come from IPv4-mapped addresses.
    static mv_base::Result<UdpSocket> bind(const SocketEndpoint& local, Ipv6Any any = Ipv6Any::V6Only);
    // A socket for sending: bound to the wildcard address of `family` and a
    // port the system chooses; an IPv6 one takes IPv6 only.
    static mv_base::Result<UdpSocket> open(SocketEndpoint::Family family);
    // As `bind`, but the address and port may be bound by other sockets and
    // programs too (SO_REUSEADDR), as every mDNS responder binds port 5353.
    static mv_base::Result<UdpSocket> bind_shared(const SocketEndpoint& local);

    UdpSocket(UdpSocket&& other) noexcept
        : m_fd(other.m_fd),
          m_family(other.m_family),
          m_wake(std::move(other.m_wake)) {
        other.m_fd = -1;
    }
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    // A second handle to the same socket, for a thread of its own. Options,
    // the receive time-out included, belong to the socket and are shared.
    mv_base::Result<UdpSocket> try_clone() const;

    mv_base::Result<void> set_receive_timeout(std::chrono::microseconds timeout);
    // From the cancel of `token` on, a receive returns at once with no
    // datagram, and one waiting for a datagram is woken: a receiver sees a
    // stop without waiting out its time-out. The cancel shuts the socket
    // down for reading, so clones receive nothing more either; sending
    // still works.
    mv_base::Result<void> wake_on_cancel(const mv_base::CancelToken& token);
    // Lets the socket send to broadcast addresses.
    mv_base::Result<void> set_broadcast(bool on);

    // IPv4 multicast: joins `group` on the interface with address
    // `interface` (0.0.0.0: the system's choice), and where, whether back to
    // this machine, and how far what this socket sends to a group goes.
    mv_base::Result<void> join_multicast_group(const Ipv4Address& group, const Ipv4Address& interface);
    mv_base::Result<void> set_multicast_interface(const Ipv4Address& interface);
    mv_base::Result<void> set_multicast_loop(bool on);
    mv_base::Result<void> set_multicast_ttl(uint8_t hops);

    // Sends `data` as one datagram to `to`; a signal during the call is
    // retried. Never waits: a full send buffer is the error "would block",
    // like every other refusal. A target of the other family than the
    // socket's is the error EAFNOSUPPORT.
    mv_base::Result<void> send_to(std::span<const uint8_t> data, const SocketEndpoint& to) const;

    // One datagram into `buffer`, or nothing when none came: the time-out
    // passed, the call would block, an earlier send was refused (connection
    // reset), or a signal interrupted the wait. Any other failure is an error.
    mv_base::Result<std::optional<Datagram>> receive_from(std::span<uint8_t> buffer);
    // As `receive_from`, without waiting: nothing unless a datagram is there.
    mv_base::Result<std::optional<Datagram>> try_receive_from(std::span<uint8_t> buffer);

    // The address the socket is bound to (the port the system chose for 0).
    mv_base::Result<SocketEndpoint> local_endpoint() const;

    int fd() const { return m_fd; }

private:
    struct CancelWake;

    UdpSocket(int fd, SocketEndpoint::Family family) : m_fd(fd), m_family(family) {}
    static mv_base::Result<UdpSocket> bind_with(const SocketEndpoint& local, Ipv6Any any, bool reuse_address);
    mv_base::Result<std::optional<Datagram>> receive_now(std::span<uint8_t> buffer, int flags);

    int m_fd = -1;
    SocketEndpoint::Family m_family = SocketEndpoint::Family::V4;
    std::shared_ptr<CancelWake> m_wake;
};

}  // namespace mv_platform
