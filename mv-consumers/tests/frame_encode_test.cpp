/*
 * Pins down how tracking data turns into avatar messages, from single numbers up to whole frames.
 * The first tests check pure conversions: floats to face blob bytes, and floats to binary bit
 * patterns. The frame tests then fill a snapshot, encode it against an avatar layout through an
 * OSC bundle writer, decode the packets again and compare addresses and arguments in order. The
 * change slots live as long as the fixture, so a second frame within one test sees what the first
 * one sent unless the slots are cleared or the frame is forced. The last tests cover the sender
 * settings that choose the prefix and the layout.
 */
#include "mv_consumers/frame_encode.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "mv_formats/osc_decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_consumers {
namespace {

using mv_core::Expression;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A part is the value held to 0..1, times 255, with the fraction cut off: 0.5 gives 127.5 and so
// 127, and 0.999 gives 254.745 and so 254. NaN has to end at 0 explicitly, since converting it to
// an integer is undefined in C++.
TEST(FaceV1Blob, PartsAndPupilsFollowTheirTables) {
    struct Case {
        float x;
        uint8_t part;
    };
    for (const Case& c : {Case{0.5f, 127}, {1.0f, 255}, {2.0f, 255}, {0.0f, 0}, {-1.0f, 0}, {kNaN, 0},
                          {kInf, 255}, {-kInf, 0}, {0.999f, 254}})
        EXPECT_EQ(face_v1_part(c.x), c.part) << c.x;

    struct Pupil {
        float p;
        float mapped;
    };
    // A positive finite pupil p maps to 2p − 1, held at 1 from above: 0.75 gives 0.5, 0.01 gives
    // −0.98 and 5.0 gives 1. Zero, negative and non-finite input gives the neutral 0 instead; the
    // formula alone would turn 0.0 into −1, a fully narrowed pupil.
    for (const Pupil& c : {Pupil{0.75f, 0.5f}, {0.25f, -0.5f}, {0.0f, 0.0f}, {-0.3f, 0.0f}, {kNaN, 0.0f},
                           {kInf, 0.0f}, {5.0f, 1.0f}, {0.01f, -0.98f}})
        EXPECT_FLOAT_EQ(face_v1_pupil(c.p), c.mapped) << c.p;
}

// Holds one evaluation context with known eye values and weights. Tests read the expected bytes
// from it or overwrite some weights before building the blob.
class FaceV1Payload_ : public ::testing::Test {
protected:
    EvalContext ctx;

