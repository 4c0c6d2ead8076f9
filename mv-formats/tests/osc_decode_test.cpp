/*
 * Checks the OSC decoder against datagrams built byte by byte: messages, their arguments, nested
 * arrays, bundles and the bytes left over. The Datagram builder assembles the input, and small
 * helpers decode it and return the error, the message or the bundle's contents, recording a
 * failure if the outcome is of the wrong sort. The tests fix a difference that runs through the
 * decoder: a faulty message on its own is an error, while a faulty element inside a bundle ends
 * the list and stays in the rest. The last tests sweep odd bytes over word boundaries, where fast
 * and full checks must agree.
 */
#include "mv_formats/osc_decode.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_formats {

namespace {

using Kind = OscDecodeError::Kind;
using Bytes = std::vector<uint8_t>;

// Builds datagrams field by field; strings are padded from the first byte.
struct Datagram {
    Bytes b;

    // Appends bytes as they are, without padding, which lets a test cut a field short. Like the
    // other builders it returns the object, so calls can be chained.
    Datagram& raw(std::initializer_list<uint8_t> bytes) {
        b.insert(b.end(), bytes);
        return *this;
    }
    // A NUL is added even when the text already fills a multiple of four, so "abc" takes 4 bytes
    // and "abcd" takes 8. An empty string becomes four zero bytes.
    Datagram& str(std::string_view s) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        while (b.size() % 4) b.push_back(0);
        return *this;
    }
    // OSC numbers are big-endian, so the highest byte goes first: 0x3F800000 is written as 3F 80
    // 00 00.
    Datagram& u32(uint32_t v) {
        return raw({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v)});
    }
    // The header is 16 bytes: "#bundle" with its NUL takes 8 and the time tag another 8. Offsets
    // in the bundle tests build on this.
    Datagram& bundle_header(uint32_t seconds = 0, uint32_t fraction = 1) {
        return str("#bundle").u32(seconds).u32(fraction);
    }
    // Writes the size and then the packet unchanged. Nothing pads the end, so an inner packet of
    // uneven size shifts whatever follows it.
    Datagram& element(const Bytes& inner) {
        u32(static_cast<uint32_t>(inner.size()));
        b.insert(b.end(), inner.begin(), inner.end());
        return *this;
    }
};

OscDecodeError error_of(const Bytes& bytes) {
    auto r = decode_osc_packet(bytes);
    EXPECT_FALSE(r.ok());
    // A packet that wrongly decodes has already failed the expectation above; the made-up error
    // lets the calling test carry on to its remaining cases.
    if (r.ok()) return OscDecodeError{Kind::InvalidPacket, "decoded", {}, 0};
    return r.error();
}

// Decodes a packet that must be a single message and leave the given number of bytes over. On
// failure it records the error text and returns an empty message, so the caller's own checks still
// run.
OscMessage message_of(const Bytes& bytes, size_t rest = 0) {
    auto r = decode_osc_packet(bytes);
    if (!r.ok()) {
        ADD_FAILURE() << to_string(r.error());
        return {};
    }
    EXPECT_EQ(r.value().rest.size(), rest);
    EXPECT_TRUE(r.value().packet.is_message());
    return r.value().packet.message();
}

// Wraps arguments as one array argument, which keeps the nested expectations below readable.
OscArg arr(std::vector<OscArg> items) { return OscArg{OscArray{std::move(items)}}; }

