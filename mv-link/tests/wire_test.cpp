// UDP frames decoded from and encoded to bytes, the discovery answer, and
// where discovery sends its queries.
#include <arpa/inet.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mv_link/protocol.hpp"
#include "mv_link/wire.hpp"

namespace mv_link {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low byte first, the order the frames use, whatever the byte order of the machine. The
// expected bytes are thus built without help from the encoder under test. There is no bounds
// check; the buffer must already reach at + 1.
void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
// Low half first keeps the whole value little-endian: 0xDEADBEEF becomes EF BE AD DE. put64 splits
// its value in the same way.
void put32(Bytes& b, size_t at, uint32_t v) {
    put16(b, at, uint16_t(v));
    put16(b, at + 2, uint16_t(v >> 16));
}
void put64(Bytes& b, size_t at, uint64_t v) {
    put32(b, at, uint32_t(v));
    put32(b, at + 4, uint32_t(v >> 32));
}

// A well-formed datagram written byte by byte: common header with distinct
// values in every field, `header_len` bytes of header (sub-header area filled
// by the caller) and `payload` bytes 0xA0, 0xA1, …
Bytes datagram(uint8_t kind, uint16_t header_len, size_t payload) {
    // Starts from zeros, so the reserved bytes and the sub-header area read as zero unless a test
    // fills them. header_len must be at least 32, because the common header is written without
    // checking.
    Bytes b(header_len + payload, 0);
    // Read as a little-endian number the two letters give 0x4D56. The test that swaps them gets
    // 0x564D, which is the 22093 in its BadMagic text.
    b[0] = 'V';
    b[1] = 'M';
    b[2] = 1;
    b[3] = kind;
    b[4] = 0x05;
    b[5] = 0x01;
    put16(b, 6, header_len);
    put32(b, 8, 0xDEADBEEF);
    // Eight different bytes, so a wrong offset or byte order in the decoder cannot give the same
    // number by chance.
    put64(b, 12, 0x0102030405060708);
    put64(b, 20, 1'700'000'000'123'456);
    // Agrees with the bytes that follow; the mismatch cases overwrite this field afterwards.
    put16(b, 28, uint16_t(payload));
    for (size_t i = 0; i < payload; ++i) b[header_len + i] = uint8_t(0xA0 + i);
    return b;
}

// Names the sub-header type along with its fields, so an expected text also fixes which
// alternative the decoder chose. A type added to the variant will not compile here until it has a
// text.
std::string describe_sub(const SubHeader& sub) {
    struct Describe {
        std::string operator()(const sub::None&) const { return "None"; }
        std::string operator()(const sub::FrameFrag& s) const {
            return fmt::format("FrameFrag(id {} index {} count {} total {} codec {} aux {})", s.frame_id,
                               s.frag_index, s.frag_count, s.total_len, s.codec.name(), s.frag_aux);
        }
        std::string operator()(const sub::Params& s) const {
            return fmt::format("Params(schema {} count {} aux {})", s.schema, s.value_count, s.params_aux);
        }
        std::string operator()(const sub::Ping& s) const {
            return fmt::format("Ping({} {} {})", s.t1_us, s.t2_us, s.t3_us);
        }
        std::string operator()(const sub::Pong& s) const {
            return fmt::format("Pong({} {} {})", s.t1_us, s.t2_us, s.t3_us);
        }
        std::string operator()(const sub::Stats& s) const {
            return fmt::format("Stats({} {} {} {})", s.first_u32, s.second_u32, s.first_u16, s.second_u16);
        }
    };
    return std::visit(Describe{}, sub);
}

// The decoded kind, header length, sub-header and payload bytes, or the error.
std::string outcome(const Bytes& bytes) {
    // The result holds either an error or a header. The header's payload is a view into bytes,
    // which is why it is turned into text before this function returns.
    const auto r = decode_frame_header(bytes);
    if (const auto* e = std::get_if<FrameDecodeError>(&r)) return e->text();
    const auto& h = std::get<FrameHeader>(r);
    std::string payload;
    for (const uint8_t b : h.payload) payload += fmt::format("{:02x}", b);
    return fmt::format("{} len {} {} payload '{}'", h.kind.name(), h.header_len, describe_sub(h.sub), payload);
}

TEST(DecodeFrameHeader, ChecksInWireOrderAndReadsEveryKind) {
    // The datagram is built by a function, so a case can start from a well-formed one and then
    // damage single fields.
    struct Case {
        const char* name;
        std::function<Bytes()> bytes;
        std::string expected;
    };
    // Several cases are wrong in more than one place. The expected error shows which check comes
    // first: size, magic, version, header length, then payload length and the count of values.
    const std::vector<Case> cases = {
        {"empty", [] { return Bytes{}; }, "TooShort(0)"},
        {"31 bytes",
         [] {
             // The common header takes 32 bytes, so 31 is the longest input that is still too
             // short.
             auto b = datagram(8, 32, 0);
             b.pop_back();
             return b;
         },
         "TooShort(31)"},
        {"magic swapped",
         [] {
             auto b = datagram(8, 32, 0);
             std::swap(b[0], b[1]);
             return b;
         },
         "BadMagic(22093)"},
        {"version 2 wins over a broken rest",
         [] {
             auto b = datagram(2, 32, 0);
             // The header length and payload length are broken too, but fields after the version
             // may mean something else in another version, so the version must be the error
             // reported.
             b[2] = 2;
             put16(b, 6, 0xFFFF);
             put16(b, 28, 77);
             return b;
         },
         "BadVersion(2)"},
        {"32-byte query", [] { return datagram(8, 32, 0); }, "Query len 32 None payload ''"},
        {"kind 0 is unknown with minimum 32", [] { return datagram(0, 32, 2); }, "Unknown(0) len 32 None payload 'a0a1'"},
        {"kind 11 is unknown", [] { return datagram(11, 32, 0); }, "Unknown(11) len 32 None payload ''"},
        {"hello udp", [] { return datagram(5, 32, 0); }, "HelloUdp len 32 None payload ''"},
        {"announce carries its payload", [] { return datagram(9, 32, 3); }, "Announce len 32 None payload 'a0a1a2'"},
        {"frame fragment below its minimum header",
         [] { return datagram(1, 40, 8); }, "BadHeaderLength(40)"},
        {"header length past the datagram",
         [] {
             auto b = datagram(8, 32, 0);
             // The datagram has 32 bytes, so a header of 33 would end outside it. This has to be
             // refused before the payload is located.
             put16(b, 6, 33);
             return b;
         },
         "BadHeaderLength(33)"},
        {"frame fragment with a longer header: sub-header at 32, payload at 64",
         [] {
             // The sub-header of a fragment ends at byte 48, but the header says 64. The 16 bytes
             // between are skipped and the payload is found by the header length, so a longer
             // header can still be read.
             auto b = datagram(1, 64, 2);
             put32(b, 32, 77);
             put16(b, 36, 1);
             put16(b, 38, 2);
             put32(b, 40, 1354);
             b[44] = 1;
             b[45] = 2;
             for (size_t i = 48; i < 64; ++i) b[i] = 0xEE;  // skipped
             return b;
         },
         "FrameFrag len 64 FrameFrag(id 77 index 1 count 2 total 1354 codec Jpeg aux 2) payload 'a0a1'"},
        {"unknown codec and aux bytes kept; reserved bytes not read",
         [] {
             auto b = datagram(1, 48, 0);
             b[44] = 7;
             b[45] = 200;
             // Both reserved fields, at 30 and 46, are filled with ones and the result stays the
             // same. The codec byte 7 has no name of its own and is kept as Other(7), not refused.
             put16(b, 30, 0xFFFF);
             put16(b, 46, 0xFFFF);
             return b;
         },
         "FrameFrag len 48 FrameFrag(id 0 index 0 count 0 total 0 codec Other(7) aux 200) payload ''"},
        {"payload field one more than the bytes",
         [] {
             auto b = datagram(8, 32, 4);
             // The first number in the error is what the field claims, the second is the number of
             // bytes that follow the header.
             put16(b, 28, 5);
             return b;
         },
         "PayloadLengthMismatch(5, 4)"},
        {"payload field one less than the bytes",
         [] {
             auto b = datagram(8, 32, 4);
             // A field that is too small is refused as well: the length must match exactly, so
             // surplus bytes at the end are not ignored.
             put16(b, 28, 3);
             return b;
         },
         "PayloadLengthMismatch(3, 4)"},
        {"params count against payload",
         [] {
             auto b = datagram(2, 40, 13);
             put16(b, 32, 2);
             // A value takes 4 bytes, so three of them need 12. The payload has 13 and is refused.
             put16(b, 34, 3);
             return b;
         },
         "ParamsCountMismatch(3, 13)"},
        {"params with no values",
         [] {
             auto b = datagram(2, 40, 0);
             put16(b, 32, 1);
             put32(b, 36, 0xCAFEF00D);
             return b;
         },
         "Params len 40 Params(schema 1 count 0 aux 3405705229) payload ''"},
        {"a short params header fails on its length before its count",
         [] {
             // Thirteen bytes cannot be a whole number of values either, but with a 32-byte header
             // the count would lie outside the header. The minimum of 40 must be checked before
             // the count is read.
             auto b = datagram(2, 32, 13);
             return b;
         },
         "BadHeaderLength(32)"},
        {"ping",
         [] {
             auto b = datagram(3, 56, 0);
             put64(b, 32, 111);
             put64(b, 40, 222);
             // The largest 64-bit value shows that no bits are lost and that the number is read as
             // unsigned.
             put64(b, 48, UINT64_MAX);
             return b;
         },
         "Ping len 56 Ping(111 222 18446744073709551615) payload ''"},
        {"pong", [] { return datagram(4, 56, 1); }, "Pong len 56 Pong(0 0 0) payload 'a0'"},
        {"stats",
         [] {
             auto b = datagram(6, 48, 0);
             put32(b, 32, 1);
             put32(b, 36, 2);
             put16(b, 40, 3);
             put16(b, 42, 4);
             // These last four bytes belong to the 48-byte header but to none of the fields, and
             // the expected text shows no trace of them.
             put32(b, 44, 0xFFFFFFFF);
             return b;
         },
         "Stats len 48 Stats(1 2 3 4) payload ''"},
        {"fec parity and blob have no sub-header", [] { return datagram(7, 32, 1); }, "FecParity len 32 None payload 'a0'"},
        {"blob", [] { return datagram(10, 40, 0); }, "Blob len 40 None payload ''"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.bytes()), c.expected) << c.name;
}

TEST(DecodeFrameHeader, ReadsTheCommonFieldsAndPointsIntoTheDatagram) {
    const Bytes b = datagram(1, 48, 5);
    // The header points into b, so b has to outlive it. The pointer comparison below shows that
    // the payload is not copied and starts right after the 48-byte header.
    const auto h = std::get<FrameHeader>(decode_frame_header(b));
    EXPECT_EQ(h.flags, 0x05);
    EXPECT_EQ(h.channel, 0x01);
    EXPECT_EQ(h.session_id, 0xDEADBEEFu);
    EXPECT_EQ(h.sequence, 0x0102030405060708u);
    EXPECT_EQ(h.timestamp_us, 1'700'000'000'123'456u);
    EXPECT_EQ(h.payload.data(), b.data() + 48);
    EXPECT_EQ(h.payload.size(), 5u);
}

// Encoding: the result, or the error with `out` as it was.
std::string encode_outcome(const FrameHeaderFields& fields, const SubHeader& sub, size_t payload_size) {
    const Bytes payload(payload_size, 0x5A);
    // Three marker bytes stand for what the caller had in the buffer. A refused frame must leave
    // them as they are; otherwise the text gets "(out changed)" and the case fails.
    Bytes out = {1, 2, 3};
    const auto r = encode_link_frame(fields, sub, payload, out);
    if (const auto* e = std::get_if<FrameEncodeError>(&r)) {
        return out == Bytes{1, 2, 3} ? e->text() : e->text() + " (out changed)";
    }
    // The returned length must be the size of the whole buffer, so the encoder has to replace the
    // old content and not append to it.
    const size_t total = std::get<size_t>(r);
    if (total != out.size()) return "length differs from the buffer";
    // Reads the frame back with the decoder, so a case covers both directions. The payload text is
    // cut off, as it could run to more than a thousand bytes.
    return fmt::format("{} bytes: {}", total, outcome(out).substr(0, outcome(out).find(" payload")));
}

TEST(EncodeLinkFrame, FixesTheHeaderLengthByTheSubHeaderAndRefusesMismatchesAndOversize) {
    const auto with = [](PacketKind kind) { return FrameHeaderFields{.kind = kind}; };
    struct Case {
        FrameHeaderFields fields;
        SubHeader sub;
        size_t payload;
        std::string expected;
    };
    // A whole frame may have 1400 bytes. With the 48-byte fragment header that leaves 1352 for the
    // payload, with the plain 32-byte header 1368; one byte more gives TooLarge(1401) in both
    // cases. Kinds without a sub-header, unknown ones included, accept only sub::None.
    const std::vector<Case> cases = {
        {with(PacketKind::FrameFrag), sub::FrameFrag{.frag_count = 1, .total_len = 1352}, 1352,
         "1400 bytes: FrameFrag len 48 FrameFrag(id 0 index 0 count 1 total 1352 codec Raw aux 0)"},
        {with(PacketKind::FrameFrag), sub::FrameFrag{}, 1353, "TooLarge(1401)"},
        {with(PacketKind::HelloUdp), sub::None{}, 1368, "1400 bytes: HelloUdp len 32 None"},
        {with(PacketKind::Announce), sub::None{}, 1369, "TooLarge(1401)"},
        {with(PacketKind::Ping), sub::Ping{1, 0, 0}, 0, "56 bytes: Ping len 56 Ping(1 0 0)"},
        {with(PacketKind::Pong), sub::Pong{1, 2, 3}, 0, "56 bytes: Pong len 56 Pong(1 2 3)"},
        {with(PacketKind::Params), sub::Params{2, 2, 9}, 8, "48 bytes: Params len 40 Params(schema 2 count 2 aux 9)"},
        {with(PacketKind::Stats), sub::Stats{5, 6, 7, 8}, 0, "48 bytes: Stats len 48 Stats(5 6 7 8)"},
        {with(PacketKind::from_byte(11)), sub::None{}, 0, "32 bytes: Unknown(11) len 32 None"},
        {with(PacketKind::from_byte(0)), sub::None{}, 0, "32 bytes: Unknown(0) len 32 None"},
        {with(PacketKind::Stats), sub::None{}, 0, "SubHeaderMismatch(Stats)"},
        {with(PacketKind::Ping), sub::None{}, 0, "SubHeaderMismatch(Ping)"},
        {with(PacketKind::Pong), sub::None{}, 0, "SubHeaderMismatch(Pong)"},
        {with(PacketKind::Params), sub::None{}, 0, "SubHeaderMismatch(Params)"},
        {with(PacketKind::FrameFrag), sub::None{}, 0, "SubHeaderMismatch(FrameFrag)"},
        {with(PacketKind::Pong), sub::Ping{}, 0, "SubHeaderMismatch(Pong)"},
        {with(PacketKind::Query), sub::FrameFrag{}, 0, "SubHeaderMismatch(Query)"},
        {with(PacketKind::from_byte(200)), sub::Stats{}, 0, "SubHeaderMismatch(Unknown(200))"},
        // The mismatch is reported before the size.
        {with(PacketKind::Query), sub::Params{}, 2000, "SubHeaderMismatch(Query)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_outcome(c.fields, c.sub, c.payload), c.expected) << c.fields.kind.name();
    }
}

TEST(EncodeLinkFrame, WritesTheExactBytesAndZeroesTheReservedOnes) {
    const Bytes payload = {0xAA, 0xBB};
    Bytes out(2000, 0xFF);  // stale bytes must not leak into the frame
    // The reading tests go through the decoder, where an error made the same way on both sides
    // would cancel out. This test compares the encoder's bytes with a literal instead.
    const FrameHeaderFields fields{.sequence = 0x1122334455667788,
                                   .timestamp_us = 0x0102030405060708,
                                   .session_id = 0xA1B2C3D4,
                                   .flags = 4,
                                   .channel = 1,
                                   .kind = PacketKind::FrameFrag};
    // The codec byte 7 has no name, yet it must be written unchanged, as must the aux byte 200.
    const sub::FrameFrag frag{.frame_id = 0x01020304,
                              .frag_index = 1,
                              .frag_count = 2,
                              .total_len = 1354,
                              .codec = mv_core::FrameFormat::from_byte(7),
                              .frag_aux = 200};
    // A 48-byte header and two bytes of payload. The buffer had 2000 bytes, and since the hex text
    // below covers all of it, the comparison also proves that it was cut down to 50.
    ASSERT_EQ(std::get<size_t>(encode_link_frame(fields, frag, payload, out)), 50u);
    std::string hex;
    for (const uint8_t b : out) hex += fmt::format("{:02x}", b);
    // Numbers appear low byte first: the header length 48 is 3000, and the total of 1354, which is
    // 0x054a, is 4a050000. The groups follow the order on the wire, not the order of the struct
    // members.
    EXPECT_EQ(hex,
              "564d" "01" "01" "04" "01" "3000"  // magic, version, kind, flags, channel, header length
              "d4c3b2a1" "8877665544332211" "0807060504030201"  // session, sequence, timestamp
              "0200" "0000"  // payload length, reserved
              "04030201" "0100" "0200" "4a050000" "07" "c8" "0000"  // fragment sub-header
              "aabb");
}

std::string announce_outcome(std::string_view json) {
    // The text is passed with its length and not as a C string, so the parser gets exactly the
    // bytes of the case, the invalid 0xff included.
    const auto r = parse_announce(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
    // The full error text is compared, position included. In {"port":70000} the number ends at
    // column 13, and that is the column reported.
    if (!r) return "error: " + mv_base::format_error_chain(r.error());
    return fmt::format("'{}' '{}' '{}' paired {} busy {} port {}", r->name, r->version, r->sid, r->paired, r->busy,
                       r->port);
}

TEST(ParseAnnounce, ReadsOptionalMembersStrictlyTyped) {
    // A missing member takes its default, but one that is present must have the right type: null
    // is not the same as missing, and 6868.5 or "6868" is not a port. Unknown members are skipped,
    // and "Name" is one, since case counts. A repeated member is an error even if both values
    // agree.
    const std::vector<std::pair<std::string_view, std::string>> cases = {
        {"{}", "'' '' '' paired false busy false port 0"},
        {R"({"name":"Frame","version":"1.2","sid":"ab12","paired":true,"busy":true,"port":6868})",
         "'Frame' '1.2' 'ab12' paired true busy true port 6868"},
        {" {\"port\":65535}\n", "'' '' '' paired false busy false port 65535"},
        {R"({"Name":"x","extra":{"deep":[1,{"a":null}]},"sid":"s"})", "'' '' 's' paired false busy false port 0"},
        {R"({"name":"caf\u00e9"})", "'café' '' '' paired false busy false port 0"},
        {R"({"port":70000})", "error: invalid value: integer `70000`, expected u16 at line 1 column 13"},
        {R"({"port":-1})", "error: invalid value: integer `-1`, expected u16 at line 1 column 10"},
        {R"({"port":6868.5})", "error: invalid type: floating point `6868.5`, expected u16 at line 1 column 14"},
        {R"({"port":"6868"})", "error: invalid type: string \"6868\", expected u16 at line 1 column 14"},
        {R"({"name":null})", "error: invalid type: null, expected a string at line 1 column 12"},
        {R"({"busy":1})", "error: invalid type: integer `1`, expected a boolean at line 1 column 9"},
        {R"({"sid":"a","sid":"a"})", "error: duplicate field `sid` at line 1 column 16"},
        {R"({"port":1} {})", "error: trailing characters at line 1 column 12"},
        {R"(["Frame","1.2"])", "error: invalid type: sequence, expected struct Announce at line 1 column 0"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
        {"\"x\"", "error: invalid type: string \"x\", expected struct Announce at line 1 column 3"},
        {"{\"name\":\"\xff\"}", "error: invalid unicode code point at line 1 column 11"},
    };
    for (const auto& [json, expected] : cases) EXPECT_EQ(announce_outcome(json), expected) << json;
}

SocketAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) { return SocketAddress::v4({a, b, c, d}, port); }

TEST(ProbeTargets, DongleLinkFirstThenTheConfiguredAddressThenNewBroadcasts) {
    const Ipv6 loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The expected list is compared in order, as the order decides which address is tried first.
    struct Case {
        const char* name;
        std::optional<IpAddress> configured;
        std::vector<Ipv4> broadcasts;
        std::vector<SocketAddress> expected;
    };
    const SocketAddress dongle = SocketAddress::v4(kDongleLinkAddress, 6868);
    const std::vector<Case> cases = {
        {"nothing configured", std::nullopt, {}, {dongle}},
        {"the dongle address configured is listed once", IpAddress{kDongleLinkAddress}, {}, {dongle}},
        {"a configured address also among the broadcasts is listed once, second",
         IpAddress{Ipv4{10, 0, 0, 255}},
         {{192, 168, 1, 255}, {10, 0, 0, 255}},
         {dongle, v4(10, 0, 0, 255, 6868), v4(192, 168, 1, 255, 6868)}},
        {"IPv6 is always added",
         IpAddress{loopback6},
         {{255, 255, 255, 255}, {255, 255, 255, 255}},
         {dongle, SocketAddress::v6(loopback6, 6868), v4(255, 255, 255, 255, 6868)}},
        {"a broadcast equal to the dongle address is not repeated",
         std::nullopt,
         {kDongleLinkAddress, {127, 255, 255, 255}},
         {dongle, v4(127, 255, 255, 255, 6868)}},
    };
    for (const auto& c : cases) EXPECT_EQ(probe_targets(c.configured, c.broadcasts, 6868), c.expected) << c.name;
    // Index 1 is the first address after the dongle's. Port 9 in place of 6868 shows that the port
    // comes from the argument.
    EXPECT_EQ(probe_targets(std::nullopt, std::vector<Ipv4>{{10, 1, 1, 255}}, 9)[1].to_string(), "10.1.1.255:9");
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    EXPECT_EQ(probe_targets(IpAddress{loopback6}, {}, 9)[1].to_string(), "[::1]:9");
}

TEST(Protocol, TheDongleLinkAddressTextAndBytesAgree) {
    Ipv4 parsed{};
    // inet_pton returns 1 only if it could read the text, and the test stops here otherwise,
    // before comparing bytes that were not written. The copy into a std::string provides the
    // terminating zero the call needs.
    ASSERT_EQ(::inet_pton(AF_INET, std::string(kDongleLinkAddressText).c_str(), parsed.data()), 1);
    // The address is kept twice, as text and as bytes, and changing one without the other fails
    // here. inet_pton stores the first number of the text first, the same order as in Ipv4.
    EXPECT_EQ(parsed, kDongleLinkAddress);
    // The suffix .local marks names that are resolved by multicast DNS on the local network.
    EXPECT_TRUE(kHeadsetHostName.ends_with(".local"));
}

}  // namespace
}  // namespace mv_link
