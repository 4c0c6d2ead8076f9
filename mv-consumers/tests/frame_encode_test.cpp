#include "mv_consumers/frame_encode.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_consumers {
namespace {

using mv_core::Expression;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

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
    for (const Pupil& c : {Pupil{0.75f, 0.5f}, {0.25f, -0.5f}, {0.0f, 0.0f}, {-0.3f, 0.0f}, {kNaN, 0.0f},
                           {kInf, 0.0f}, {5.0f, 1.0f}, {0.01f, -0.98f}})
        EXPECT_FLOAT_EQ(face_v1_pupil(c.p), c.mapped) << c.p;
}

class FaceV1Payload_ : public ::testing::Test {
protected:
    EvalContext ctx;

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
    EXPECT_THAT(weights, ::testing::UnorderedElementsAreArray(all));
}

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
    EXPECT_EQ(blob[14 + Expression::JawOpen.index() - 2], 255);
    EXPECT_EQ(blob[14], 0);
    EXPECT_EQ(blob[14 + Expression::TongueOut.index()], 0);
}

TEST(BinaryBits, PatternsFollowTheTable) {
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

}  // namespace
}  // namespace mv_consumers