TEST(OscDecode, FailuresCarryTheirKindAndText) {
    struct Case {
        const char* name;
        Bytes bytes;
        Kind kind;
        std::string text;
    };
    // The bytes left decide between the two truncation kinds. "/a" with its padding but nothing
    // after it lacks the terminator of the type tags, so it is MissingTerminator; '/', 'a', 0 has
    // its terminator but not the fourth byte, so it is OutOfData. The blob length 0xFFFFFFFF
    // checks that a size near the top of the range is refused and does not wrap around when the
    // end is worked out.
    const Case cases[] = {
        {"empty datagram", {}, Kind::InvalidPacket, "Empty packet."},
        {"no NUL anywhere", {'/', 'a', 'b'}, Kind::MissingTerminator, ""},
        {"address without type tags", Datagram{}.str("/a").b, Kind::MissingTerminator, ""},
        {"address padding cut short", {'/', 'a', 0}, Kind::OutOfData, ""},
        {"empty first string", Datagram{}.str("").b, Kind::InvalidPacket, "Invalid message address or bundle tag"},
        {"bundle tag with a tail", Datagram{}.str("#bundlex").u32(0).u32(1).b, Kind::InvalidPacket,
         "Invalid message address or bundle tag"},
        {"other first character", Datagram{}.str("a/b").str(",").b, Kind::InvalidPacket,
         "Invalid message address or bundle tag"},
        {"'#' alone", Datagram{}.str("#").b, Kind::InvalidPacket, "Invalid message address or bundle tag"},
        {"short time tag", Datagram{}.str("#bundle").raw({0, 0, 0, 0, 0, 0, 1}).b, Kind::OutOfData, ""},
        {"] outside an array", Datagram{}.str("/a").str(",]").b, Kind::InvalidMessage, "Encountered ] outside array"},
        {"unknown tag S", Datagram{}.str("/a").str(",iS").u32(1).str("x").b, Kind::InvalidArgument,
         "Type tag \"S\" is not implemented!"},
        {"unknown tag after good ones", Datagram{}.str("/a").str(",ffz").u32(0).u32(0).b, Kind::InvalidArgument,
         "Type tag \"z\" is not implemented!"},
        {"char in the surrogates", Datagram{}.str("/a").str(",c").u32(0xD800).b, Kind::InvalidArgument,
         "Argument is not a char!"},
        {"char above Unicode", Datagram{}.str("/a").str(",c").u32(0x110000).b, Kind::InvalidArgument,
         "Argument is not a char!"},
        {"short int", Datagram{}.str("/a").str(",i").raw({0, 0, 1}).b, Kind::OutOfData, ""},
        {"short double", Datagram{}.str("/a").str(",d").u32(0).b, Kind::OutOfData, ""},
        {"short time tag argument", Datagram{}.str("/a").str(",t").u32(0).b, Kind::OutOfData, ""},
        {"blob length cut", Datagram{}.str("/a").str(",b").raw({0, 0}).b, Kind::OutOfData, ""},
        {"blob body cut", Datagram{}.str("/a").str(",b").u32(5).raw({1, 2, 3, 4}).b, Kind::OutOfData, ""},
        {"blob padding cut", Datagram{}.str("/a").str(",b").u32(5).raw({1, 2, 3, 4, 5}).b, Kind::OutOfData, ""},
        {"blob length beyond the datagram", Datagram{}.str("/a").str(",b").u32(0xFFFFFFFF).b, Kind::OutOfData, ""},
        {"string argument without NUL", Datagram{}.str("/a").str(",s").raw({'x', 'y'}).b, Kind::MissingTerminator,
         ""},
        {"string argument at the end", Datagram{}.str("/a").str(",s").b, Kind::MissingTerminator, ""},
        {"unclosed array", Datagram{}.str("/a").str(",i[i").u32(1).u32(2).b, Kind::InvalidMessage,
         "Array without closing ]"},
        {"arrays nested too deeply",
         Datagram{}.str("/a").str("," + std::string(kOscMaxArrayDepth + 1, '[') +
                                  std::string(kOscMaxArrayDepth + 1, ']')).b,
         Kind::InvalidMessage, "Arrays nested too deeply"},
    };
    for (const auto& c : cases) {
        // Names the failing case in the output, since the loop's checks share the same source
        // lines.
        SCOPED_TRACE(c.name);
        auto e = error_of(c.bytes);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.text, c.text);
    }
}

