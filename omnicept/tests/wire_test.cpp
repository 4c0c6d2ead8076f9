/*
 * Pins the protobuf encoder and decoder to exact bytes and exact error texts. The encode tests
 * compare hex output. The decode tests feed hand-built input, much of it in forms those encode
 * tests do not show, such as groups, unpacked lists, repeated sub-messages and truncated fields.
 * The final test covers the conversion of a decoded subscription result into the record clients
 * see, where undefined codes are folded.
 */
#include <gtest/gtest.h>

#include "omnicept/messages.hpp"
#include "test_bytes.hpp"

namespace omnicept {
namespace {

using namespace omnicept::testing;

// Success returns a marker instead of an empty string, so a case that wrongly decodes shows up
// plainly in the comparison.
template <class M>
std::string decode_error(const Bytes& b) {
    auto r = decode<M>(b);
    if (r.ok()) return "(decoded)";
    return r.error().message();
}

TEST(OmniceptEncode, ModuleControlSignalWritesOnlyANonZeroSignal) {
    // 08 is tag 1 as a varint and 14 is 20. A zero is left out because a reader takes an absent
    // number as 0, so the whole message may shrink to nothing.
    EXPECT_EQ(hex(encode(ProtoModuleControlSignal{20})), "08 14");
    EXPECT_EQ(hex(encode(ProtoModuleControlSignal{0})), "");
}

TEST(OmniceptEncode, NegativeSignalTakesATenByteVarint) {
    // A negative number is sign-extended to 64 bits before it is written. Nine bytes carry 63 of
    // them, seven each, and the tenth carries the last one as 01.
    EXPECT_EQ(hex(encode(ProtoModuleControlSignal{-1})), "08 FF FF FF FF FF FF FF FF FF 01");
    ProtoSessionControlSignal session;
    session.signal = -2;
    EXPECT_EQ(hex(encode(session)), "08 FE FF FF FF FF FF FF FF FF 01");
}

TEST(OmniceptEncode, HandshakeVersionsArePackedAndLeftOutWhenEmpty) {
    ProtoSessionControlSignal s;
    s.handshake_versions = {1};
    EXPECT_EQ(hex(encode(s)), "52 01 01");
    s.handshake_versions = {1, 300};
    // 52 is tag 10, length-delimited. The length counts bytes, not elements: 1 takes one byte and
    // 300 takes two (AC 02), so it is 3 for two versions.
    EXPECT_EQ(hex(encode(s)), "52 03 01 AC 02");
    s.handshake_versions.clear();
    EXPECT_EQ(hex(encode(s)), "");
}

TEST(OmniceptEncode, SessionFieldsGoInAscendingTagOrder) {
    ProtoSessionControlSignal s;
    // The fields are assigned out of order on purpose. The keys 08, 12, 42, 52 and 5A in the
    // output are tags 1, 2, 8, 10 and 11.
    s.endpoint_abi_version = "1";
    s.handshake_versions = {1};
    s.reason_for_rejection = "r";
    s.connection_name = "n";
    s.signal = 10;
    EXPECT_EQ(hex(encode(s)), "08 0A 12 01 6E 42 01 72 52 01 01 5A 01 31");
}

TEST(OmniceptEncode, SubscriptionWithEmptyTextsStillCarriesItsSensorInfo) {
    Subscription sub;
    sub.message_type = 9;
    ProtoSubscriptionList one;
    one.subscriptions.push_back(to_proto_subscription(sub));
    // 12 02 is a sensor_info of two bytes, and 0A 00 inside it is a device_id of none. The empty
    // strings vanish, but the two messages around them stay.
    EXPECT_EQ(hex(encode(one)), "0A 06 08 09 12 02 0A 00");

    Subscription second = sub;
    second.message_type = 37;
    one.subscriptions.push_back(to_proto_subscription(second));
    EXPECT_EQ(hex(encode(one)), "0A 06 08 09 12 02 0A 00 0A 06 08 25 12 02 0A 00");
}

TEST(OmniceptEncode, HeaderWritesAPresentEmptySensorInfoButNotAnAbsentOne) {
    ProtoPackageDeclaration h;
    h.message_type = 5;
    EXPECT_EQ(hex(encode(h)), "08 05");
    h.message_type = 0;
    // emplace makes the sub-message present with nothing in it, and 32 00 records that. A number
    // at zero has no such form and cannot be told from an unset one.
    h.sensor_info.emplace();
    EXPECT_EQ(hex(encode(h)), "32 00");
}

TEST(OmniceptEncode, HeaderRoundTripsThroughTheDecoder) {
    ProtoPackageDeclaration h;
    h.message_type = 37;
    h.message_version = 3;
    // This length needs 41 bits, so a conversion to 32 bits anywhere on the way would bring it
    // back as 0.
    h.message_length = 1ull << 40;
    h.sender = "mirava";
    h.destination = "runtime";
    h.sensor_info = ProtoSensorInfo{ProtoSensorDeviceId{"id", "sub"}, "loc"};
    h.message_version_ex = "1.0.0";
    auto back = decode<ProtoPackageDeclaration>(encode(h));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, h);
}

TEST(OmniceptDecode, EmptyInputGivesDefaults) {
    // Zero bytes are a valid message, since the encoder writes exactly that when everything has
    // its default.
    auto list = decode<ProtoSubscriptionResultList>({});
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->subscription_results.empty());
    auto signal = decode<ProtoModuleControlSignal>({});
    ASSERT_TRUE(signal.ok());
    EXPECT_EQ(signal->signal, 0);
    auto vsync = decode<ProtoVSync>({});
    ASSERT_TRUE(vsync.ok());
    EXPECT_FALSE(vsync->timestamp.has_value());
}