    // Each eye is gaze x, gaze y, openness, pupil, and the two eyes differ so that swapped sides
    // show. The weights step by 0.01, which is 2.55 in byte units, so neighbours still differ
    // after truncation: 0.01, 0.02 and 0.03 become 2, 5 and 7.
    void SetUp() override {
        ctx.left = {0.5f, -0.25f, 1.0f, 0.25f};
        ctx.right = {0.5f, 1.0f, 0.0f, 0.75f};
        // Every weight distinct, so a byte at the wrong place shows.
        for (size_t i = 0; i < mv_core::kExpressionCount; ++i)
            ctx.expressions[i] = static_cast<float>(i + 1) / 100.0f;
    }
};

TEST_F(FaceV1Payload_, EyeBytesFollowTheTable) {
    auto blob = build_face_v1_payload(ctx, true, true);
    // Signed values take two bytes, one for each sign, and the unused one stays 0. The left x pair
    // is stored the other way round from the right one, so 0.5 is 127, 0 on the right but 0, 127
    // on the left. The pupils 0.75 and 0.25 are first mapped to 0.5 and −0.5; both positive parts
    // come before both negative parts.
    const uint8_t eyes[14] = {
        127, 0,    // right x: positive, negative part
        255, 0,    // right y
        0, 127,    // left: negative x part first
        0, 63,     // left y −0.25: negative part 63
        255, 0,    // 1 − openness right (0.0), left (1.0)
        127, 0,    // pupils mapped: right 0.5, left −0.5
        0, 127,    // negative parts
    };
    for (size_t i = 0; i < 14; ++i) EXPECT_EQ(blob[i], eyes[i]) << "byte " << i;
}

// Weights start at byte 14 in enum order, except that the two nose sneers come later, at bytes 62
// and 63. Entries they jump over, such as JawOpen, therefore sit two bytes earlier than 14 plus
// their index. The checks sit on both sides of each place where the order breaks.
TEST_F(FaceV1Payload_, WeightsFollowTheBlobOrderWithTheNoseSneersMoved) {
    auto blob = build_face_v1_payload(ctx, true, true);
    auto part = [&](Expression e) { return face_v1_part(ctx.weight(e)); };
    EXPECT_EQ(blob[14], part(Expression::EyeSquintRight));
    EXPECT_EQ(blob[29], part(Expression::NasalConstrictLeft));
    EXPECT_EQ(blob[30], part(Expression::CheekSquintRight));
    EXPECT_EQ(blob[61], part(Expression::MouthUpperDeepenLeft));
    EXPECT_EQ(blob[62], part(Expression::NoseSneerRight));
    EXPECT_EQ(blob[63], part(Expression::NoseSneerLeft));
    EXPECT_EQ(blob[64], part(Expression::MouthLowerDownRight));
    EXPECT_EQ(blob[101], part(Expression::NeckFlexLeft));
    // The weights are a permutation: each appears exactly once.
    std::vector<uint8_t> weights(blob.begin() + 14, blob.end());
    std::vector<uint8_t> all;
    for (auto e : Expression::ALL) all.push_back(part(e));
    // The spot checks above cover only some positions. Because the weights are distinct, comparing
    // without order still fails if one expression is written twice or left out.
    EXPECT_THAT(weights, ::testing::UnorderedElementsAreArray(all));
}

// The eye capability owns the 14 eye bytes and the first 12 weights, bytes 0 to 25; the lip
// capability owns the rest from byte 26. The blob keeps its full size either way. The two non-zero
// checks on bytes 26 and 25 fix the border exactly, and they work because even the smallest
// weight, 0.01, gives a non-zero byte.
TEST_F(FaceV1Payload_, CapabilitiesThatAreOffLeaveTheirBytesZero) {
    auto lip_only = build_face_v1_payload(ctx, false, true);
    for (size_t i = 0; i < 14 + 12; ++i) EXPECT_EQ(lip_only[i], 0) << i;
    EXPECT_NE(lip_only[14 + 12], 0);

    auto eye_only = build_face_v1_payload(ctx, true, false);
    EXPECT_NE(eye_only[14 + 11], 0);
    for (size_t i = 14 + 12; i < kFaceV1PayloadSize; ++i) EXPECT_EQ(eye_only[i], 0) << i;

    auto none = build_face_v1_payload(ctx, false, false);
    EXPECT_THAT(none, ::testing::Each(0));
}

TEST_F(FaceV1Payload_, OutOfRangeWeightsSaturate) {
    ctx.expressions.fill(0.0f);
    ctx.expressions[Expression::JawOpen.index()] = 2.0f;
    ctx.expressions[Expression::EyeSquintRight.index()] = -1.0f;
    ctx.expressions[Expression::TongueOut.index()] = kNaN;
    auto blob = build_face_v1_payload(ctx, true, true);
    // JawOpen has enum index 24, which counts the two nose sneers the blob places later, hence the
    // minus two: it lands at byte 36. TongueOut lies beyond the place the sneers move to, so its
    // offset is the plain index.
    EXPECT_EQ(blob[14 + Expression::JawOpen.index() - 2], 255);
    EXPECT_EQ(blob[14], 0);
    EXPECT_EQ(blob[14 + Expression::TongueOut.index()], 0);
}

// The pattern is the magnitude times 2 to the power of bits, cut to an integer: 0.5 with 4 bits is
// 8, and 0.9 with 16 bits is 58982.4, so 58982. A negative value keeps its magnitude only if the
// target has a sign; otherwise it gives 0.
TEST(BinaryBits, PatternsFollowTheTable) {
    // Values at or very near full scale give all ones rather than the product. With 4 bits, 1.0
    // would become 16, whose low four bits are all zero, so a full value would read as nothing.
    constexpr uint64_t kAll = ~uint64_t{0};
    struct Case {
        float value;
        size_t bits;
        bool sign;
        uint64_t pattern;
    };
    const Case cases[] = {
        {0.5f, 4, false, 8},
        {1.0f, 4, false, kAll},
        {-0.5f, 4, true, 8},
        {-0.5f, 4, false, 0},
        {0.99f, 3, false, 7},  // truncation of 7.92
        {0.999995f, 3, false, kAll},
        {0.99999f, 3, false, 7},  // not above the threshold
        {0.0f, 8, false, 0},
        {-0.0f, 8, false, 0},
        {kNaN, 8, true, 0},
        {kInf, 8, false, kAll},
        {-kInf, 8, true, kAll},
        {-kInf, 8, false, 0},
        {0.5f, 0, true, 0},
        {0.5f, 62, false, uint64_t{1} << 61},
        {0.5f, 200, false, uint64_t{1} << 61},  // the shift stops at 62
        {0.9f, 16, false, 58982},
    };
    for (const auto& c : cases)
        EXPECT_EQ(binary_bit_pattern(c.value, c.bits, c.sign), c.pattern)
            << c.value << " with " << c.bits << " bits, sign " << c.sign;
}

// One consumer output: frames are encoded into it and read back through the
// decoder as (address, arguments) pairs.
struct Sent {
    std::string address;
    std::vector<mv_formats::OscArg> args;
};

// Runs snapshots through the real writer and decoder. Tests change the snapshot between frames and
// rely on the slots remembering the earlier ones.
class FrameEncoding : public ::testing::Test {
protected:
    mv_formats::OscPacketBuffers packets;
    // Remembers what was last sent, across all frames of one test. Tests clear it when a frame
    // must not depend on the one before.
    mv_formats::OscChangeSlots slots;
    mv_core::TrackingSnapshot snapshot;