TEST(OscDecode, InvalidUtf8IsReportedForEveryKindOfString) {
    // The bad byte comes last in an address, in the type tags and in a string argument, so each of
    // the three places where text is read is covered.
    const Bytes cases[] = {
        Datagram{}.str("/a\xFF").str(",").b,
        Datagram{}.str("/a").str(",\xFF").b,
        Datagram{}.str("/a").str(",s").str("ok\xFF").b,
    };
    for (const auto& bytes : cases) {
        auto e = error_of(bytes);
        EXPECT_EQ(e.kind, Kind::InvalidUtf8);
        ASSERT_FALSE(e.bytes.empty());
        EXPECT_EQ(e.bytes.back(), 0xFF);
        // The error carries the string without its padding, and valid_up_to is the length of the
        // sound part: for "/a" plus 0xFF that is 2 of 3 bytes.
        EXPECT_EQ(e.valid_up_to, e.bytes.size() - 1);
    }
    EXPECT_THAT(to_string(error_of(cases[0])), ::testing::HasSubstr("UTF-8"));
}

TEST(OscDecode, EveryArgumentTypeDecodes) {
    auto bytes = Datagram{}
                     .str("/all")
                     .str(",ifsbthdcrmTFNI")
                     .u32(static_cast<uint32_t>(-7))
                     .u32(0x3FC00000)
                     .str("héllo")
                     .u32(3)
                     .raw({9, 8, 7, 0})
                     .u32(1)
                     .u32(2)
                     .u32(0xFFFFFFFF)
                     .u32(0xFFFFFFFE)
                     .u32(0x40090000)
                     .u32(0)
                     .u32(0x10FFFF)
                     .raw({1, 2, 3, 4})
                     .raw({5, 6, 7, 8})
                     .b;
    auto m = message_of(bytes);
    EXPECT_EQ(m.address, "/all");
    const std::vector<OscArg> expected = {
        {int32_t{-7}}, {1.5f},          {std::string("héllo")}, {OscBlob{9, 8, 7}}, {OscTimeTag{1, 2}},
        {int64_t{-2}}, {3.125},         {OscChar{0x10FFFF}},    {OscColor{1, 2, 3, 4}},
        {OscMidi{5, 6, 7, 8}},          {true},                 {false}, {OscNil{}}, {OscInfinitum{}},
    };
    EXPECT_EQ(m.args, expected);
    using K = OscArgKind;
    const K kinds[] = {K::Int32, K::Float32, K::String, K::Blob, K::TimeTag, K::Int64, K::Float64,
                       K::Char,  K::Color,   K::Midi,   K::Bool, K::Bool,    K::Nil,   K::Infinitum};
    // The sizes must agree before the loop indexes both lists. T and F share the kind Bool, which
    // is why it stands there twice.
    ASSERT_EQ(m.args.size(), std::size(kinds));
    for (size_t i = 0; i < m.args.size(); ++i) EXPECT_EQ(kind_of(m.args[i]), kinds[i]) << i;
}

TEST(OscDecode, TypeTagStringsOfNoArguments) {
    EXPECT_TRUE(message_of(Datagram{}.str("/a").str(",").b).args.empty());
    // The empty string still occupies four zero bytes, so the tags are present but blank; leaving
    // them out altogether is an error in the failure table.
    EXPECT_TRUE(message_of(Datagram{}.str("/a").str("").b).args.empty());
    // The first character is skipped whatever it is.
    auto m = message_of(Datagram{}.str("/a").str("xi").u32(5).b);
    EXPECT_EQ(m.args, std::vector<OscArg>{{int32_t{5}}});
}

TEST(OscDecode, ArraysNest) {
    // Brackets take no data of their own. The 1 and the 1.0 are read one after the other and
    // merely grouped under a single argument.
    auto m = message_of(Datagram{}.str("/a").str(",[if]").u32(1).u32(0x3F800000).b);
    EXPECT_EQ(m.args, (std::vector<OscArg>{arr({{int32_t{1}}, {1.0f}})}));
    m = message_of(Datagram{}.str("/a").str(",[[i]f]").u32(1).u32(0x3F800000).b);
    EXPECT_EQ(m.args, (std::vector<OscArg>{arr({arr({{int32_t{1}}}), {1.0f}})}));
    // An empty array still counts as an argument and keeps its place between the two booleans.
    m = message_of(Datagram{}.str("/a").str(",T[]F").b);
    EXPECT_EQ(m.args, (std::vector<OscArg>{{true}, arr({}), {false}}));
    // This is the deepest nesting that decodes; the failure table holds the same string with one
    // level more. The brackets form one argument, the outermost array.
    const std::string deepest = "," + std::string(kOscMaxArrayDepth, '[') + std::string(kOscMaxArrayDepth, ']');
    EXPECT_EQ(message_of(Datagram{}.str("/a").str(deepest).b).args.size(), 1u);
}

