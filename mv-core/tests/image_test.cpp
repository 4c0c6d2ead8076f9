/*
 * Checks the two steps that prepare a camera image: `to_gray` picks or computes one grey byte per
 * pixel from several layouts, and `resize_to_unit_floats` scales grey bytes to floats from 0 to 1,
 * mirrored on request. Both have an `_into` form that reuses the caller's buffer, which the tests
 * check by comparing data pointers. Sizes that do not fit the data give an empty result instead of
 * a read past the end. The two differ on surplus bytes: the grey step ignores them, the resize
 * refuses them. A last test covers the tag byte of `FrameFormat`.
 */
#include <cstdint>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mv_core/image.hpp"

namespace mv_core {

using namespace mv_base;
namespace {

using testing::ElementsAre;
using testing::FloatEq;

// Takes ints so that the tables can use plain numbers; a value outside 0 to 255 would be cut to
// its low 8 bits.
std::vector<uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

TEST(ToGray, ConvertsEachPixelLayout) {
    struct Case {
        PixelFormat format;
        std::vector<uint8_t> data;  // two pixels, then one extra byte that is ignored
        std::vector<uint8_t> grey;
    };
    // Pure red, green and blue give 76, 149 and 28, which add up to 253, yet white gives 255: the
    // weighted channels must be summed before the fraction is dropped. The four-byte layout takes
    // byte 1 of each group, so 1 to 8 gives 2 and 6. The unknown format 200 is read as one grey
    // byte per pixel.
    const Case cases[] = {
        {PixelFormat::Gray8, bytes({10, 20, 99}), bytes({10, 20})},
        {PixelFormat::Rgb24, bytes({255, 255, 255, 255, 0, 0, 99}), bytes({255, 76})},
        {PixelFormat::Rgb24, bytes({0, 255, 0, 0, 0, 255, 99}), bytes({149, 28})},
        {PixelFormat::FourByteSecond, bytes({1, 2, 3, 4, 5, 6, 7, 8, 99}), bytes({2, 6})},
        {PixelFormat::TwoByteFirst, bytes({1, 2, 3, 4, 99}), bytes({1, 3})},
        {PixelFormat::TwoByteSecond, bytes({1, 2, 3, 4, 99}), bytes({2, 4})},
        {PixelFormat::TwoByteFirstB, bytes({1, 2, 3, 4, 99}), bytes({1, 3})},
        {PixelFormat::Gray8Code8, bytes({7, 8, 99}), bytes({7, 8})},
        {static_cast<PixelFormat>(200), bytes({7, 8, 99}), bytes({7, 8})},
    };
    for (const Case& c : cases) {
        auto frame = to_gray(2, 1, c.format, c.data);
        ASSERT_TRUE(frame) << int(c.format);
        EXPECT_EQ(frame->pixels, c.grey) << int(c.format);
        EXPECT_EQ(frame->width, 2u);
        EXPECT_EQ(frame->height, 1u);
        EXPECT_TRUE(frame->is_consistent());
    }
}

TEST(ToGray, RefusesEmptySizesAndShortData) {
    // 64 bytes are enough for each size below, so the first two refusals come from the zero side
    // and not from missing data.
    const std::vector<uint8_t> data(64, 1);
    EXPECT_FALSE(to_gray(0, 4, PixelFormat::Gray8, data));
    EXPECT_FALSE(to_gray(4, 0, PixelFormat::Gray8, data));
    // Format 1 with 3 × n − 1 bytes.
    EXPECT_FALSE(to_gray(3, 2, PixelFormat::Rgb24, std::span(data).first(17)));
    // 3 × 2 pixels of 3 bytes need exactly 18, the smallest buffer that passes.
    EXPECT_TRUE(to_gray(3, 2, PixelFormat::Rgb24, std::span(data).first(18)));
    EXPECT_FALSE(to_gray(2, 2, PixelFormat::FourByteSecond, std::span(data).first(15)));
}

TEST(ToGray, SizesWhoseByteCountWrapsAreRefusedNotRead) {
    // 2^31 × 2^31 × 4 is 2^64, which wraps to 0 in 64-bit arithmetic.
    const std::vector<uint8_t> data(16, 1);
    EXPECT_FALSE(to_gray(0x80000000u, 0x80000000u, PixelFormat::FourByteSecond, data));
    EXPECT_FALSE(to_gray(0xFFFFFFFFu, 0xFFFFFFFFu, PixelFormat::Rgb24, data));
    // Here the count, 2^64 − 2^33 + 1, still fits in 64 bits, so the plain length check has to
    // refuse it.
    EXPECT_FALSE(to_gray(0xFFFFFFFFu, 0xFFFFFFFFu, PixelFormat::Gray8, data));
}

TEST(ToGray, IntoReusesTheBufferAndLeavesItAloneOnRefusal) {
    GrayFrame frame;
    ASSERT_TRUE(to_gray_into(frame, 2, 2, PixelFormat::Gray8, bytes({1, 2, 3, 4})));
    const uint8_t* buffer = frame.pixels.data();
    // Two pixels fit in the room that four took, so the vector must not allocate again.
    ASSERT_TRUE(to_gray_into(frame, 2, 1, PixelFormat::Gray8, bytes({5, 6})));
    EXPECT_EQ(frame.pixels.data(), buffer);
    // Nine bytes are needed and one is given. The frame must keep its last good pixels and size,
    // both of which the next line compares.
    EXPECT_FALSE(to_gray_into(frame, 3, 3, PixelFormat::Gray8, bytes({1})));
    EXPECT_EQ(frame, (GrayFrame{bytes({5, 6}), 2, 1}));
}

// An output pixel x samples the source at (x + 0.5) × source / target − 0.5. For the last case,
// four columns to one, that is 1.5: halfway between columns 1 and 2, so 0 and 255 give 0.5, where
// a mean of all four would give 0.75.
TEST(ResizeToUnitFloats, ScalesWithHalfPixelCentres) {
    EXPECT_THAT(*resize_to_unit_floats(bytes({51}), 1, 1, 3, 2, false),
                ElementsAre(FloatEq(0.2f), FloatEq(0.2f), FloatEq(0.2f), FloatEq(0.2f), FloatEq(0.2f),
                            FloatEq(0.2f)));
    // The sample points are −0.25, 0.25, 0.75 and 1.25; the outer two are clamped to the edge
    // pixels, which gives 0 and 1.
    EXPECT_THAT(*resize_to_unit_floats(bytes({0, 255}), 2, 1, 4, 1, false),
                ElementsAre(FloatEq(0.0f), FloatEq(0.25f), FloatEq(0.75f), FloatEq(1.0f)));
    EXPECT_THAT(*resize_to_unit_floats(bytes({0, 255}), 2, 1, 4, 1, true),
                ElementsAre(FloatEq(1.0f), FloatEq(0.75f), FloatEq(0.25f), FloatEq(0.0f)));
    // Rows interpolate too, and are never mirrored.
    EXPECT_THAT(*resize_to_unit_floats(bytes({0, 255}), 1, 2, 1, 4, true),
                ElementsAre(FloatEq(0.0f), FloatEq(0.25f), FloatEq(0.75f), FloatEq(1.0f)));
    // Downscaling samples only the two nearest columns.
    EXPECT_THAT(*resize_to_unit_floats(bytes({255, 0, 255, 255}), 4, 1, 1, 1, false), ElementsAre(FloatEq(0.5f)));
}

TEST(ResizeToUnitFloats, EmptySizesGiveZerosOrNothing) {
    // An empty target is a success with no floats, not a refusal; the dereference relies on that.
    EXPECT_TRUE(resize_to_unit_floats(bytes({1, 2}), 2, 1, 0, 3, false)->empty());
    EXPECT_TRUE(resize_to_unit_floats(bytes({1, 2}), 2, 1, 3, 0, false)->empty());
    // An empty source whose buffer is empty too counts as consistent and fills the target with
    // zeros.
    EXPECT_EQ(*resize_to_unit_floats({}, 0, 0, 2, 2, false), std::vector<float>(4, 0.0f));
    EXPECT_EQ(*resize_to_unit_floats(GrayFrame{{}, 0, 7}, 2, 1, false), std::vector<float>(2, 0.0f));
}

TEST(ResizeToUnitFloats, RefusesAFrameWhoseBufferDoesNotMatchItsSize) {
    EXPECT_FALSE(resize_to_unit_floats(bytes({1, 2, 3}), 2, 2, 4, 4, false));
    // One byte too many is refused as well, unlike in `to_gray`.
    EXPECT_FALSE(resize_to_unit_floats(GrayFrame{bytes({1, 2, 3, 4, 5}), 2, 2}, 4, 4, false));
    // No data with a huge size is a mismatch, not the empty source that gives zeros.
    EXPECT_FALSE(resize_to_unit_floats({}, 0xFFFFFFFFu, 0xFFFFFFFFu, 4, 4, false));
    // Filled beforehand to show that a refusal clears the output, so no values of an earlier frame
    // stay behind.
    std::vector<float> out(9, 1.0f);
    EXPECT_FALSE(resize_to_unit_floats_into(out, bytes({1}), 2, 2, 3, 3, false));
    EXPECT_TRUE(out.empty());
}

TEST(ResizeToUnitFloats, IntoKeepsItsBufferAcrossFrames) {
    // A uniform image gives 128 / 255 everywhere, whatever the scale or mirroring, so one sampled
    // value is enough.
    const std::vector<uint8_t> src(16 * 16, 128);
    std::vector<float> out;
    ASSERT_TRUE(resize_to_unit_floats_into(out, src, 16, 16, 8, 8, false));
    const float* buffer = out.data();
    ASSERT_TRUE(resize_to_unit_floats_into(out, src, 16, 16, 8, 8, true));
    EXPECT_EQ(out.data(), buffer);
    EXPECT_EQ(out.size(), 64u);
    EXPECT_FLOAT_EQ(out[10], 128.0f / 255.0f);
}

}  // namespace
}  // namespace mv_core

namespace mv_core {
namespace {

TEST(FrameFormat, KeepsAnUnknownTagByteAndNamesIt) {
    EXPECT_EQ(FrameFormat().name(), "Raw");
    EXPECT_EQ(FrameFormat(FrameFormat::Jpeg).name(), "Jpeg");
    EXPECT_EQ(FrameFormat::from_byte(1), FrameFormat::Jpeg);
    const auto other = FrameFormat::from_byte(7);
    EXPECT_TRUE(other.is_other());
    EXPECT_EQ(other.byte(), 7);
    EXPECT_EQ(other.name(), "Other(7)");
    // Unknown tags compare by their byte, so two of them are not equal just because both are
    // unknown.
    EXPECT_NE(other, FrameFormat::from_byte(8));
}

}  // namespace
}  // namespace mv_core
