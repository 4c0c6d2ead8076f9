#pragma once

// MV Link UDP frames: the 32-byte common header, the sub-header of each kind
// and the payload. Decoding reads a datagram in place (the result points into
// it and allocates nothing); encoding writes into a buffer the caller keeps
// from one send to the next. Also the discovery answer (`Announce`) and the
// addresses discovery sends its queries to.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_core/image.hpp"
#include "mv_platform/socket_endpoint.hpp"

namespace mv_link {

// The kind byte of a frame. The named kinds are bytes 1–10; any other byte is
// an unknown kind, kept as it came.
class PacketKind {
public:
    enum Known : uint8_t {
        FrameFrag = 1,
        Params = 2,
        Ping = 3,
        Pong = 4,
        HelloUdp = 5,
        Stats = 6,
        FecParity = 7,
        Query = 8,
        Announce = 9,
        Blob = 10,
    };

    constexpr PacketKind(Known known) : m_byte(known) {}
    static constexpr PacketKind from_byte(uint8_t byte) { return PacketKind(byte, 0); }

    constexpr uint8_t byte() const { return m_byte; }
    constexpr bool is_unknown() const { return m_byte < FrameFrag || m_byte > Blob; }
    // The shortest `header_len` a frame of this kind may give.
    constexpr uint16_t min_header_len() const {
        switch (m_byte) {
        case FrameFrag: return 48;
        case Params: return 40;
        case Ping:
        case Pong: return 56;
        case Stats: return 48;
        default: return 32;
        }
    }
    // "FrameFrag" … "Blob", or "Unknown(11)" with the byte in decimal.
    std::string name() const;

    bool operator==(const PacketKind&) const = default;

private:
    constexpr PacketKind(uint8_t byte, int) : m_byte(byte) {}
    uint8_t m_byte;
};

// The sub-headers, each read at its fixed offset after the common header.
namespace sub {
struct None {
    bool operator==(const None&) const = default;
};
// One fragment of a camera frame.
struct FrameFrag {
    uint32_t frame_id = 0;
    uint16_t frag_index = 0;
    uint16_t frag_count = 0;
    uint32_t total_len = 0;
    mv_core::FrameFormat codec{};
    // 0, 1 or 2; any other byte is kept as it came.
    uint8_t frag_aux = 0;
    bool operator==(const FrameFrag&) const = default;
};
// A block of `value_count` little-endian 32-bit floats: schema 1 face
// values, schema 2 eye values.
struct Params {
    uint16_t schema = 0;
    uint16_t value_count = 0;
    uint32_t params_aux = 0;
    bool operator==(const Params&) const = default;
};
struct Ping {
    uint64_t t1_us = 0;
    uint64_t t2_us = 0;
    uint64_t t3_us = 0;
    bool operator==(const Ping&) const = default;
};
struct Pong {
    uint64_t t1_us = 0;
    uint64_t t2_us = 0;
    uint64_t t3_us = 0;
    bool operator==(const Pong&) const = default;
};
// Carried unchanged; the PC gives the values no meaning.
struct Stats {
    uint32_t first_u32 = 0;
    uint32_t second_u32 = 0;
    uint16_t first_u16 = 0;
    uint16_t second_u16 = 0;
    bool operator==(const Stats&) const = default;
};
}  // namespace sub

using SubHeader = std::variant<sub::None, sub::FrameFrag, sub::Params, sub::Ping, sub::Pong, sub::Stats>;

// A decoded frame: a view into the datagram it came from, valid while those
// bytes are.
struct FrameHeader {
    PacketKind kind = PacketKind::Query;
    uint8_t flags = 0;
    uint8_t channel = 0;
    uint16_t header_len = 0;
    uint32_t session_id = 0;
    uint64_t sequence = 0;
    uint64_t timestamp_us = 0;
    SubHeader sub;
    // The datagram from `header_len` to its end.
    std::span<const uint8_t> payload;
};

// What encoding takes besides the sub-header and payload.
struct FrameHeaderFields {
    uint64_t sequence = 0;
    uint64_t timestamp_us = 0;
    uint32_t session_id = 0;
    uint8_t flags = 0;
    uint8_t channel = 0;
    PacketKind kind = PacketKind::Query;
};

// Why a datagram is refused, with the values that decided it.
struct FrameDecodeError {
    enum class Kind : uint8_t {
        TooShort,               // first: the datagram length
        BadMagic,               // first: bytes 0–1 as a little-endian u16
        BadVersion,             // first: the version byte
        BadHeaderLength,        // first: the header_len field
        PayloadLengthMismatch,  // first: the payload-length field; second: the bytes after the header
        ParamsCountMismatch,    // first: value_count; second: the payload length
    };
    Kind kind = Kind::TooShort;
    uint64_t first = 0;
    uint64_t second = 0;

    // "TooShort(31)", "PayloadLengthMismatch(10, 9)".
    std::string text() const;
    bool operator==(const FrameDecodeError&) const = default;
};

// Why a frame is not built.
struct FrameEncodeError {
    enum class Kind : uint8_t {
        SubHeaderMismatch,  // the sub-header does not belong to `kind`
        TooLarge,           // `length`, the frame asked for, is over the limit
    };
    Kind kind = Kind::TooLarge;
    PacketKind packet_kind = PacketKind::Query;
    size_t length = 0;

    // "SubHeaderMismatch(Ping)", "TooLarge(1401)".
    std::string text() const;
    bool operator==(const FrameEncodeError&) const = default;
};

// Reads one received datagram; checks in wire order, the first failing one
// decides the error.
std::variant<FrameHeader, FrameDecodeError> decode_frame_header(std::span<const uint8_t> datagram);

// Writes the whole frame into `out` (emptied first; its capacity is reused)
// and returns its length, or refuses the frame leaving `out` untouched. The
// header length written is the sub-header's: FrameFrag 48, Params 40, Ping
// and Pong 56, Stats 48, none 32.
std::variant<size_t, FrameEncodeError> encode_link_frame(const FrameHeaderFields& fields, const SubHeader& sub,
                                                         std::span<const uint8_t> payload, std::vector<uint8_t>& out);

// --- Discovery ----------------------------------------------------------------

// The JSON payload of an `Announce` frame. Every member is optional.
struct Announce {
    std::string name;
    std::string version;
    // The headset's stable id, as the pairing store keeps it.
    std::string sid;
    bool paired = false;
    bool busy = false;
    // The TCP control port; 0 stands for the default port.
    uint16_t port = 0;
    bool operator==(const Announce&) const = default;
};

// A JSON object with the members above (others skipped, none repeated, each
// of its own type), and nothing after it but whitespace. Errors are the JSON
// reader's, with their position.
mv_base::Result<Announce> parse_announce(std::span<const uint8_t> payload);

using Ipv4 = std::array<uint8_t, 4>;
using Ipv6 = std::array<uint8_t, 16>;
using IpAddress = std::variant<Ipv4, Ipv6>;

// An address with a port; "192.168.7.1:6868", "[::1]:6868".
using SocketAddress = mv_platform::SocketEndpoint;

// `ip` with `port`.
SocketAddress socket_address(const IpAddress& ip, uint16_t port);

// Where discovery sends its queries: the dongle-link address first, then the
// configured address (an IPv4 one only when it differs from the first), then
// each broadcast address in order unless already listed with `port`.
std::vector<SocketAddress> probe_targets(const std::optional<IpAddress>& configured,
                                         std::span<const Ipv4> broadcasts, uint16_t port);

}  // namespace mv_link