TEST(OscDecode, StringsAndBlobsTakeTheirPadding) {
    // 3 characters fill 4 bytes; 4 need 8.
    auto m = message_of(Datagram{}.str("/a").str(",ss").str("abc").str("abcd").b);
    EXPECT_EQ(m.args, (std::vector<OscArg>{{std::string("abc")}, {std::string("abcd")}}));
    // A blob of 5 takes 4 + 5 + 3, whatever the padding bytes hold.
    auto bytes = Datagram{}.str("/a").str(",bi").u32(5).raw({1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE}).u32(9).b;
    m = message_of(bytes);
    // The 9 comes out right only if the decoder steps over all three padding bytes to reach the
    // next argument.
    EXPECT_EQ(m.args, (std::vector<OscArg>{{OscBlob{1, 2, 3, 4, 5}}, {int32_t{9}}}));
}

TEST(OscDecode, BytesAfterTheLastArgumentAreTheRest) {
    // Address, tags and integer take 4 bytes each, so the message ends at 12 and the three bytes
    // behind it are handed back without an error.
    auto bytes = Datagram{}.str("/a").str(",i").u32(1).raw({0xAA, 0xBB, 0xCC}).b;
    auto r = decode_osc_packet(bytes);
    ASSERT_TRUE(r.ok());
    EXPECT_THAT(r.value().rest, ::testing::ElementsAre(0xAA, 0xBB, 0xCC));
}

TEST(OscDecode, ABundleWithExactlyItsTimeTagIsEmpty) {
    auto r = decode_osc_packet(Datagram{}.bundle_header(7, 9).b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().packet.bundle().time_tag, (OscTimeTag{7, 9}));
    EXPECT_TRUE(r.value().packet.bundle().content.empty());
    EXPECT_TRUE(r.value().rest.empty());
}

// Holds two sound messages of 16 bytes each, and a helper that reduces a decoded bundle to its
// addresses and the number of bytes used.
class OscBundleDecode : public ::testing::Test {
protected:
    Bytes first = Datagram{}.str("/one").str(",i").u32(1).b;
    Bytes second = Datagram{}.str("/two").str(",f").u32(0x40000000).b;

    // Decodes and returns the addresses of the top-level content and the rest's offset.
    std::pair<std::vector<std::string>, size_t> decode(const Bytes& bytes) {
        auto r = decode_osc_packet(bytes);
        EXPECT_TRUE(r.ok());
        if (!r.ok()) return {};
        std::vector<std::string> addresses;
        for (const auto& p : r.value().packet.bundle().content)
            addresses.push_back(p.is_message() ? p.message().address : "#bundle");
        // The rest is the tail of the input, so the total less its size is the offset where
        // decoding stopped.
        return {addresses, bytes.size() - r.value().rest.size()};
    }
};

TEST_F(OscBundleDecode, ElementsAreReadInOrderUntilTheEnd) {
    auto bytes = Datagram{}.bundle_header().element(first).element(second).b;
    auto [addresses, used] = decode(bytes);
    EXPECT_THAT(addresses, ::testing::ElementsAre("/one", "/two"));
    EXPECT_EQ(used, bytes.size());
}

TEST_F(OscBundleDecode, TheFirstUnreadableElementEndsTheListAndStartsTheRest) {
    // Header, size field and first message give 16 + 4 + 16 = 36, which is where the second
    // element's size field begins. The rest must start there and not behind the field, so the
    // whole unread element is left in it.
    const size_t second_at = 16 + 4 + first.size();
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"size beyond the data", Datagram{}.bundle_header().element(first).u32(100).raw({1, 2, 3, 4}).b},
        {"size field cut", Datagram{}.bundle_header().element(first).raw({0, 0}).b},
        {"size zero", Datagram{}.bundle_header().element(first).u32(0).element(second).b},
        {"unsupported tag", Datagram{}.bundle_header().element(first)
                                .element(Datagram{}.str("/x").str(",S").b).element(second).b},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bundle itself still decodes. In the last two cases a sound element follows the
        // faulty one, and it must not be picked up.
        auto [addresses, used] = decode(c.bytes);
        EXPECT_THAT(addresses, ::testing::ElementsAre("/one"));
        EXPECT_EQ(used, second_at);
    }
}

