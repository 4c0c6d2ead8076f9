#pragma once

// The `vrchat` consumer: sends the fused tracking as OSC bundles over UDP to
// a fixed address, at most `rate_hz` frames a second, only the values that
// changed, and every value once a second.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "mv_consumers/frame_encode.hpp"
#include "mv_consumers/send_pacer.hpp"
#include "mv_core/module.hpp"
#include "mv_formats/osc_write.hpp"
#include "mv_base/result.hpp"
#include "mv_core/tracking.hpp"
#include "mv_platform/socket_endpoint.hpp"
#include "mv_platform/udp_socket.hpp"

namespace mv_consumers {

// An IPv4 or IPv6 address with a port, as a socket address is written:
// "127.0.0.1:9000" or "[::1]:9000".
using SocketAddress = mv_platform::SocketEndpoint;

// Parses "a.b.c.d:port" or "[v6]:port"; names are not resolved, so
// "localhost:9000" and an IPv6 address without brackets give nothing.
inline std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    return mv_platform::parse_socket_endpoint(text);
}

// 1 / clamp(rate_hz, 1, 1000) seconds, computed in 32-bit float and rounded
// to the nanosecond. A rate that is not a number sends at the default 100.
std::chrono::nanoseconds send_interval(float rate_hz);
// Frames a second for an interval, as the settings message reports it.
float sends_per_second(std::chrono::nanoseconds interval);

// One consumer's open output: its sender, the writer's persistent parts and
// the socket. Owned by the consumer thread.
class OscOutput {
public:
    // Binds a socket of the target's address family.
    static mv_base::Result<OscOutput> create(OscSender sender, SocketAddress target);

    // A new sender; the next frame writes every message.
    void set_sender(OscSender sender);
    const OscSender& sender() const { return m_sender; }
    const SocketAddress& target() const { return m_target; }
    // Aims the same socket elsewhere (the socket's address family is kept).
    void set_target(SocketAddress target) { m_target = target; }
    size_t slot_count() const { return m_slots.size(); }
    // Forgets what the last frames sent, so the next frame writes every
    // message.
    void clear_slots() { m_slots.clear(); }

    // Encodes the snapshot as one frame and sends its packets in order, one
    // datagram each; a frame with nothing changed sends nothing. A packet
    // over 1200 bytes (one message too long for any datagram) is skipped and
    // counted. The first refused send ends the frame with the context
    // "send OSC".
    mv_base::Result<void> send_frame(const mv_core::TrackingSnapshot& snapshot, mv_formats::OscFrameKind kind);

    // Datagrams sent and oversize packets skipped since the output was made.
    uint64_t datagrams_sent() const { return m_datagrams_sent; }
    uint64_t oversize_skipped() const { return m_oversize_skipped; }

private:
    OscOutput(OscSender sender, SocketAddress target, mv_platform::UdpSocket socket)
        : m_sender(std::move(sender)), m_target(target), m_socket(std::move(socket)) {}

    OscSender m_sender;
    SocketAddress m_target;
    mv_platform::UdpSocket m_socket;
    mv_formats::OscPacketBuffers m_packets;
    mv_formats::OscChangeSlots m_slots;
    // The sender's layout, looked up at the first frame after the sender
    // changed rather than in the shared cache at every frame.
    std::shared_ptr<const AvatarLayout> m_layout;
    uint64_t m_datagrams_sent = 0;
    uint64_t m_oversize_skipped = 0;
};

class VrchatConsumer final : public mv_core::Consumer {
public:
    VrchatConsumer(OscSender sender, SocketAddress target, float rate_hz, VrchatTiming timing = {})
        : m_sender(std::move(sender)), m_target(target), m_rate_hz(rate_hz), m_timing(timing) {}

    std::string name() const override { return "vrchat"; }
    mv_base::Result<void> run(mv_core::ConsumerContext context) override;

    const OscSender& sender() const { return m_sender; }
    const SocketAddress& target() const { return m_target; }
    float rate_hz() const { return m_rate_hz; }

private:
    // A new sender and rate from a live settings table; nothing changes on
    // failure.
    mv_base::Result<void> apply_settings(const mv_formats::TomlTable& table);

    OscSender m_sender;
    SocketAddress m_target;
    float m_rate_hz;
    VrchatTiming m_timing;
};

}  // namespace mv_consumers
