/*
 * Checks the step from raw messages to the values a client uses. The message type picks what the
 * body is decoded as, and the result then has times in microseconds, zeros for absent parts and
 * undefined codes folded to 0. Module signals and subscription lists, which have their own
 * functions, are covered at the end. Bodies are mostly built by hand, and error texts are compared
 * whole, so a change of wording shows up here.
 */
#include <gtest/gtest.h>

#include "omnicept/typed.hpp"
#include "test_bytes.hpp"

namespace omnicept {
namespace {

using namespace omnicept::testing;

RawMessage raw(int32_t type, Bytes body) {
    RawMessage m;
    m.message_type = type;
    m.body = std::move(body);
    return m;
}

// Nanos is widened to a signed 64-bit value before the unsigned cast, so a negative one is
// sign-extended and takes ten bytes, as protobuf writes a negative int32.
Bytes timestamp_at(uint32_t tag, int64_t seconds, int32_t nanos) {
    return delimited(tag, cat({key(1, 0), varint(static_cast<uint64_t>(seconds)), key(2, 0),
                               varint(static_cast<uint64_t>(static_cast<int64_t>(nanos)))}));
}

TEST(OmniceptDecodeTyped, ControlAndUnknownTypesGiveNothing) {
    // These types succeed with no value, which callers must tell apart from the error that a bad
    // body gives.
    for (int32_t type : {-1, 0, 5, 6, 24, 42, 43}) {
        auto r = decode_typed(raw(type, bytes({0x08, 0x14})));
        ASSERT_TRUE(r.ok()) << type;
        EXPECT_FALSE(r->has_value()) << type;
    }
}

TEST(OmniceptDecodeTyped, ABadBodyIsASerializationErrorNamingTheValue) {
    // 0A opens tag 1 as a length-delimited field and 05 promises five bytes, but the input ends
    // there.
    auto r = decode_typed(raw(9, bytes({0x0A, 0x05})));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ClientErrorKind::Serialization);
    EXPECT_EQ(r.error().message,
              "could not parse EyeTracking: failed to decode Protobuf message: ProtoEyeTracking.left_gaze: "
              "buffer underflow");
    // The length is right this time, but the byte FF cannot occur in UTF-8.
    auto c = decode_typed(raw(22, bytes({0x0A, 0x01, 0xFF})));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message,
              "could not parse CognitiveLoadInputFeature: failed to decode Protobuf message: "
              "ProtoCognitiveLoadInputFeature.data_state: invalid string value: data is not UTF-8 encoded");
}

TEST(OmniceptDecodeTyped, TimesAreMicrosecondsTruncatedTowardZero) {
    struct Case {
        int64_t seconds;
        int32_t nanos;
        int64_t micros;
    };
    // The nanoseconds are cut to microseconds before the seconds are added: -3 s and 999,999,999
    // ns give -3,000,000 + 999,999 = -2,000,001, where cutting the whole sum would give
    // -2,000,000. In the last row the seconds alone still fit, and only adding 999,999 passes
    // INT64_MAX, so the addition needs its own overflow check besides the multiplication.
    for (auto c : std::vector<Case>{{2, 1999, 2'000'001},
                                    {-1, -500'000, -1'000'500},
                                    {0, -999, 0},
                                    {0, 999, 0},
                                    {-3, 999'999'999, -2'000'001},
                                    {0, 0, 0},
                                    // Beyond what microseconds can hold: saturated, never wrapped.
                                    {INT64_MAX / 1000, 0, INT64_MAX},
                                    {-(INT64_MAX / 1000), 0, INT64_MIN},
                                    {INT64_MAX / 1'000'000, 999'999'999, INT64_MAX}}) {
        // The time is sent under tags 1 and 3 only, hence the zero in the middle of the expected
        // Timestamps.
        const Bytes body = delimited(100, cat({timestamp_at(1, c.seconds, c.nanos), timestamp_at(3, c.seconds, c.nanos)}));
        auto r = decode_typed(raw(28, body));
        ASSERT_TRUE(r.ok() && *r) << c.seconds;
        const auto* v = (*r)->get<VSync>();
        ASSERT_TRUE(v);
        EXPECT_EQ(v->timestamp, (Timestamps{c.micros, 0, c.micros})) << c.seconds << " s " << c.nanos << " ns";
    }
}

TEST(OmniceptDecodeTyped, AnEyeTrackingWithoutGazeReadsAsZeros) {
    // No gaze or timestamp is sent. The typed struct has plain members, so an absent sub-message
    // can no longer be told from one full of zeros.
    auto r = decode_typed(raw(9, cat({float32(4, 0.5f), delimited(17, float32(3, 7.0f))})));
    ASSERT_TRUE(r.ok() && *r);
    const EyeTracking* e = (*r)->get<EyeTracking>();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->left_gaze, Vec3{});
    EXPECT_EQ(e->right_gaze_confidence, 0.5f);
    EXPECT_EQ(e->left_pupil_position, Vec2{});  // only z was sent, and z is dropped
    EXPECT_EQ(e->timestamp, Timestamps{});
}

