/*
 * Converts link frames between bytes and structures, and handles the discovery of headsets. A
 * frame is a 32-byte common header, a sub-header for some kinds, and then the payload. Decoding
 * checks sizes step by step before it reads the fields that depend on them; encoding writes the
 * same offsets, so a layout change has to be made on both sides. Discovery reads a JSON
 * announcement and lists the addresses to probe.
 */
#include "mv_link/wire.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "mv_formats/json.hpp"
#include "mv_link/protocol.hpp"

namespace mv_link {

using mv_base::Result;
using mv_formats::JsonValue;

namespace {

// Ordered by kind byte, starting at 1, so "Params" at index 1 belongs to byte 2.
constexpr std::string_view kKindNames[] = {"FrameFrag", "Params",    "Ping",  "Pong",     "HelloUdp",
                                           "Stats",     "FecParity", "Query", "Announce", "Blob"};
// Ties the ten names to Blob's byte, so adding or dropping a name without moving Blob stops the
// build.
static_assert(std::size(kKindNames) == PacketKind::Blob);

// Little-endian fields at fixed offsets; callers have checked the length.
uint16_t load16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// The bytes 01 02 03 04 give the halves 0x0201 and 0x0403, and so 0x04030201. Each half is widened
// before the shift, since shifting a 32-bit value by 32 in load64 would be undefined.
uint32_t load32(const uint8_t* p) { return uint32_t{load16(p)} | uint32_t{load16(p + 2)} << 16; }
uint64_t load64(const uint8_t* p) { return uint64_t{load32(p)} | uint64_t{load32(p + 4)} << 32; }

// Low byte first, whatever the byte order of the machine: 0x1234 is written as 34 12. The wider
// stores build on this one.
void store16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void store32(uint8_t* p, uint32_t v) {
    store16(p, uint16_t(v));
    store16(p + 2, uint16_t(v >> 16));
}
void store64(uint8_t* p, uint64_t v) {
    store32(p, uint32_t(v));
    store32(p + 4, uint32_t(v >> 32));
}

// The kind a sub-header belongs to and the header length it fixes; none for
// `sub::None`, which goes with every kind that has no sub-header.
struct SubShape {
    std::optional<PacketKind> kind;
    // Counts from the start of the frame, so it includes the 32 common bytes.
    uint16_t header_len;
};

// Ping is 32 plus three 8-byte times, 56. FrameFrag and Stats use 14 and 12 bytes of their 16, and
// the rest is reserved. A new sub-header type without an overload here does not compile.
SubShape shape_of(const SubHeader& sub) {
    struct Visit {
        SubShape operator()(const sub::None&) const { return {std::nullopt, 32}; }
        SubShape operator()(const sub::FrameFrag&) const { return {PacketKind::FrameFrag, 48}; }
        SubShape operator()(const sub::Params&) const { return {PacketKind::Params, 40}; }
        SubShape operator()(const sub::Ping&) const { return {PacketKind::Ping, 56}; }
        SubShape operator()(const sub::Pong&) const { return {PacketKind::Pong, 56}; }
        SubShape operator()(const sub::Stats&) const { return {PacketKind::Stats, 48}; }
    };
    return std::visit(Visit{}, sub);
}

// Must name the same kinds as shape_of(). One left out here could be encoded with `sub::None`, and
// so without its sub-header.
bool has_sub_header(PacketKind kind) {
    return kind == PacketKind::FrameFrag || kind == PacketKind::Params || kind == PacketKind::Ping ||
           kind == PacketKind::Pong || kind == PacketKind::Stats;
}

}  // namespace

std::string PacketKind::name() const {
    // Tested before the table is indexed, because a byte of 0 would give index -1. It has to catch
    // each byte outside 1 to 10.
    if (is_unknown()) return fmt::format("Unknown({})", m_byte);
    return std::string(kKindNames[m_byte - 1]);
}

// What the numbers mean depends on the kind. For the two mismatches, `first` is the count stated
// in the frame and `second` the bytes found after the header.
std::string FrameDecodeError::text() const {
    switch (kind) {
    case Kind::TooShort: return fmt::format("TooShort({})", first);
    case Kind::BadMagic: return fmt::format("BadMagic({})", first);
    case Kind::BadVersion: return fmt::format("BadVersion({})", first);
    case Kind::BadHeaderLength: return fmt::format("BadHeaderLength({})", first);
    case Kind::PayloadLengthMismatch: return fmt::format("PayloadLengthMismatch({}, {})", first, second);
    case Kind::ParamsCountMismatch: return fmt::format("ParamsCountMismatch({}, {})", first, second);
    }
    return "?";
}

// Each kind of error prints its own member: the packet kind for a mismatch, the total length for a
// frame that is too large.
std::string FrameEncodeError::text() const {
    if (kind == Kind::SubHeaderMismatch) return fmt::format("SubHeaderMismatch({})", packet_kind.name());
    return fmt::format("TooLarge({})", length);
}

// The returned payload is a view into `datagram`, not a copy, so the buffer must outlive the
// header. The order of the checks matters, as each one makes the reads after it valid.
std::variant<FrameHeader, FrameDecodeError> decode_frame_header(std::span<const uint8_t> datagram) {
    using E = FrameDecodeError::Kind;
    const size_t size = datagram.size();
    // Makes the common header's fixed offsets readable. Nothing may be read from `d` before this.
    if (size < kFrameHeaderSize) return FrameDecodeError{E::TooShort, size};
    const uint8_t* d = datagram.data();
    if (d[0] != kFrameMagic[0] || d[1] != kFrameMagic[1]) return FrameDecodeError{E::BadMagic, load16(d)};
    if (d[2] != kFrameVersion) return FrameDecodeError{E::BadVersion, d[2]};
    const PacketKind kind = PacketKind::from_byte(d[3]);
    const uint16_t header_len = load16(d + 6);
    // The upper bound keeps the subtraction below from wrapping. The lower bound covers the
    // sub-header reads further down, so min_header_len() must reach at least as far as they do, 56
    // bytes for Ping. A longer header is accepted and its extra bytes are skipped.
    if (header_len > size || header_len < kind.min_header_len()) return FrameDecodeError{E::BadHeaderLength, header_len};
    const uint16_t payload_field = load16(d + 28);
    const size_t after_header = size - header_len;
    // The stated length has to match exactly: a 100-byte datagram with a 48-byte header must state
    // 52. Both missing and trailing bytes are refused.
    if (payload_field != after_header) return FrameDecodeError{E::PayloadLengthMismatch, payload_field, after_header};

    FrameHeader h;
    h.kind = kind;
    h.flags = d[4];
    h.channel = d[5];
    h.header_len = header_len;
    h.session_id = load32(d + 8);
    h.sequence = load64(d + 12);
    h.timestamp_us = load64(d + 20);
    // Bytes 30–31 and each sub-header's trailing reserved bytes are not read.
    switch (kind.byte()) {
    case PacketKind::FrameFrag:
        h.sub = sub::FrameFrag{.frame_id = load32(d + 32),
                               .frag_index = load16(d + 36),
                               .frag_count = load16(d + 38),
                               .total_len = load32(d + 40),
                               .codec = mv_core::FrameFormat::from_byte(d[44]),
                               .frag_aux = d[45]};
        break;
    case PacketKind::Params: {
        const sub::Params params{.schema = load16(d + 32), .value_count = load16(d + 34), .params_aux = load32(d + 36)};
        // Each value takes 4 bytes, so a count of 10 needs a payload of exactly 40.
        if (size_t{params.value_count} * 4 != after_header)
            return FrameDecodeError{E::ParamsCountMismatch, params.value_count, after_header};
        h.sub = params;
        break;
    }
    case PacketKind::Ping: h.sub = sub::Ping{load64(d + 32), load64(d + 40), load64(d + 48)}; break;
    case PacketKind::Pong: h.sub = sub::Pong{load64(d + 32), load64(d + 40), load64(d + 48)}; break;
    case PacketKind::Stats:
        h.sub = sub::Stats{load32(d + 32), load32(d + 36), load16(d + 40), load16(d + 42)};
        break;
    // Kinds without a sub-header end up here, and so does an unknown byte that passed the checks.
    // It is then up to the caller to look at the kind.
    default: h.sub = sub::None{}; break;
    }
    h.payload = datagram.subspan(header_len);
    return h;
}

// On success `out` holds exactly the frame, and its old contents are gone. On an error it is left
// untouched. `payload` must not point into `out`, which is cleared and resized before the payload
// is copied.
std::variant<size_t, FrameEncodeError> encode_link_frame(const FrameHeaderFields& fields, const SubHeader& sub,
                                                         std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
    using E = FrameEncodeError::Kind;
    const SubShape shape = shape_of(sub);
    // A sub-header has to belong to the stated kind. `sub::None` goes with Query, for example, but
    // not with Ping.
    const bool matches = shape.kind ? *shape.kind == fields.kind : !has_sub_header(fields.kind);
    if (!matches) return FrameEncodeError{E::SubHeaderMismatch, fields.kind, 0};
    const size_t total = size_t{shape.header_len} + payload.size();
    if (total > kMaxFrameBytes) return FrameEncodeError{E::TooLarge, fields.kind, total};

    // Clearing first makes resize() set each byte to zero. Without it, a reused buffer would keep
    // old bytes in the reserved places.
    out.clear();
    out.resize(total);  // zeros: the reserved bytes
    uint8_t* d = out.data();
    d[0] = kFrameMagic[0];
    d[1] = kFrameMagic[1];
    d[2] = kFrameVersion;
    d[3] = fields.kind.byte();
    d[4] = fields.flags;
    d[5] = fields.channel;
    store16(d + 6, shape.header_len);
    store32(d + 8, fields.session_id);
    store64(d + 12, fields.sequence);
    store64(d + 20, fields.timestamp_us);
    // The field has 16 bits, so kMaxFrameBytes must keep the payload at 65535 bytes or fewer for
    // the cast to lose nothing.
    store16(d + 28, uint16_t(payload.size()));
    struct Write {
        // Points at the start of the frame, not of the sub-header, so the offsets below are the
        // same numbers as in decode_frame_header().
        uint8_t* d;
        void operator()(const sub::None&) const {}
        void operator()(const sub::FrameFrag& s) const {
            store32(d + 32, s.frame_id);
            store16(d + 36, s.frag_index);
            store16(d + 38, s.frag_count);
            store32(d + 40, s.total_len);
            d[44] = s.codec.byte();
            d[45] = s.frag_aux;
        }
        void operator()(const sub::Params& s) const {
            store16(d + 32, s.schema);
            // Written as given. The caller has to pass a payload of four times this many bytes, or
            // the decoder will refuse the frame.
            store16(d + 34, s.value_count);
            store32(d + 36, s.params_aux);
        }
        void times(uint64_t t1, uint64_t t2, uint64_t t3) const {
            store64(d + 32, t1);
            store64(d + 40, t2);
            store64(d + 48, t3);
        }
        void operator()(const sub::Ping& s) const { times(s.t1_us, s.t2_us, s.t3_us); }
        void operator()(const sub::Pong& s) const { times(s.t1_us, s.t2_us, s.t3_us); }
        void operator()(const sub::Stats& s) const {
            store32(d + 32, s.first_u32);
            store32(d + 36, s.second_u32);
            store16(d + 40, s.first_u16);
            store16(d + 42, s.second_u16);
        }
    };
    std::visit(Write{d}, sub);
    // An empty span may hold a null pointer, which memcpy does not allow even for zero bytes.
    if (!payload.empty()) std::memcpy(d + shape.header_len, payload.data(), payload.size());
    return total;
}

// --- Discovery ----------------------------------------------------------------

Result<Announce> parse_announce(std::span<const uint8_t> payload) {
    static constexpr std::string_view kFields[] = {"name", "version", "sid", "paired", "busy", "port"};
    // The other members keep their defaults, unlike the shapes in records.cpp, which set them.
    const mv_formats::JsonRecordShape shape{.name = "struct Announce", .fields = kFields};
    Announce out;
    const auto read = [&](const JsonValue& root) -> Result<void> {
        // The announce is an object; the array form other records allow is
        // not part of it.
        if (!root.as_object()) return mv_formats::json_invalid_type(root, "struct Announce");
        // Starts from a fresh record, so nothing from an earlier run of this callback could
        // remain.
        out = Announce{};
        return mv_formats::visit_json_record(root, shape, [&](size_t field, const JsonValue& v) -> Result<void> {
            // Positions in kFields, grouped by type: 0 to 2 are text, 3 and 4 are booleans, and
            // `default` is the port. Reordering the names means changing the inner choices too.
            switch (field) {
            case 0:
            case 1:
            case 2: {
                const auto* text = v.as_string();
                if (!text) return mv_formats::json_invalid_type(v, "a string");
                (field == 0 ? out.name : field == 1 ? out.version : out.sid) = *text;
                return mv_base::ok();
            }
            case 3:
            case 4: {
                const auto* b = v.as_bool();
                if (!b) return mv_formats::json_invalid_type(v, "a boolean");
                (field == 3 ? out.paired : out.busy) = *b;
                return mv_base::ok();
            }
            default: {
                // A port of 70000 is an invalid value, as is an integer held as signed. A port
                // given as text is an invalid type.
                if (const auto* u = v.as_unsigned()) {
                    if (*u > UINT16_MAX) return mv_formats::json_invalid_value(v, "u16");
                    out.port = uint16_t(*u);
                    return mv_base::ok();
                }
                if (v.as_signed()) return mv_formats::json_invalid_value(v, "u16");
                return mv_formats::json_invalid_type(v, "u16");
            }
            }
        });
    };
    // The payload is viewed as text without a copy. If reading fails, the error is returned and
    // `out` is dropped.
    MV_TRY(mv_formats::read_json_document(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), read));
    return out;
}