TEST(OmniceptDecode, UnknownTagsOfEveryWireTypeAreSkipped) {
    // The known field comes after the unknown one, so skipping too few or too many bytes would
    // lose or spoil the 5.
    const Bytes tail = bytes({0x08, 0x05});  // message_type 5
    // Tag 15 is not defined in this message. The group row holds a field with tag 1 and value 7,
    // which must not be taken for message_type, and a nested group, so the skipper has to match
    // each end key to its own start.
    const std::vector<Bytes> unknown = {
        cat({key(15, 0), varint(1ull << 63)}),
        cat({key(15, 1), bytes({1, 2, 3, 4, 5, 6, 7, 8})}),
        delimited(15, text("anything")),
        cat({key(15, 3), key(1, 0), varint(7), key(2, 3), key(3, 5), bytes({0, 0, 0, 0}), key(2, 4), key(15, 4)}),
        cat({key(15, 5), bytes({1, 2, 3, 4})}),
    };
    for (const auto& u : unknown) {
        auto h = decode<ProtoPackageDeclaration>(cat({u, tail}));
        ASSERT_TRUE(h.ok()) << hex(u) << ": " << h.error().message();
        EXPECT_EQ(h->message_type, 5u);
        EXPECT_FALSE(h->sensor_info.has_value());
    }
}

TEST(OmniceptDecode, UndefinedEyeTrackingTagsAreIgnored) {
    Bytes body;
    // These numbers lie between defined tags. The real field 25 follows them, which shows that the
    // decoder is still in step after ten skips.
    for (uint32_t tag : {7, 8, 9, 10, 11, 12, 21, 22, 23, 24}) body = cat({body, float32(tag, 5.0f)});
    body = cat({body, float32(25, 0.5f)});
    auto eye = decode<ProtoEyeTracking>(body);
    ASSERT_TRUE(eye.ok()) << eye.error().message();
    EXPECT_EQ(eye->left_eye_openness, 0.5f);
    EXPECT_EQ(eye->left_gaze_confidence, 0.0f);
}

TEST(OmniceptDecode, LastScalarWinsAndSubMessagesMerge) {
    // Tag 6 comes twice. The second one holds just a sub id and is merged into the first, so "a"
    // and "here" survive; replacing the sub-message would lose both. The number sent twice simply
    // ends as 2.
    const Bytes body = cat({
        bytes({0x08, 0x01}),
        delimited(6, cat({delimited(1, delimited(1, text("a"))), delimited(2, text("here"))})),
        bytes({0x08, 0x02}),
        delimited(6, delimited(1, delimited(2, text("b")))),
    });
    auto h = decode<ProtoPackageDeclaration>(body);
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(h->message_type, 2u);
    ASSERT_TRUE(h->sensor_info && h->sensor_info->device_id);
    EXPECT_EQ(h->sensor_info->device_id->id, "a");
    EXPECT_EQ(h->sensor_info->device_id->sub_id, "b");
    EXPECT_EQ(h->sensor_info->location, "here");
}