TEST_F(OscBundleDecode, SurplusBytesInsideAnElementAreSkipped) {
    // The element declares 20 bytes while its message uses 16. The next element is found from the
    // declared size, so the four surplus bytes are neither read as an element nor left in the
    // rest.
    Bytes padded = first;
    padded.insert(padded.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    auto bytes = Datagram{}.bundle_header().element(padded).element(second).b;
    auto [addresses, used] = decode(bytes);
    EXPECT_THAT(addresses, ::testing::ElementsAre("/one", "/two"));
    EXPECT_EQ(used, bytes.size());
}

TEST_F(OscBundleDecode, PaddingCountsFromTheDatagramsFirstByte) {
    // A first element of 17 bytes puts the second at an odd offset. Its size
    // field ends at 16 + 4 + 17 + 4 = 41; "/ab" + NUL ends at 45, which pads to
    // 48 from the datagram's start (not to 44 as the element's own would).
    Bytes odd = first;
    odd.push_back(0x55);
    Datagram d;
    d.bundle_header().element(odd);
    // Starting at offset 41, three zeros after the NUL bring the tags to 48. They take ',', 'i', a
    // NUL and one padding byte, which puts the integer at 52 and the end at 56. The bytes are
    // written by hand because the builder would pad from the element's own start.
    Bytes inner = {'/', 'a', 'b', 0, 0, 0, 0, ',', 'i', 0, 0, 0, 0, 0, 7};
    d.element(inner);
    auto r = decode_osc_packet(d.b);
    ASSERT_TRUE(r.ok());
    const auto& content = r.value().packet.bundle().content;
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[1].message().address, "/ab");
    EXPECT_EQ(content[1].message().args, std::vector<OscArg>{{int32_t{7}}});
}

TEST_F(OscBundleDecode, NestedBundlesDecodeUpToTheDepthBound) {
    // Wraps the message in the given number of bundles, each with a single element; nest(0) would
    // be the bare message.
    auto nest = [&](size_t levels) {
        Bytes packet = first;
        for (size_t i = 0; i < levels; ++i) packet = Datagram{}.bundle_header().element(packet).b;
        return packet;
    };
    auto depth_of_message = [](const Bytes& bytes) {
        auto r = decode_osc_packet(bytes);
        EXPECT_TRUE(r.ok());
        const OscPacket* p = &r.value().packet;
        size_t depth = 0;
        while (p->is_bundle()) {
            // An empty bundle on the way down means the message was not reached, so the answer is
            // 0 and not the number of levels passed. A partial decode is thereby told apart from a
            // shallow one.
            if (p->bundle().content.empty()) return size_t{0};
            p = &p->bundle().content[0];
            ++depth;
        }
        return depth;
    };
    EXPECT_EQ(depth_of_message(nest(2)), 2u);
    // The bound itself is still accepted, so the limit counts the bundles around the message, the
    // outermost included.
    EXPECT_EQ(depth_of_message(nest(kOscMaxBundleDepth)), kOscMaxBundleDepth);
    // One level more: the innermost bundle holding the message cannot be read.
    EXPECT_EQ(depth_of_message(nest(kOscMaxBundleDepth + 1)), 0u);
    // Far deeper input is refused just as calmly.
    EXPECT_TRUE(decode_osc_packet(nest(2000)).ok());
}

