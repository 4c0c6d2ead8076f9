/*
 * Checks how one message is laid out on the wire and which errors broken input gives. In single
 * mode a frame holds a 4-byte little-endian header length, the encoded header and the body; in
 * split mode header and body are two frames without a length. The first tests work on bytes in
 * memory. The later ones use a connected socket pair: send_message with receive_frames shows the
 * raw bytes, and send_frames with receive_message feeds in frames that send_message would not
 * produce.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "omnicept/framing.hpp"
#include "test_bytes.hpp"
#include "zmq_sockets.hpp"

namespace omnicept {
namespace {

using namespace omnicept::testing;
using namespace std::chrono_literals;

constexpr auto kWait = 5s;  // generous: a message is already queued when these tests receive

// Gives each field that expect_same compares a non-default value, so a field lost on the way shows
// up.
RawMessage sample_message() {
    RawMessage m;
    m.message_type = 9;
    m.message_version = 1;
    m.message_version_ex = "1.0.0";
    m.sender = "mirava";
    m.destination = "runtime";
    m.sensor = {"id", "sub", "Headset"};
    m.body = {1, 2, 3, 4, 5};
    return m;
}

// Compares field by field, so a failure names the field that differs.
void expect_same(const RawMessage& got, const RawMessage& want) {
    EXPECT_EQ(got.message_type, want.message_type);
    EXPECT_EQ(got.message_version, want.message_version);
    EXPECT_EQ(got.message_version_ex, want.message_version_ex);
    EXPECT_EQ(got.sender, want.sender);
    EXPECT_EQ(got.destination, want.destination);
    EXPECT_EQ(got.sensor, want.sensor);
    EXPECT_EQ(got.body, want.body);
}

TEST(OmniceptClientError, TextIsTheMessageAndDiagnosticNamesTheKind) {
    const ClientError e{ClientErrorKind::Transport, "send failed: Interrupted \"system\" call"};
    EXPECT_EQ(e.text(), "send failed: Interrupted \"system\" call");
    EXPECT_EQ(fmt::format("{}", e), e.text());
    // Unlike text(), the diagnostic form quotes the message and escapes the quotes inside it.
    EXPECT_EQ(e.diagnostic(), R"(Transport("send failed: Interrupted \"system\" call"))");
    const std::vector<std::pair<ClientErrorKind, const char*>> kinds = {
        {ClientErrorKind::Handshake, "Handshake"},         {ClientErrorKind::Transport, "Transport"},
        {ClientErrorKind::Protocol, "Protocol"},           {ClientErrorKind::Serialization, "Serialization"},
        {ClientErrorKind::Connection, "Connection"},       {ClientErrorKind::InvalidArgument, "InvalidArgument"},
    };
    for (size_t i = 0; i < kinds.size(); ++i) {
        // Pins the numeric order, from 0 for Handshake to 5 for InvalidArgument, so a kind
        // inserted in the middle fails here.
        EXPECT_EQ(static_cast<size_t>(kinds[i].first), i);
        EXPECT_EQ((ClientError{kinds[i].first, "x"}.diagnostic()), std::string(kinds[i].second) + "(\"x\")");
    }
}

TEST(OmniceptMessageTypes, NamesFollowTheTable) {
    const std::vector<std::pair<int32_t, const char*>> names = {
        {-1, "unknown"}, {0, "null"}, {1, "declaration"}, {5, "sessionControlSignal"}, {6, "moduleControlSignal"},
        {7, "unknown"}, {8, "unknown"}, {9, "eyeTracking"}, {10, "eyeTrackingFrame"}, {13, "sync"},
        {22, "cognitiveLoadInputFeature"}, {24, "subscriptionList"}, {28, "vsync"}, {36, "heartRateVariability"},
        {37, "cameraImage"}, {42, "subscriptionResultList"}, {43, "subscriptionAuth"}, {44, "unknown"},
        {-5, "unknown"},
    };
    for (auto [type, name] : names) EXPECT_EQ(message_type_name(type), name) << type;
    // Holds views only, so the names must live longer than one pass of the loop.
    std::set<std::string_view> seen;
    // 7 and 8 are gaps in the table. insert().second is false for a name already seen, which
    // catches two types sharing one.
    for (int32_t type = 0; type <= 43; ++type) {
        if (type == 7 || type == 8) continue;
        const auto name = message_type_name(type);
        EXPECT_NE(name, "unknown") << type;
        EXPECT_TRUE(seen.insert(name).second) << name << " twice";
    }
}

TEST(OmniceptHeader, EncodesTheRecordWithAnAlwaysPresentSensor) {
    RawMessage m;
    m.message_type = 5;
    m.body = {9, 9, 9};
    // 08 05 is field 1, the type; 18 03 is field 3, the body length of 3; 32 02 0A 00 is field 6,
    // a sensor holding just an empty nested message.
    EXPECT_EQ(hex(encode_header(m)), "08 05 18 03 32 02 0A 00");
    m.message_type = -1;
    m.body.clear();
    // -1 goes out as the unsigned 32-bit value in five varint bytes, not sign-extended to ten. The
    // length field is gone because a zero is not written.
    EXPECT_EQ(hex(encode_header(m)), "08 FF FF FF FF 0F 32 02 0A 00");
}

TEST(OmniceptHeader, TypesOutsideTheTableBecomeUnknown) {
    // Covers the two gaps, the first value past the table, a negative code seen as unsigned and a
    // plainly large one.
    for (uint32_t wire : {7u, 8u, 44u, static_cast<uint32_t>(-5), 1000u}) {
        ProtoPackageDeclaration h;
        h.message_type = wire;
        auto m = decode_header(encode(h));
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m->message_type, -1) << wire;
        EXPECT_EQ(message_type_name(m->message_type), "unknown");
    }
    // The edges of the known ranges: the first type, those on either side of the gap, and the
    // last.
    for (uint32_t wire : {0u, 6u, 9u, 43u}) {
        ProtoPackageDeclaration h;
        h.message_type = wire;
        EXPECT_EQ(decode_header(encode(h))->message_type, static_cast<int32_t>(wire));
    }
}

TEST(OmniceptHeader, AHeaderThatDoesNotDecodeIsASerializationError) {
    // Three nested lengths: 32 04 opens the sensor, 0A 02 the device id and 0A 01 a string of one
    // byte, but the input ends there. The error text lists the path from the innermost field
    // outwards.
    auto m = decode_header(bytes({0x32, 0x04, 0x0A, 0x02, 0x0A, 0x01}));
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind, ClientErrorKind::Serialization);
    EXPECT_EQ(m.error().message,
              "could not parse PackageDeclaration: failed to decode Protobuf message: ProtoSensorDeviceId.id: "
              "ProtoSensorInfo.device_id: ProtoPackageDeclaration.sensor_info: buffer underflow");
}

TEST(OmniceptSplitFrame, ChecksTheLengthPrefix) {
    auto short_frame = split_frame(bytes({1, 0, 0}));
    ASSERT_FALSE(short_frame.ok());
    EXPECT_EQ(short_frame.error(), (ClientError{ClientErrorKind::Protocol, "message shorter than its 4-byte header length"}));

    // After the 4-byte prefix 6 of the 10 bytes remain, so 7 is one too many; the length 6 further
    // down is the largest that fits.
    auto too_long = split_frame(bytes({7, 0, 0, 0, 1, 2, 3, 4, 5, 6}));
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(), (ClientError{ClientErrorKind::Protocol, "header length 7 exceeds message size 10"}));

    // A length near 2^32 must not wrap around the comparison.
    auto huge = split_frame(bytes({0xFF, 0xFF, 0xFF, 0xFF, 1}));
    // Added in 32 bits, 4 + 4294967295 wraps to 3, which is less than 5 and would pass.
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().message, "header length 4294967295 exceeds message size 5");

    auto exact = split_frame(bytes({6, 0, 0, 0, 1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->header.size(), 6u);
    EXPECT_TRUE(exact->body.empty());

    // The prefix 2 takes 08 05 as the header and leaves AA as the body.
    const Bytes frame = bytes({2, 0, 0, 0, 0x08, 0x05, 0xAA});
    auto with_body = split_frame(frame);
    ASSERT_TRUE(with_body.ok());
    EXPECT_EQ(Bytes(with_body->header.begin(), with_body->header.end()), bytes({0x08, 0x05}));
    EXPECT_EQ(Bytes(with_body->body.begin(), with_body->body.end()), bytes({0xAA}));
}

TEST(OmniceptFraming, SingleFramesCarryTheLengthHeaderAndBody) {
    SocketPair pair;
    RawMessage m = sample_message();
    // The message is sent twice: this copy is read as raw bytes, the second one through
    // receive_message.
    ASSERT_TRUE(send_message(pair.a, m, Framing::SingleFrame).ok());
    auto frames = receive_frames(pair.b);
    ASSERT_EQ(frames.size(), 1u);
    const Bytes header = encode_header(m);
    // The header is shorter than 256 bytes, so its length fits the first prefix byte and the other
    // three are zero.
    EXPECT_EQ(frames[0], cat({bytes({static_cast<int>(header.size()), 0, 0, 0}), header, m.body}));

    ASSERT_TRUE(send_message(pair.a, m, Framing::SingleFrame).ok());
    auto got = receive_message(pair.b, kWait, Framing::SingleFrame);
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_TRUE(got->has_value());
    expect_same(**got, m);
}

TEST(OmniceptFraming, AnEmptyBodyIsAFrameOfPrefixAndHeaderOnly) {
    SocketPair pair;
    RawMessage m = sample_message();
    m.body.clear();
    ASSERT_TRUE(send_message(pair.a, m, Framing::SingleFrame).ok());
    auto frames = receive_frames(pair.b);
    ASSERT_EQ(frames.size(), 1u);
    // Only the prefix and the header remain; an empty body adds no bytes and is not an error on
    // receipt.
    EXPECT_EQ(frames[0].size(), 4 + encode_header(m).size());

    ASSERT_TRUE(send_message(pair.a, m, Framing::SingleFrame).ok());
    auto got = receive_message(pair.b, kWait, Framing::SingleFrame);
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_TRUE((*got)->body.empty());
}

TEST(OmniceptFraming, SplitFramesSendHeaderThenBody) {
    SocketPair pair;
    RawMessage m = sample_message();
    ASSERT_TRUE(send_message(pair.a, m, Framing::SplitFrames).ok());
    auto frames = receive_frames(pair.b);
    // The boundary between the two frames replaces the length prefix.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], encode_header(m));
    EXPECT_EQ(frames[1], m.body);

    ASSERT_TRUE(send_message(pair.a, m, Framing::SplitFrames).ok());
    auto got = receive_message(pair.b, kWait, Framing::SplitFrames);
    ASSERT_TRUE(got.ok() && got->has_value());
    expect_same(**got, m);
}

// Frames in front can be a routing envelope. Those used here would fail if they were parsed, so a
// good result proves they were skipped.
TEST(OmniceptFraming, ReceiveUsesTheLastOneOrTwoFrames) {
    SocketPair pair;
    const RawMessage m = sample_message();
    const Bytes header = encode_header(m);
    const Bytes single = cat({bytes({static_cast<int>(header.size()), 0, 0, 0}), header, m.body});

    // Three frames in split mode: the second and third are header and body.
    ASSERT_TRUE(send_frames(pair.a, {bytes({0xFF, 0xFF}), header, m.body}));
    auto split = receive_message(pair.b, kWait, Framing::SplitFrames);
    ASSERT_TRUE(split.ok() && split->has_value()) << (split.ok() ? "" : split.error().message);
    expect_same(**split, m);

    // Two frames in single mode: only the second is read.
    ASSERT_TRUE(send_frames(pair.a, {bytes({1, 0, 0}), single}));
    auto two = receive_message(pair.b, kWait, Framing::SingleFrame);
    ASSERT_TRUE(two.ok() && two->has_value()) << (two.ok() ? "" : two.error().message);
    expect_same(**two, m);
}

TEST(OmniceptFraming, ReceiveReportsFramesThatBreakTheProtocol) {
    SocketPair pair;
    struct Case {
        std::vector<Bytes> frames;
        Framing framing;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{bytes({1, 2, 3})}, Framing::SingleFrame, "message shorter than its 4-byte header length"},
        {{bytes({7, 0, 0, 0, 1, 2, 3, 4, 5, 6})}, Framing::SingleFrame, "header length 7 exceeds message size 10"},
        {{encode_header(sample_message())}, Framing::SplitFrames, "expected header and body frames"},
    };
    // One socket pair serves all cases, so each refused message must be consumed whole, or its
    // remains would disturb the next case.
    for (const auto& c : cases) {
        ASSERT_TRUE(send_frames(pair.a, c.frames));
        auto got = receive_message(pair.b, kWait, c.framing);
        ASSERT_FALSE(got.ok()) << c.text;
        EXPECT_EQ(got.error(), (ClientError{ClientErrorKind::Protocol, c.text}));
    }
    // The socket stays usable after a bad frame.
    ASSERT_TRUE(send_frames(pair.a, {bytes({6, 0, 0, 0, 0x08, 0x05, 0x10, 0x01, 0x22, 0x00})}));
    // The prefix 6 covers the whole rest: 08 05 sets the type, 10 01 the version, and 22 00 is an
    // empty string field, which leaves no body.
    auto ok = receive_message(pair.b, kWait, Framing::SingleFrame);
    ASSERT_TRUE(ok.ok() && ok->has_value()) << (ok.ok() ? "" : ok.error().message);
    EXPECT_EQ((*ok)->message_type, 5);
    EXPECT_EQ((*ok)->message_version, 1u);
    EXPECT_TRUE((*ok)->body.empty());

    ASSERT_TRUE(send_frames(pair.a, {bytes({2, 0, 0, 0, 0x0F, 0x00})}));
    // The length is right, but 0x0F asks for wire type 7, which protobuf does not define. The
    // error is therefore Serialization and not Protocol.
    auto bad_header = receive_message(pair.b, kWait, Framing::SingleFrame);
    ASSERT_FALSE(bad_header.ok());
    EXPECT_EQ(bad_header.error().kind, ClientErrorKind::Serialization);
}

// The header claims 1000 body bytes while 2 follow. The body is what remains after the header,
// whatever that field says.
TEST(OmniceptFraming, TheHeaderLengthFieldIsNotTrusted) {
    SocketPair pair;
    ProtoPackageDeclaration h;
    h.message_type = 9;
    h.message_length = 1000;
    const Bytes header = encode(h);
    ASSERT_TRUE(send_frames(pair.a, {cat({bytes({static_cast<int>(header.size()), 0, 0, 0}), header, bytes({1, 2})})}));
    auto got = receive_message(pair.b, kWait, Framing::SingleFrame);
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ((*got)->body, bytes({1, 2}));
}

TEST(OmniceptFraming, NothingArrivingWithinTheTimeoutIsNoMessage) {
    SocketPair pair;
    // Zero looks once without waiting. A negative timeout must also return at once, although
    // zmq_poll itself takes -1 as waiting forever.
    for (std::chrono::nanoseconds timeout : {std::chrono::nanoseconds(0ns), std::chrono::nanoseconds(1ms), std::chrono::nanoseconds(-5s)}) {
        auto got = receive_message(pair.b, timeout, Framing::SingleFrame);
        ASSERT_TRUE(got.ok());
        EXPECT_FALSE(got->has_value());
    }
}

TEST(OmniceptFraming, AFailedPollReportsZeroMqsText) {
    // Memory that does not hold a ZeroMQ socket: libzmq refuses it by its tag.
    alignas(16) unsigned char not_a_socket[256] = {};
    auto got = receive_message(not_a_socket, 1ms, Framing::SingleFrame);
    ASSERT_FALSE(got.ok());
    // The part after the colon is libzmq's text for ENOTSOCK. The kind is Transport because no
    // message was involved.
    EXPECT_EQ(got.error(), (ClientError{ClientErrorKind::Transport, "poll failed: Socket operation on non-socket"}));
}

TEST(OmniceptFraming, AFailedSendReportsZeroMqsText) {
    // A REQ socket must receive before it may send again.
    for (Framing framing : {Framing::SingleFrame, Framing::SplitFrames}) {
        // Here a is the REP and b the REQ. A fresh pair is made for each framing, because the REQ
        // is left waiting for a reply that never comes.
        SocketPair pair(ZMQ_REP, ZMQ_REQ);
        ASSERT_TRUE(send_message(pair.b, sample_message(), framing).ok());
        auto again = send_message(pair.b, sample_message(), framing);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error(), (ClientError{ClientErrorKind::Transport,
                                              "send failed: Operation cannot be accomplished in current state"}));
        // Nothing of the refused message reached the peer.
        auto first = receive_message(pair.a, kWait, framing);
        ASSERT_TRUE(first.ok() && first->has_value());
        // The first message was taken just above, so a second one here could only come from the
        // refused send.
        auto none = receive_message(pair.a, 0ns, framing);
        ASSERT_TRUE(none.ok());
        EXPECT_FALSE(none->has_value());
    }
}

}  // namespace
}  // namespace omnicept