    // Encodes one frame and returns its messages flattened across packets, in sending order. The
    // writer is new for each frame, but the buffers and slots it works on belong to the fixture.
    // The default kind sends only changes, so an unchanged frame returns an empty vector.
    std::vector<Sent> frame(const std::shared_ptr<const AvatarLayout>& layout, bool eye_on, bool lip_on,
                            bool native_eye = true, mv_formats::OscFrameKind kind = mv_formats::OscFrameKind::Changes) {
        mv_formats::OscBundleWriter w(packets, slots, kind);
        encode_frame(layout, snapshot, eye_on, lip_on, native_eye, w);
        std::vector<Sent> out;
        for (const auto& p : w.finish()) {
            auto d = mv_formats::decode_osc_packet(p);
            // A fatal gtest assertion needs a void function, so a failed decode is recorded and
            // its packet skipped before value() is touched.
            EXPECT_TRUE(d.ok());
            if (!d.ok()) continue;
            for (const auto& e : d.value().packet.bundle().content)
                out.push_back({e.message().address, e.message().args});
        }
        return out;
    }

    static std::vector<std::string> addresses(const std::vector<Sent>& sent) {
        std::vector<std::string> out;
        for (const auto& s : sent) out.push_back(s.address);
        return out;
    }

    // Builds a new layout object on every call, even for the same mode. Tests for unchanged frames
    // must therefore keep one pointer and pass it again.
    static std::shared_ptr<const AvatarLayout> default_layout(SendMode mode = SendMode::float_only()) {
        return std::make_shared<const AvatarLayout>(build_default_layout("FT/v2/", "FT/v2/", mode));
    }