// Bundle elements with ASCII addresses are read on a quick road that checks
// the address with overlapping 16-byte loads from 16 to 64 bytes and 8-byte
// words otherwise. Addresses of each length at the edges of those loads,
// with an odd byte first, in the middle or last, decode exactly as the full
// check decides: UTF-8 is kept, an invalid byte ends the bundle. Each element
// is tried alone at the end of the datagram and followed by a long one; its
// argument's high bytes lie right after the address.
TEST_F(OscBundleDecode, AddressesAroundTheQuickRoadsEdgesDecodeAsTheFullCheckDecides) {
    // With 71 characters this address is longer than the 64 bytes up to which the overlapping
    // loads are used.
    const std::string long_address = "/" + std::string(70, 't');
    // The argument's bytes are all 0xFF, so a load that reaches past the address and judges what
    // it finds there would reject a sound element.
    const Bytes long_element = Datagram{}.str(long_address).str(",f").u32(0xFFFFFFFF).b;
    struct Odd {
        const char* name;
        std::string bytes;
        bool sound;
    };
    const Odd odds[] = {{"none", "", true}, {"UTF-8", "\xC3\xA9", true}, {"invalid", "\xFF", false}};
    for (size_t length : {3, 7, 14, 15, 16, 17, 31, 32, 33, 47, 48, 49, 62, 63, 64, 65, 80}) {
        for (const Odd& odd : odds) {
            // The odd bytes go right after the slash, in the middle and at the very end. The last
            // position depends on their count, so the two-byte sequence still fits inside the
            // length.
            for (size_t at : {size_t{1}, length / 2, length - odd.bytes.size()}) {
                // With nothing to insert, the three positions would give the same address, so one
                // run is enough.
                if (odd.bytes.empty() && at != 1) continue;
                std::string address = "/" + std::string(length - 1, 'a');
                // Replacing as many bytes as are inserted keeps the address at exactly the length
                // under test.
                address.replace(at, odd.bytes.size(), odd.bytes);
                const Bytes element = Datagram{}.str(address).str(",f").u32(0xFFFFFFFF).b;
                for (bool followed : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "length " << length << ", " << odd.name << " at " << at
                                                    << (followed ? ", followed" : ", alone"));
                    Datagram d;
                    d.bundle_header().element(element);
                    if (followed) d.element(long_element);
                    auto r = decode_osc_packet(d.b);
                    ASSERT_TRUE(r.ok());
                    const auto& content = r.value().packet.bundle().content;
                    if (!odd.sound) {
                        EXPECT_TRUE(content.empty());
                        // The first element is already unreadable, so everything behind the
                        // 16-byte header is left over, including the sound element that may
                        // follow.
                        EXPECT_EQ(r.value().rest.size(), d.b.size() - 16);
                        continue;
                    }
                    ASSERT_EQ(content.size(), followed ? 2u : 1u);
                    EXPECT_EQ(content[0].message().address, address);
                    ASSERT_EQ(content[0].message().args.size(), 1u);
                    // 0xFFFFFFFF is a NaN as a float and unequal to itself, so it has to be tested
                    // with isnan and not by comparison.
                    EXPECT_TRUE(std::isnan(std::get<float>(content[0].message().args[0].value)));
                    if (followed) {
                        EXPECT_EQ(content[1].message().address, long_address);
                    }
                    EXPECT_TRUE(r.value().rest.empty());
                }
            }
        }
    }
}