SocketAddress socket_address(const IpAddress& ip, uint16_t port) {
    if (const auto* v4 = std::get_if<Ipv4>(&ip)) return SocketAddress::v4(*v4, port);
    return SocketAddress::v6(std::get<Ipv6>(ip), port);
}

// The dongle's fixed address comes first, then the configured one, then the broadcasts. Duplicates
// are dropped, so no address is listed twice.
std::vector<SocketAddress> probe_targets(const std::optional<IpAddress>& configured,
                                         std::span<const Ipv4> broadcasts, uint16_t port) {
    std::vector<SocketAddress> out;
    // Room for the most there can be: the two leading addresses plus each broadcast.
    out.reserve(2 + broadcasts.size());
    out.push_back(SocketAddress::v4(kDongleLinkAddress, port));
    if (configured) {
        // The test for IPv6 has to come first, since std::get<Ipv4> would throw on an IPv6
        // address.
        if (std::holds_alternative<Ipv6>(*configured) || std::get<Ipv4>(*configured) != kDongleLinkAddress)
            out.push_back(socket_address(*configured, port));
    }
    for (const Ipv4& broadcast : broadcasts) {
        const SocketAddress target = SocketAddress::v4(broadcast, port);
        // Compares with everything listed so far, so a broadcast equal to the configured address
        // or to an earlier broadcast is skipped.
        if (std::find(out.begin(), out.end(), target) == out.end()) out.push_back(target);
    }
    return out;
}

}  // namespace mv_link