    // Gives the first catalogue index for the name. An unknown name marks the test as failed but
    // still returns 0, so later checks would then run against entry 0.
    static uint64_t index_of(std::string_view name) {
        auto found = indices_by_name(name);
        EXPECT_FALSE(found.empty()) << name;
        return found.empty() ? 0 : found[0];
    }
};

// Both readers throw if the argument is missing or has another type, which gtest reports as a
// failure; a bool sent as a float can't pass unnoticed.
bool bool_arg(const Sent& s) { return std::get<bool>(s.args.at(0).value); }
float float_arg(const Sent& s, size_t i = 0) { return std::get<float>(s.args.at(i).value); }

// The three flags go out even when nothing is tracked, so the avatar is told false instead of
// keeping an old true. Native eye output is enabled here by default, yet sends nothing while the
// eye capability is off.
TEST_F(FrameEncoding, WithBothCapabilitiesOffOnlyTheFlagsAreSentAllFalse) {
    auto sent = frame(default_layout(), false, false);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_THAT(addresses(sent), ::testing::ElementsAre("/avatar/parameters/FT/v2/EyeTrackingActive",
                                                        "/avatar/parameters/FT/v2/LipTrackingActive",
                                                        "/avatar/parameters/FT/v2/ExpressionTrackingActive"));
    for (const auto& s : sent) EXPECT_FALSE(bool_arg(s));
}

TEST_F(FrameEncoding, TheDefaultLayoutSendsFlagsParametersAndBothNativeEyeMessages) {
    auto sent = frame(default_layout(), true, true);
    // 3 flags, 109 floats, gaze and lids.
    ASSERT_EQ(sent.size(), 3u + 109u + 2u);
    EXPECT_TRUE(bool_arg(sent[0]));
    EXPECT_TRUE(bool_arg(sent[1]));
    EXPECT_TRUE(bool_arg(sent[2]));
    EXPECT_EQ(sent[3].address, "/avatar/parameters/FT/v2/EyeLeftX");
    // The native eye messages close the frame, gaze before lids. Other tests find them by counting
    // from the end.
    EXPECT_EQ(sent[sent.size() - 2].address, kEyeGazeAddress);
    EXPECT_EQ(sent.back().address, kEyesClosedAddress);

    // Lip only: the eye entries and the native eye messages are skipped.
    slots.clear();
    auto lip = frame(default_layout(), false, true);
    for (const auto& s : lip) {
        EXPECT_NE(s.address, kEyeGazeAddress);
        EXPECT_NE(s.address, "/avatar/parameters/FT/v2/EyeLeftX");
    }
    EXPECT_THAT(addresses(lip), ::testing::Contains("/avatar/parameters/FT/v2/JawOpen"));
}

// The gaze message holds left pitch, left yaw, right pitch, right yaw, at 45 degrees per unit of
// gaze. Pitch is the negated y, so looking up by 1.0 gives −45. The closed amount is 1 minus the
// mean openness: 1.0 and 0.5 give 0.25, while 2.0 and 2.0 would give −1 and are held at 0.
TEST_F(FrameEncoding, NativeEyeMessagesCarryDegreesAndTheClosedAmount) {
    snapshot.left = {0.0f, 0.0f, 1.0f, 0.0f};
    snapshot.right = {0.0f, 0.0f, 0.5f, 0.0f};
    auto sent = frame(default_layout(), true, false);
    const Sent& gaze = sent[sent.size() - 2];
    ASSERT_EQ(gaze.args.size(), 4u);
    // Gaze (0, 0): pitches are negative zeros, yaws positive zeros.
    EXPECT_TRUE(std::signbit(float_arg(gaze, 0)));
    EXPECT_FALSE(std::signbit(float_arg(gaze, 1)));
    EXPECT_TRUE(std::signbit(float_arg(gaze, 2)));
    EXPECT_EQ(float_arg(gaze, 3), 0.0f);
    EXPECT_FLOAT_EQ(float_arg(sent.back()), 0.25f);

    snapshot.left = {1.0f, 1.0f, 2.0f, 0.0f};
    snapshot.right = {-1.0f, 0.0f, 2.0f, 0.0f};
    sent = frame(default_layout(), true, false);
    // Assigning the new frame to sent destroyed the messages the first reference pointed at, so a
    // new one is taken.
    const Sent& gaze2 = sent[sent.size() - 2];
    EXPECT_FLOAT_EQ(float_arg(gaze2, 0), -45.0f);
    EXPECT_FLOAT_EQ(float_arg(gaze2, 1), 45.0f);
    EXPECT_FLOAT_EQ(float_arg(gaze2, 3), -45.0f);
    EXPECT_FLOAT_EQ(float_arg(sent.back()), 0.0f) << "the closed amount stays inside 0..1";

    auto off = frame(default_layout(), true, true, /*native_eye=*/false);
    EXPECT_THAT(addresses(off), ::testing::Not(::testing::Contains(std::string(kEyeGazeAddress))));
    EXPECT_THAT(addresses(off), ::testing::Not(::testing::Contains(std::string(kEyesClosedAddress))));
}

TEST_F(FrameEncoding, NonFiniteAndHugeValuesLeaveInsideEachEntrysRange) {
    // Returns a pointer into the given vector, valid only while that vector lives. A missing
    // address is recorded as a failure and gives null, so callers test the pointer and the
    // remaining checks still run.
    const auto find = [](const std::vector<Sent>& sent, std::string_view address) -> const Sent* {
        for (const auto& s : sent)
            if (s.address == address) return &s;
        ADD_FAILURE() << address << " not sent";
        return nullptr;
    };
    const std::string v2 = "/avatar/parameters/FT/v2/";
    // Each row feeds one extreme value into both eyes, the pupils and all weights. The expected
    // result depends on the entry's own range: huge negative input gives −1 for the signed
    // EyeLeftX but 0 for JawOpen, which has no negative side. NaN becomes 0.
    const struct {
        const char* name;
        float gaze, weight, pupil;
        std::vector<std::pair<std::string, float>> want;
    } rows[] = {
        // The mean of two huge gazes overflows to infinity before it is held.
        {"huge", 3e38f, 3e38f, 3e38f,
         {{"EyeLeftX", 1.0f}, {"EyeX", 1.0f}, {"JawOpen", 1.0f}, {"PupilDiameterLeft", 1.0f}}},
        {"huge negative", -3e38f, -3e38f, -3e38f,
         {{"EyeLeftX", -1.0f}, {"EyeX", -1.0f}, {"JawOpen", 0.0f}, {"PupilDiameterLeft", -1.0f}}},
        {"infinite", kInf, kInf, kInf, {{"EyeLeftX", 1.0f}, {"JawOpen", 1.0f}, {"PupilDiameterRight", 1.0f}}},
        {"not a number", kNaN, kNaN, kNaN, {{"EyeLeftX", 0.0f}, {"EyeY", 0.0f}, {"JawOpen", 0.0f}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        snapshot = {};
        snapshot.left = {r.gaze, r.gaze, r.weight, r.pupil};
        snapshot.right = {r.gaze, r.gaze, r.weight, r.pupil};
        snapshot.pupil_dilation = r.pupil;
        snapshot.expressions.fill(r.weight);
        // Starts each row with no remembered values, so that no message is held back as unchanged
        // and missed by find.
        slots.clear();
        const auto sent = frame(default_layout(), true, true);
        for (const auto& [name, value] : r.want)
            if (const Sent* s = find(sent, v2 + name)) {
                EXPECT_EQ(float_arg(*s), value) << name;
            }
        for (const auto& s : sent) {
            for (const auto& arg : s.args) {
                const float* f = std::get_if<float>(&arg.value);
                if (!f) continue;
                // The gaze message carries degrees and gets a bound of 90 with a little room for
                // rounding; other floats must stay within −1..1. Bool arguments were skipped
                // above.
                const float limit = s.address == kEyeGazeAddress ? 90.001f : 1.0f;
                EXPECT_TRUE(std::isfinite(*f) && *f >= -limit && *f <= limit) << s.address << " " << *f;
                if (s.address == kEyesClosedAddress) {
                    EXPECT_GE(*f, 0.0f);
                }
            }
        }
        const Sent* gaze = find(sent, kEyeGazeAddress);
        if (gaze && std::isnan(r.gaze)) {
            EXPECT_EQ(float_arg(*gaze, 1), 0.0f);
        }
    }
}

// With native face output, the blob replaces the native gaze and lid messages as well as the
// ordinary entries, though the layout asks for all of them. JawOpen at 0.5 shows up as 127 at byte
// 36 of the blob.
TEST_F(FrameEncoding, AFullFaceLayoutSendsOnlyItsBlob) {
    auto layout = std::make_shared<AvatarLayout>();
    layout->native_face = true;
    layout->native_gaze = true;
    layout->native_lids = true;
    layout->entries.push_back(LayoutEntry{{"/avatar/parameters/JawOpen"}, {}, {}, index_of("v2/JawOpen")});
    snapshot.expressions[mv_core::Expression::JawOpen.index()] = 0.5f;
    auto sent = frame(layout, true, true);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].address, kFaceV1Address);
    const auto& blob = std::get<mv_formats::OscBlob>(sent[0].args.at(0).value);
    ASSERT_EQ(blob.size(), kFaceV1PayloadSize);
    EXPECT_EQ(blob[14 + 22], 127);
    // With both capabilities off no blob is sent at all. An all-zero blob would differ from the
    // one just sent, so the change filter can't be what keeps this frame empty.
    EXPECT_TRUE(frame(layout, false, false).empty());
}

TEST_F(FrameEncoding, BoolThresholdsAreStrict) {
    const uint64_t jaw = index_of("v2/JawOpen");
    const uint64_t eye_x = index_of("v2/EyeLeftX");
    const auto& catalogue = parameter_catalogue().entries;
    // The cases below are built around thresholds 0.0 and 0.5. These checks stop the test early if
    // the catalogue changes, instead of letting it fail with misleading values.
    ASSERT_EQ(catalogue[jaw].bool_rule.mode, BoolRuleMode::Threshold);
    ASSERT_EQ(catalogue[jaw].bool_rule.threshold, 0.0f);
    ASSERT_EQ(catalogue[eye_x].bool_rule.threshold, 0.5f);
    auto layout = std::make_shared<AvatarLayout>();
    layout->entries.push_back(LayoutEntry{{}, {"/avatar/parameters/JawOpen"}, {}, jaw});
    layout->entries.push_back(LayoutEntry{{}, {"/avatar/parameters/EyeLeftX"}, {}, eye_x});

    struct Case {
        float jaw, eye_x;
        bool jaw_bool, eye_bool;
    };
    // A bool is true only when the value is greater than its threshold, so 0.0 and 0.5 exactly
    // give false. NaN gives false too, as every ordered comparison with it does.
    for (const Case& c : {Case{0.0f, 0.5f, false, false}, {0.001f, 0.500001f, true, true}, {kNaN, kNaN, false, false}}) {
        snapshot.expressions[mv_core::Expression::JawOpen.index()] = c.jaw;
        snapshot.left.gaze_x = c.eye_x;
        snapshot.right.gaze_x = c.eye_x;
        const float v = eval_value_source(catalogue[eye_x].source, build_eval_context(snapshot));
        // NaN never equals itself, so the NaN case needs its own test beside the plain comparison.
        ASSERT_TRUE(v == c.eye_x || (std::isnan(v) && std::isnan(c.eye_x))) << "v2/EyeLeftX is the left gaze x";
        auto sent = frame(layout, true, true, true, mv_formats::OscFrameKind::Forced);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(bool_arg(sent[0]), c.jaw_bool) << c.jaw;
        EXPECT_EQ(bool_arg(sent[1]), c.eye_bool) << c.eye_x;
    }
}

// The number of bits in a target sets its scale. 0.5 gives 4 in the three-bit target, so only J4
// is set, and 2 in the two-bit one, so only U2 is set. At −0.5 the signed target keeps those bits
// and sets its sign, the target with no bits sends just the sign, and the unsigned one goes to
// zero.
TEST_F(FrameEncoding, BinaryTargetsSendBitsInOrderThenTheSign) {
    // A signed parameter: JawRight − JawLeft.
    const uint64_t jaw = index_of("v2/JawX");
    auto layout = std::make_shared<AvatarLayout>();
    BinaryTarget signed_target{{{0, "/avatar/parameters/J1"}, {1, "/avatar/parameters/J2"}, {2, "/avatar/parameters/J4"}},
                               "/avatar/parameters/JNegative"};
    BinaryTarget sign_only{{}, "/avatar/parameters/SNegative"};
    BinaryTarget unsigned_target{{{0, "/avatar/parameters/U1"}, {1, "/avatar/parameters/U2"}}, std::nullopt};
    layout->entries.push_back(LayoutEntry{{}, {}, {signed_target, sign_only, unsigned_target}, jaw});

    struct Case {
        float v;
        std::vector<bool> bools;  // J1 J2 J4 JNegative SNegative U1 U2
    };
    const Case cases[] = {
        {0.99f, {true, true, true, false, false, true, true}},
        {0.5f, {false, false, true, false, false, false, true}},
        {-0.5f, {false, false, true, true, true, false, false}},
        {1.0f, {true, true, true, false, false, true, true}},
        {kNaN, {false, false, false, false, false, false, false}},
    };
    for (const auto& c : cases) {
        // Splits the signed value over two weights that are never negative. NaN fails the
        // comparison with zero, so it goes into JawRight and the difference becomes NaN as well.
        snapshot.expressions[mv_core::Expression::JawRight.index()] = c.v < 0.0f ? 0.0f : c.v;
        snapshot.expressions[mv_core::Expression::JawLeft.index()] = c.v < 0.0f ? -c.v : 0.0f;
        // Forced, because bits that stay the same from one case to the next, such as J1 between
        // 0.5 and −0.5, would otherwise be left out and break the fixed list of seven.
        auto sent = frame(layout, false, true, true, mv_formats::OscFrameKind::Forced);
        EXPECT_THAT(addresses(sent),
                    ::testing::ElementsAre("/avatar/parameters/J1", "/avatar/parameters/J2", "/avatar/parameters/J4",
                                           "/avatar/parameters/JNegative", "/avatar/parameters/SNegative",
                                           "/avatar/parameters/U1", "/avatar/parameters/U2"));
        std::vector<bool> got;
        for (const auto& s : sent) got.push_back(bool_arg(s));
        EXPECT_EQ(got, c.bools) << c.v;
    }
}

TEST_F(FrameEncoding, AnIdenticalFrameSendsNothingAndAForcedOneResendsEverything) {
    auto layout = default_layout(SendMode::float_and_binary(8));
    snapshot.expressions[mv_core::Expression::JawOpen.index()] = 0.3f;
    const size_t all = frame(layout, true, true).size();
    // Each of the 109 parameters sends one float and eight bits, 981 messages; signs, flags and
    // native eye messages come on top.
    EXPECT_GT(all, 109u * 9u);
    EXPECT_TRUE(frame(layout, true, true).empty());
    EXPECT_EQ(frame(layout, true, true, true, mv_formats::OscFrameKind::Forced).size(), all);

    // One weight moves: its float and the bits that flip are sent.
    snapshot.expressions[mv_core::Expression::JawOpen.index()] = 0.4f;
    // With eight bits, 0.3 is 76 and 0.4 is 102, which differ in three bits, so JawOpen itself
    // accounts for four messages. The limit of ten leaves room for parameters derived from it.
    auto changed = frame(layout, true, true);
    EXPECT_THAT(addresses(changed), ::testing::Contains("/avatar/parameters/FT/v2/JawOpen"));
    EXPECT_LT(changed.size(), 10u);

    // The same values under a new layout are all sent again.
    EXPECT_EQ(frame(default_layout(SendMode::float_and_binary(8)), true, true).size(), all);
}

// Prefixes are appended to an address part that already ends in a slash, so leading slashes are
// dropped; inner and trailing ones stay. If nothing remains, the main prefix becomes an empty
// string but the binary prefix becomes unset. The with_ methods return changed copies and leave
// the sender as it was.
TEST(OscSenderTest, PrefixesLoseTheirLeadingSlashes) {
    const OscSender s;
    EXPECT_EQ(s.prefix, "FT/v2/");
    EXPECT_FALSE(s.binary_prefix);
    EXPECT_EQ(s.mode.kind, SendModeKind::FloatOnly);
    EXPECT_TRUE(s.native_eye);
    EXPECT_FALSE(s.layout);

    EXPECT_EQ(s.with_prefix("///FT/v2/").prefix, "FT/v2/");
    EXPECT_EQ(s.with_prefix("/").prefix, "");
    EXPECT_EQ(s.with_prefix("a//b/").prefix, "a//b/");
    EXPECT_FALSE(s.with_binary_prefix("//").binary_prefix);
    EXPECT_FALSE(s.with_binary_prefix(std::nullopt).binary_prefix);
    EXPECT_EQ(s.with_binary_prefix("/Bits/").binary_prefix, "Bits/");
}

TEST(OscSenderTest, CopiesShareTheDefaultLayoutCacheAndAvatarLayouts) {
    const OscSender s;
    const OscSender copy = s.with_prefix("FT/v2/");
    // Compares pointers, not contents. The encoder resends everything under a new layout object,
    // so copies that built their own would lose the change filter.
    EXPECT_EQ(s.frame_layout(), copy.frame_layout());
    EXPECT_TRUE(s.frame_layout()->summary.is_default);

    AvatarConfig config;
    config.parameters["FT/v2/JawOpen"] = ParamType::Float;
    const OscSender avatar = s.with_avatar(config);
    ASSERT_TRUE(avatar.layout);
    EXPECT_EQ(avatar.frame_layout(), avatar.layout);
    EXPECT_EQ(avatar.frame_layout()->entries.size(), 1u);
    // Taking the avatar away unsets the layout, which is the state in which the sender uses the
    // default one.
    EXPECT_FALSE(avatar.with_avatar(std::nullopt).layout);
}

}  // namespace
}  // namespace mv_consumers
