#pragma once

// The one UDP listener of the network receivers (Live Link Face, Baballonia,
// the Babble Frame Runtime, Steam Link eyes): bind, wait for datagrams in
// short slices so a stop is seen within one, hand each datagram to the
// receiver's own reading (from one sender at a time: `SenderLock`), and
// report Starting, Active (per capability, once its values came), Degraded
// on silence and Lost on failure. Each receiver brings its buffer size, its texts and
// its reading.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_core/module.hpp"
#include "mv_platform/udp_socket.hpp"

namespace mv_providers {

// A receiver's own words. Each `{}` takes one value as the comment says.
struct ListenerTexts {
    std::string_view log_target;       // "mv_providers::livelink"
    std::string_view bind_context;     // {} the listen address as IP:port
    std::string_view receive_context;  // over a failed receive
    std::string_view receiving_line;   // info; {} the sender
    std::string_view silence_line;     // warn; {} the silence time-out ("1s")
    std::string_view silence_reason;   // the Degraded reason
    std::string_view ignoring_line;    // warn; {} the ignored sender, {} the one kept
};

struct ListenerTiming {
    // Longer than this without an accepted datagram reads as Degraded.
    std::chrono::nanoseconds silence_timeout = std::chrono::seconds(1);
    // How long one receive waits, so the stop token is looked at this often.
    std::chrono::microseconds receive_timeout = std::chrono::milliseconds(100);
};

// One sender per port: the first whose datagram was accepted keeps the port
// until it has been silent for longer than the silence time-out, and the
// datagrams of others are not read meanwhile. Two phones streaming to one PC
// would otherwise make the face flip between them at every datagram.
class SenderLock {
public:
    enum class Verdict : uint8_t {
        Read,         // the sender held, or no sender holds the port
        IgnoreFirst,  // turned away for the first time since the holder took the port: warn
        Ignore,       // turned away again
    };

    explicit SenderLock(std::chrono::nanoseconds silence) : m_silence(silence) {}

    // Whether a datagram from `from` arriving at `now` may be read.
    Verdict check(const mv_platform::SocketEndpoint& from, mv_core::Instant now);
    // A datagram from `from` was accepted at `now`: `from` holds the port.
    void accepted(const mv_platform::SocketEndpoint& from, mv_core::Instant now);
    const std::optional<mv_platform::SocketEndpoint>& holder() const { return m_holder; }

private:
    // Senders already warned about, per holder; a flood of forged addresses
    // costs at most this many lines.
    static constexpr size_t kMaxWarned = 16;

    std::chrono::nanoseconds m_silence;
    std::optional<mv_platform::SocketEndpoint> m_holder;
    mv_core::Instant m_last{};
    std::vector<mv_platform::SocketEndpoint> m_warned;
};

// What a receiver does with its socket and datagrams. Used by one thread.
class DatagramReader {
public:
    virtual ~DatagramReader() = default;
    // Bytes of the receive buffer, allocated once per run.
    virtual size_t buffer_size() const = 0;
    // After the bind and before the first receive: the receiver's start-up
    // logging, or whatever it sends on the socket first.
    virtual void bound(mv_platform::UdpSocket& socket, const mv_platform::SocketEndpoint& listen) {
        (void)socket;
        (void)listen;
    }
    // Reads one datagram; true accepts it. `datagram` holds the bytes kept
    // (fewer than `size` when it did not fit the buffer). Never fails: a
    // datagram it cannot use is only refused.
    virtual bool read(std::span<const uint8_t> datagram, size_t size, const mv_platform::SocketEndpoint& from) = 0;
    // The capabilities whose values the last accepted datagram carried. A
    // stream whose eye and face values arrive apart reports each
    // capability Active only once its own values came; by default every
    // datagram carries all.
    virtual mv_core::CapabilitySet carried() { return mv_core::CapabilitySet::both(); }
    // Sends what the last accepted datagram holds, after its status.
    virtual void deliver(const mv_core::ProviderContext& context) = 0;
    // Receiving began: the first accepted datagram, or the first after a
    // silence; called after Active and before `deliver`.
    virtual void receiving_began(const mv_core::ProviderContext& context) { (void)context; }
    // The silence check found the stream alive: after each delivery, and after
    // each receive that brought nothing while receiving. For a receiver's own
    // time-based statuses.
    virtual void still_receiving(const mv_core::ProviderContext& context) { (void)context; }
};

// What every UDP receiver's run does around its own receiving: no socket
// while the context asks for nothing (it only waits for the stop, in 1 s
// slices); otherwise Starting, the bind (Lost on failure, with `bind_context`
// whose {} takes the listen address), then `receive` over the bound socket,
// Lost when it fails. The socket is closed on every way out.
mv_base::Result<void> run_udp_receiver(const mv_platform::SocketEndpoint& listen, std::string_view bind_context,
                                       const mv_core::ProviderContext& context,
                                       const std::function<mv_base::Result<void>(mv_platform::UdpSocket&)>& receive);

// The whole run of a listener: `run_udp_receiver` with the reader's start-up,
// then the receive loop until the stop token is cancelled (success) or the
// socket fails (with the receive context).
mv_base::Result<void> run_udp_listener(const mv_platform::SocketEndpoint& listen, const ListenerTexts& texts,
                                       const ListenerTiming& timing, DatagramReader& reader,
                                       const mv_core::ProviderContext& context);

// The receive loop alone, over a bound socket: success when stopped, the
// first socket failure otherwise. Sends Active and Degraded, never Lost.
mv_base::Result<void> receive_datagrams(mv_platform::UdpSocket& socket, const ListenerTexts& texts,
                                        const ListenerTiming& timing, DatagramReader& reader,
                                        const mv_core::ProviderContext& context);

}  // namespace mv_providers