TEST(OmniceptDecodeTyped, CodeFieldsKeepDefinedValuesOnly) {
    struct Case {
        int32_t type;
        uint32_t tag;
        uint32_t sent;
        uint32_t kept;
    };
    // The rows sit on both sides of each limit. For type 37 the values 9 and 100 are kept, while
    // 10, 99 and 101 read as 0.
    const std::vector<Case> cases = {
        {37, 1, 0, 0},  {37, 1, 1, 1},  {37, 1, 9, 9},  {37, 1, 10, 0}, {37, 1, 99, 0},
        {37, 1, 100, 100}, {37, 1, 101, 0}, {37, 1, 0xFFFFFFFF, 0},
        {32, 1, 5, 5},  {32, 1, 6, 0},  {32, 2, 7, 7},  {32, 2, 8, 0},
        {22, 5, 0, 0},  {22, 5, 1, 1},  {22, 5, 2, 2},  {22, 5, 3, 0},
    };
    for (const auto& c : cases) {
        auto r = decode_typed(raw(c.type, cat({key(c.tag, 0), varint(c.sent)})));
        ASSERT_TRUE(r.ok() && *r);
        uint32_t got = 0;
        // get returns null unless the value holds the requested type, so just the branch for this
        // row's message assigns got.
        if (auto* image = (*r)->get<CameraImage>()) got = image->format;
        if (auto* vault = (*r)->get<DataVaultResult>()) got = c.tag == 1 ? vault->result : vault->error;
        if (auto* feature = (*r)->get<CognitiveLoadInputFeature>()) got = feature->target_model;
        EXPECT_EQ(got, c.kept) << "type " << c.type << " tag " << c.tag << " value " << c.sent;
    }
}

TEST(OmniceptDecodeTyped, ValuesAreSharedNotCopied) {
    auto r = decode_typed(raw(37, cat({key(3, 0), varint(640)})));
    ASSERT_TRUE(r.ok() && *r);
    const TypedValue first = **r;
    const TypedValue second = first;
    EXPECT_TRUE(second.is<CameraImage>());
    EXPECT_FALSE(second.is<EyeTracking>());
    EXPECT_EQ(second.get<EyeTracking>(), nullptr);
    // Addresses are compared, not contents: copying a TypedValue must leave both copies on one
    // decoded image. The pointer is to const, so one holder cannot change it for the others.
    EXPECT_EQ(first.share<CameraImage>().get(), second.share<CameraImage>().get());
    EXPECT_EQ(second.message_type(), 37);
    static_assert(std::is_same_v<decltype(first.share<CameraImage>()), std::shared_ptr<const CameraImage>>);
}

TEST(OmniceptModuleControl, KeepsTheFourSignalsAndFoldsTheRest) {
    struct Case {
        int32_t sent;
        int32_t read;
    };
    // 25 lies between two kept signals and 50 beyond them. -20 shows that the sign is not lost,
    // which would turn it into the valid 20.
    for (auto c : std::vector<Case>{{10, 10}, {20, 20}, {30, 30}, {40, 40}, {25, 0}, {0, 0}, {50, 0}, {-20, 0}}) {
        auto r = decode_module_control(encode(ProtoModuleControlSignal{c.sent}));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, c.read) << c.sent;
    }
    // 0D is tag 1 with the fixed 32-bit wire type. The mismatch is reported from the key alone,
    // before the missing value matters.
    auto bad = decode_module_control(bytes({0x0D}));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, ClientErrorKind::Serialization);
    EXPECT_EQ(bad.error().message,
              "could not parse ModuleControlSignal: failed to decode Protobuf message: ProtoModuleControlSignal.signal: "
              "invalid wire type: ThirtyTwoBit (expected Varint)");
}

TEST(OmniceptSubscriptions, ListEncodesInOrderAndResultsDecode) {
    Subscription eye;
    eye.message_type = 9;
    Subscription camera;
    camera.message_type = 37;
    // Each entry is 0A 06 and six bytes: 08 09 is the type, and 12 02 0A 00 is a sensor_info
    // holding an empty device_id. Hex 25 is 37.
    EXPECT_EQ(hex(encode_subscription_list({eye, camera})), "0A 06 08 09 12 02 0A 00 0A 06 08 25 12 02 0A 00");
    EXPECT_EQ(hex(encode_subscription_list({})), "");

    // The flat sensor is split on the way out: id and sub id go into the nested device id, and the
    // location stays beside it.
    camera.sensor = {"i", "s", "l"};
    camera.sender = "me";
    camera.version_semantic = "1";
    auto proto = to_proto_subscription(camera);
    EXPECT_EQ(proto.sensor_info, (ProtoSensorInfo{ProtoSensorDeviceId{"i", "s"}, "l"}));
    EXPECT_EQ(proto.sender, "me");
    EXPECT_EQ(proto.version_semantic, "1");

    // The entry claims one byte, the key 08, so its value 05 lies past the end. The byte exists in
    // the input, so the read works and the overrun is noticed afterwards, which is why the error
    // is not an underflow.
    auto bad = decode_subscription_results(bytes({0x0A, 0x01, 0x08, 0x05}));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message,
              "could not parse SubscriptionResultList: failed to decode Protobuf message: "
              "ProtoSubscriptionResultList.subscription_results: delimited length exceeded");
}

}  // namespace
}  // namespace omnicept
