#pragma once

// Finding the headset: every 2 s a `Query` frame to the dongle-link address,
// the configured address, every interface's broadcast address,
// 255.255.255.255 and what the resolver thread found for the host names;
// the first headset that answers with an `Announce` and is not busy gets a
// session. Also the run around it (`mvruntime_run`): the lip engine, the UDP
// socket and the resolver thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mv_base/cancel.hpp"
#include "mv_base/result.hpp"
#include "mv_base/thread.hpp"
#include "mv_core/module.hpp"
#include "mv_link/wire.hpp"
#include "mv_platform/net_interfaces.hpp"
#include "mv_platform/socket_endpoint.hpp"
#include "mv_platform/udp_socket.hpp"
#include "mv_providers/mvruntime/probe_state.hpp"
#include "mv_providers/mvruntime/settings.hpp"

namespace mv_providers::mvruntime {

inline constexpr auto kProbePeriod = std::chrono::seconds(2);
inline constexpr auto kProbeReceiveTimeout = std::chrono::milliseconds(100);
inline constexpr auto kResolvePeriod = std::chrono::seconds(2);
inline constexpr auto kProbeAgainPause = std::chrono::milliseconds(500);

using InterfaceLister = std::function<mv_base::Result<std::vector<mv_platform::InterfaceAddress>>()>;
// IPv4 and IPv6 addresses of a host at a port, in the resolver's order.
using HostLookup =
    std::function<mv_base::Result<std::vector<mv_platform::SocketEndpoint>>(std::string_view host, uint16_t port)>;

// The broadcast address of every IPv4 interface, in the system's order:
// loopback (127/8) and link-local (169.254/16) addresses give none, nor does
// an address whose netmask is unknown.
std::vector<mv_link::Ipv4> collect_local_ipv4(std::span<const mv_platform::InterfaceAddress> interfaces);

// The latest addresses found for the host names; written by the resolver
// thread only, as a whole.
struct ResolvedAddresses {
    std::mutex lock;
    std::vector<mv_platform::SocketEndpoint> list;
};

// The resolver thread's body: every 2 s looks every host up again and puts
// the IPv4 results, in order, in place of the list (an empty result too),
// until `stop` is cancelled. Failed lookups add nothing and say nothing.
void resolve_headset_hosts(const std::vector<std::string>& hosts, uint16_t port, ResolvedAddresses& resolved,
                           const mv_base::CancelToken& stop, const HostLookup& lookup);

// Where the headset may be. With "auto" anywhere the probe reaches; with an
// address or host name set by the user, only there: the queries go to it
// alone and only its answers count, so no other host on the network can take
// the session.
enum class HeadsetSearch : uint8_t { Anywhere, OnlyConfigured };

class HeadsetResolver {
public:
    // `parent` is the provider's stop token; the resolver stops with it.
    HeadsetResolver(const mv_base::CancelToken& parent, uint16_t port, std::optional<mv_link::IpAddress> configured,
                    InterfaceLister interfaces = mv_platform::list_interface_addresses,
                    HeadsetSearch search = HeadsetSearch::Anywhere);
    ~HeadsetResolver();
    HeadsetResolver(const HeadsetResolver&) = delete;
    HeadsetResolver& operator=(const HeadsetResolver&) = delete;

    // Starts "mvruntime-resolve" over `hosts`; fails with "spawn resolver
    // thread".
    mv_base::Result<void> start(std::vector<std::string> hosts, HostLookup lookup);
    // Cancels the thread and waits for it (a lookup under way finishes first).
    void stop();

    // Where this probe cycle's queries go, built anew each time: with
    // `OnlyConfigured` the configured address and what its host name
    // resolved to, nothing else.
    std::vector<mv_platform::SocketEndpoint> current_targets() const;
    // Whether an answer from `from` may be the headset: always while searching
    // anywhere; else only from the configured address or a resolved one (the
    // address alone decides, not the port).
    bool accepts(const mv_platform::SocketEndpoint& from) const;

    ResolvedAddresses& resolved() { return *m_resolved; }

private:
    std::shared_ptr<ResolvedAddresses> m_resolved = std::make_shared<ResolvedAddresses>();
    mv_base::CancelToken m_stop;
    mv_base::Thread m_thread;
    uint16_t m_port;
    std::optional<mv_link::IpAddress> m_configured;
    InterfaceLister m_interfaces;
    HeadsetSearch m_search;
};

// A headset that answered and is free.
struct FoundHeadset {
    mv_link::Announce announce;
    mv_platform::SocketEndpoint address;  // where the answer came from
    uint16_t port = 0;                    // its control port, 0 given as 6868
};

// What one probe cycle does with each datagram: anything but a readable
// `Announce` is dropped (a datagram longer than the receive buffer too); a
// busy headset is warned about once per cycle and reported as Degraded.
class ProbeCycle {
public:
    // Where answers may come from; everything else is ignored, busy or not.
    using SourceCheck = std::function<bool(const mv_platform::SocketEndpoint&)>;
    ProbeCycle() = default;
    explicit ProbeCycle(SourceCheck accepts) : m_accepts(std::move(accepts)) {}

    // `kept` holds the received bytes of a datagram of `size` bytes.
    std::optional<FoundHeadset> handle(std::span<const uint8_t> kept, size_t size,
                                       const mv_platform::SocketEndpoint& from, StatusMemory& status,
                                       const mv_core::ProviderContext& context);

private:
    SourceCheck m_accepts;
    bool m_busy_warned = false;
    uint64_t m_foreign_answers = 0;
};

// Probes until a headset answers, runs a session with it and probes again
// after it, until the provider is stopped or a session fails. Owns `socket`
// (broadcasts already allowed) and closes it on every way out; starts and
// joins the lip engine's inference thread when an engine is given.
mv_base::Result<void> mvruntime_probe(const MvruntimeProvider& provider, mv_platform::UdpSocket socket,
                                      const HeadsetResolver& resolver, std::unique_ptr<mv_core::Engine> engine,
                                      const mv_core::ProviderContext& context);

// The provider's whole run (MvruntimeProvider::run): idles when nothing is
// served; otherwise the lip engine, the socket, the resolver thread and the
// probe loop, with `Lost` for each served capability when it fails.
mv_base::Result<void> mvruntime_run(const MvruntimeProvider& provider, const mv_core::ProviderContext& context,
                                    InterfaceLister interfaces = mv_platform::list_interface_addresses);

}  // namespace mv_providers::mvruntime