TEST(OmniceptDecode, MergedSubMessagesAppendTheirRepeatedFields) {
    // Merging appends to lists instead of replacing them: the first sub-message gives 2, the
    // second adds a packed 3 and an unpacked 4.
    const Bytes body = cat({
        delimited(4, delimited(1, bytes({2}))),
        delimited(4, cat({delimited(1, bytes({3})), key(1, 0), varint(4)})),
    });
    auto f = decode<ProtoCognitiveLoadInputFeature>(body);
    ASSERT_TRUE(f.ok()) << f.error().message();
    ASSERT_TRUE(f->features);
    EXPECT_EQ(f->features->shape, (std::vector<uint32_t>{2, 3, 4}));
}

TEST(OmniceptDecode, PackedAndUnpackedRepeatedScalarsMixInArrivalOrder) {
    // A repeated number may come packed in one field or with a key for each element, and a reader
    // must take both, even mixed. The empty run at the end adds nothing.
    const Bytes versions = cat({
        key(10, 0), varint(1),
        delimited(10, cat({varint(2), varint(300)})),
        key(10, 0), varint(4),
        delimited(10, {}),
    });
    auto s = decode<ProtoSessionControlSignal>(versions);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->handshake_versions, (std::vector<uint32_t>{1, 2, 300, 4}));

    // 1.5 alone, then 2.0 and 4.0 packed.
    const Bytes floats = cat({float32(2, 1.5f), delimited(2, bytes({0, 0, 0, 0x40, 0, 0, 0x80, 0x40}))});
    // A packed run has no element count; its eight bytes are two floats of four.
    auto feature = decode<ProtoCognitiveLoadInputFeature>(delimited(4, floats));
    ASSERT_TRUE(feature.ok()) << feature.error().message();
    EXPECT_EQ(feature->features->values_flat, (std::vector<float>{1.5f, 2.0f, 4.0f}));
}

TEST(OmniceptDecode, VarintsKeepTheirLow32BitsOrAll64) {
    // Width is a 32-bit field, so bit 32 is dropped and 5 remains. The frame number has 64 bits
    // and keeps them all.
    auto image = decode<ProtoCameraImage>(cat({key(3, 0), varint(0x1'0000'0005ull), key(5, 0), varint(~0ull)}));
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(image->width, 5u);
    EXPECT_EQ(image->frame_number, ~0ull);

    // A negative nanos from an int32 sender arrives as ten bytes.
    auto t = decode<ProtoVSync>(delimited(100, delimited(1, cat({key(2, 0), varint(static_cast<uint64_t>(-500000ll))}))));
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->timestamp->system_time->nanos, -500000);
}

TEST(OmniceptDecode, PresenceOfEmptySubMessagesIsKept) {
    // A field of zero length still makes its sub-message present, with default contents.
    // right_gaze was not sent and stays absent, a difference that only the Proto structs record.
    auto eye = decode<ProtoEyeTracking>(cat({delimited(1, {}), delimited(5, float32(3, 2.0f))}));
    ASSERT_TRUE(eye.ok());
    ASSERT_TRUE(eye->left_gaze.has_value());
    EXPECT_EQ(*eye->left_gaze, ProtoEyeGaze{});
    EXPECT_FALSE(eye->right_gaze.has_value());
    ASSERT_TRUE(eye->combined_gaze.has_value());
    EXPECT_EQ(eye->combined_gaze->x, 0.0f);
    EXPECT_EQ(eye->combined_gaze->z, 2.0f);
}

// name appears in failure output only; text is what must follow the common prefix of the error.
struct ErrorCase {
    const char* name;
    Bytes input;
    const char* text;
};