// The quick road finds an address's or type tags' end and checks their bytes
// a word at a time. A byte outside ASCII at any position of the first words
// (an invalid one, or the first byte of a valid two-byte UTF-8 sequence) is
// judged as the full check judges it: UTF-8 is kept, anything else ends the
// bundle. Each element is tried alone at the end of the datagram, where fewer
// bytes are left than a whole word, and followed by another.
TEST_F(OscBundleDecode, AnOddByteAtAnyPositionOfAWordIsJudgedAsTheFullCheckJudgesIt) {
    struct Odd {
        const char* name;
        std::string bytes;
        bool sound;
    };
    const Odd odds[] = {{"0x80", "\x80", false}, {"0xFF", "\xFF", false}, {"UTF-8", "\xC3\xA9", true}};
    // Decodes a bundle made of the element, alone or followed by a sound message, and returns what
    // could be read. An empty list means the element was refused, since refusal also stops
    // anything after it.
    const auto decoded = [&](const Bytes& element, bool followed) {
        Datagram d;
        d.bundle_header().element(element);
        if (followed) d.element(second);
        auto r = decode_osc_packet(d.b);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r.value().packet.bundle().content : std::vector<OscPacket>{};
    };
    for (const Odd& odd : odds) {
        // The address has 33 bytes, four 8-byte words and one more, and the odd bytes visit each
        // place but the first. The slash stays because it is what marks the packet as a message.
        for (size_t at = 1; at + odd.bytes.size() <= 33; ++at) {
            std::string address = "/" + std::string(32, 'a');
            address.replace(at, odd.bytes.size(), odd.bytes);
            const Bytes element = Datagram{}.str(address).str(",f").u32(0x3F800000).b;
            for (bool followed : {false, true}) {
                SCOPED_TRACE(testing::Message() << "address, " << odd.name << " at " << at
                                                << (followed ? ", followed" : ", alone"));
                const auto content = decoded(element, followed);
                if (!odd.sound) {
                    EXPECT_TRUE(content.empty());
                    continue;
                }
                ASSERT_EQ(content.size(), followed ? 2u : 1u);
                EXPECT_EQ(content[0].message().address, address);
            }
        }
        // Type tags of up to 16 characters: a word and more. The first byte
        // stands where the ',' would.
        for (size_t length = 2; length <= 16; ++length) {
            // Unlike the address, the tags are tested from position 0, because the first character
            // is skipped whatever it is but must still be valid UTF-8.
            for (size_t at = 0; at + odd.bytes.size() <= length; ++at) {
                std::string tags = "," + std::string(length - 1, 'f');
                tags.replace(at, odd.bytes.size(), odd.bytes);
                Datagram inner;
                inner.str("/t").str(tags);
                // There is a float for each tag behind the first, so a refusal comes from the tags
                // and not from missing data.
                for (size_t i = 1; i < length; ++i) inner.u32(0x3F800000);
                for (bool followed : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "tags of " << length << ", " << odd.name << " at " << at
                                                    << (followed ? ", followed" : ", alone"));
                    // Even valid UTF-8 leaves a byte outside ASCII among
                    // the tags after the first, and no such tag exists.
                    EXPECT_TRUE(decoded(inner.b, followed).empty());
                }
            }
        }
    }
}

// The address's length and check in one pass, on each of its roads: 16 bytes
// at a time, 8-byte words when fewer than 16 may be read, single bytes when
// fewer than 8. A NUL or an odd byte at each position of the first 16, with
// the other on either side of it.
TEST(OscAsciiLength, EachPositionOfEachRoad) {
    using detail::ascii_length;
    using detail::kNotAscii;
    // The sizes choose the road: 7 leaves single bytes, 8 to 15 allow a word at a time, and 16 or
    // more allow a full 16-byte load.
    for (size_t readable : {size_t{7}, size_t{8}, size_t{12}, size_t{15}, size_t{16}, size_t{24}, size_t{32}}) {
        for (size_t nul = 0; nul < 16; ++nul) {
            for (uint8_t odd : {uint8_t{0x80}, uint8_t{0xFF}}) {
                for (size_t at = 0; at < 16; ++at) {
                    // The NUL and the odd byte cannot share a position.
                    if (at == nul) continue;
                    // The buffer is as long as the largest readable count, so no load that the
                    // function is permitted to make leaves it.
                    std::vector<uint8_t> bytes(32, 'a');
                    bytes[nul] = 0;
                    bytes[at] = odd;
                    SCOPED_TRACE(testing::Message() << "readable " << readable << ", NUL at " << nul << ", "
                                                    << int{odd} << " at " << at);
                    // The limit is how far the text may extend, the readable count how far loads
                    // may reach. With 24 or 32 readable, bytes beyond the limit exist but must not
                    // count.
                    const size_t limit = std::min(readable, size_t{16});
                    // An odd byte matters only before the NUL: with the NUL at 5 and the odd byte
                    // at 3 the answer is kNotAscii, the other way round it is 3. A NUL at or past
                    // the limit also gives kNotAscii, as with 7 readable bytes and the NUL at 9.
                    const size_t expected = nul >= limit || at < nul ? kNotAscii : nul;
                    EXPECT_EQ(ascii_length(bytes.data(), limit, readable), expected);
                }
            }
        }
    }
}

}  // namespace
}  // namespace mv_formats