TEST(OmniceptDecode, ErrorsNameTheirCauseAndFieldPath) {
    const char* p = "failed to decode Protobuf message: ";
    // A path runs from the innermost field outwards, because each level adds its name as the error
    // passes up. Faults in a key or an unknown field carry no path, as no known field has been
    // reached. Where sensor_info claims three bytes, its location needs four (key, length, two
    // letters), so the overrun is found after reading. In a varint the tenth byte holds bit 63
    // alone, so 02 there is rejected.
    const std::vector<ErrorCase> cases = {
        {"key above 32 bits", varint(1ull << 35), "invalid key value: 34359738368"},
        {"wire type 6", key(1, 6), "invalid wire type value: 6"},
        {"wire type 7", key(3, 7), "invalid wire type value: 7"},
        {"tag 0", bytes({0x00, 0x01}), "invalid tag value: 0"},
        {"string as varint", bytes({0x20, 0x01}), "ProtoPackageDeclaration.sender: invalid wire type: Varint (expected LengthDelimited)"},
        {"number as string", bytes({0x08 | 2, 0x00}), "ProtoPackageDeclaration.message_type: invalid wire type: LengthDelimited (expected Varint)"},
        {"sub-message as fixed32", cat({key(6, 5), bytes({0, 0, 0, 0})}), "ProtoPackageDeclaration.sensor_info: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
        {"group where a string goes", key(4, 3), "ProtoPackageDeclaration.sender: invalid wire type: StartGroup (expected LengthDelimited)"},
        {"end group outside a group", key(15, 4), "unexpected end group tag"},
        {"end group of another tag", cat({key(15, 3), key(16, 4)}), "unexpected end group tag"},
        {"unended group", key(15, 3), "invalid varint"},
        {"string longer than the input", bytes({0x22, 0x05, 'a'}), "ProtoPackageDeclaration.sender: buffer underflow"},
        {"sub-message longer than the input", bytes({0x32, 0x09, 0x12, 0x00}), "ProtoPackageDeclaration.sensor_info: buffer underflow"},
        {"unknown field longer than the input", bytes({0x7A, 0x03, 0x00}), "buffer underflow"},
        {"fixed64 cut short", cat({key(15, 1), bytes({1, 2, 3})}), "buffer underflow"},
        {"sub-message fields past its length",
         cat({key(6, 2), varint(3), key(2, 2), varint(2), text("ab")}),
         "ProtoPackageDeclaration.sensor_info: delimited length exceeded"},
        {"varint without an end", bytes({0x08, 0x80, 0x80}), "ProtoPackageDeclaration.message_type: invalid varint"},
        {"varint with a tenth byte above 1", bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
         "ProtoPackageDeclaration.message_length: invalid varint"},
        {"eleven-byte varint", bytes({0x18, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
         "ProtoPackageDeclaration.message_length: invalid varint"},
        {"value missing after its key", bytes({0x08}), "ProtoPackageDeclaration.message_type: invalid varint"},
        {"string not UTF-8", bytes({0x22, 0x02, 0xC3, 0x28}), "ProtoPackageDeclaration.sender: invalid string value: data is not UTF-8 encoded"},
        {"device id not UTF-8",
         delimited(6, delimited(1, delimited(1, bytes({0xFF})))),
         "ProtoSensorDeviceId.id: ProtoSensorInfo.device_id: ProtoPackageDeclaration.sensor_info: invalid string value: data is not UTF-8 encoded"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_error<ProtoPackageDeclaration>(c.input), std::string(p) + c.text) << c.name;
    }
}

TEST(OmniceptDecode, ErrorsInsideSensorMessagesNameEveryLevel) {
    // The three wrappers are data (1), timestamp (100) and omnicept_time (3). The innermost body
    // is the key of seconds with no value after it.
    const Bytes body = delimited(1, delimited(100, delimited(3, bytes({0x08}))));
    EXPECT_EQ(decode_error<ProtoEyeTrackingFrame>(body),
              "failed to decode Protobuf message: Timestamp.seconds: ProtoTimestamp.omnicept_time: "
              "ProtoEyeTracking.timestamp: ProtoEyeTrackingFrame.data: invalid varint");
    // The packed run holds a single byte with its continuation bit set, so the number never ends.
    EXPECT_EQ(decode_error<ProtoPpg>(delimited(1, bytes({0x80}))),
              "failed to decode Protobuf message: ProtoPpg.values: invalid varint");
    // A packed run of floats whose length is not a multiple of four.
    EXPECT_EQ(decode_error<ProtoCognitiveLoadInputFeature>(cat({delimited(4, delimited(2, bytes({0, 0, 0}))), bytes({0})})),
              "failed to decode Protobuf message: ProtoNDimArrayFloat.values_flat: "
              "ProtoCognitiveLoadInputFeature.features: delimited length exceeded");
    // The same three bytes as above, but with nothing behind them. There a stray byte completed
    // the float and the run was then found overrun; here the input ends before the fourth byte can
    // be read.
    EXPECT_EQ(decode_error<ProtoCognitiveLoadInputFeature>(delimited(4, delimited(2, bytes({0, 0, 0})))),
              "failed to decode Protobuf message: ProtoNDimArrayFloat.values_flat: "
              "ProtoCognitiveLoadInputFeature.features: buffer underflow");
}

// All opening keys come first and then all closing ones. Each is a single byte, since 15 << 3 | 3
// is 123 and still below 128, and the undefined tag sends the decoder down its skipping path.
Bytes nested_groups(int depth) {
    Bytes out;
    for (int i = 0; i < depth; ++i) out.push_back(15 << 3 | 3);
    for (int i = 0; i < depth; ++i) out.push_back(15 << 3 | 4);
    return out;
}

TEST(OmniceptDecode, NestingStopsAfterOneHundredLevels) {
    // Exactly 100 levels must pass, and the signal behind them proves that skipping ended at the
    // right byte. One more level is refused, so the limit is tested on both sides.
    auto ok = decode<ProtoModuleControlSignal>(cat({nested_groups(100), bytes({0x08, 0x14})}));
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->signal, 20);
    EXPECT_EQ(decode_error<ProtoModuleControlSignal>(nested_groups(101)),
              "failed to decode Protobuf message: recursion limit reached");
    // Deep input far beyond the limit fails the same way instead of exhausting the stack.
    EXPECT_EQ(decode_error<ProtoModuleControlSignal>(nested_groups(100000)),
              "failed to decode Protobuf message: recursion limit reached");
}

TEST(OmniceptRecords, SubscriptionResultsFoldCodesAndUnknownTypes) {
    ProtoSubscriptionResult r;
    // Neither 7 as a result nor 9 as an error is defined, so they fold to Unknown and 0. Message
    // type 8 is not known either and becomes -1, while the texts around it are kept.
    r.result = 7;
    r.error = 9;
    r.subscription = ProtoSubscription{8, std::nullopt, "s", "v"};
    SubscriptionResult out = from_proto_subscription_result(r);
    EXPECT_EQ(out.state, ApprovalState::Unknown);
    EXPECT_EQ(out.error, 0);
    EXPECT_EQ(out.subscription.message_type, -1);
    EXPECT_EQ(out.subscription.sender, "s");
    EXPECT_EQ(out.subscription.sensor, SensorInfo{});

    struct TypeCase {
        uint32_t wire;
        int32_t read;
    };
    // 6, 9 and 43 are kept, but 7 and 44 are not, so a plain upper limit would not do. 0xFFFFFFFB
    // is -5 in 32 bits and must read as -1, not as itself.
    for (auto [wire, read] : std::vector<TypeCase>{{0, 0}, {6, 6}, {7, -1}, {9, 9}, {43, 43}, {44, -1}, {0xFFFFFFFB, -1}}) {
        r.subscription->message_type = wire;
        EXPECT_EQ(from_proto_subscription_result(r).subscription.message_type, read) << wire;
    }
    r.result = 3;
    r.error = 6;
    out = from_proto_subscription_result(r);
    EXPECT_EQ(out.state, ApprovalState::Approved);
    EXPECT_EQ(out.error, 6);
    r.result = 0xFFFFFFFF;  // -1 from an int32 sender
    EXPECT_EQ(from_proto_subscription_result(r).state, ApprovalState::Unknown);

    // With no subscription in the answer at all, the record gets a default one, so readers need no
    // check for absence.
    ProtoSubscriptionResult bare;
    bare.result = 2;
    out = from_proto_subscription_result(bare);
    EXPECT_EQ(out.state, ApprovalState::Pending);
    EXPECT_EQ(out.subscription, Subscription{});
    EXPECT_EQ(fmt::format("{}", ApprovalState::Rejected), "Rejected");
}

}  // namespace
}  // namespace omnicept
