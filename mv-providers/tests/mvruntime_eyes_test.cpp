// test-labels: unit
// The Steam Frame's eye values to eye samples: gaze angles, blinks and their
// hold, the eyelid auto-range, Eye Wide, and the eye stream's status. The
// figures are exact: the processing runs in 32-bit floats in a fixed order.
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_providers/mvruntime/eyes.hpp"

namespace mv_providers::mvruntime {
namespace {

using mv_core::EyeSample;
using mv_core::ModuleStatus;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Both eyes get the same values, and the fused and raw vectors are equal, so a test using this
// needn't care which source is picked. Mode -1 lets each eye use its own vector.
EyeParams params(float openness, bool tracked = true, Vec3 gaze = {0.0f, 0.0f, -1.0f}) {
    EyeParams p;
    p.tracked = tracked;
    p.fused_left = p.fused_right = p.raw_left = p.raw_right = gaze;
    p.openness_left = p.openness_right = openness;
    p.gaze_mode = -1;
    return p;
}

// With smoothing and auto-range off, an open eye's openness comes out as it went in, so expected
// values can be written down directly. The remaining settings keep their defaults, blink threshold
// included.
EyeSettings plain() {
    EyeSettings s;
    s.smoothing = 0.0f;
    s.auto_range = false;
    return s;
}

TEST(EyeParams, ValuesMapToFieldsAndGazeModeRoundsAwayFromZero) {
    std::vector<float> v(20);
    // Each slot holds its own index, so a field read from the wrong place shows up as a wrong
    // number. Slots 14 to 16 are not checked.
    for (size_t i = 0; i < 20; ++i) v[i] = float(i);
    // Both ends sit exactly on a rounding boundary: 0.5 must count as tracked, and -0.5 must round
    // to -1 and not to 0.
    v[0] = 0.5f;
    v[19] = -0.5f;
    const EyeParams p = EyeParams::from_values(v);
    EXPECT_TRUE(p.tracked);
    EXPECT_EQ(p.fused_left, (Vec3{2, 3, 4}));
    EXPECT_EQ(p.fused_right, (Vec3{5, 6, 7}));
    EXPECT_EQ(p.raw_left, (Vec3{8, 9, 10}));
    EXPECT_EQ(p.raw_right, (Vec3{11, 12, 13}));
    EXPECT_EQ(p.openness_left, 17.0f);
    EXPECT_EQ(p.openness_right, 18.0f);
    EXPECT_EQ(p.gaze_mode, -1);
    // Covers the far side of the boundaries and bad input: 0.49 is untracked and mode 0, NaN reads
    // as untracked and mode 0, and modes outside the range are clamped, 7 to 1 and minus infinity
    // to -1.
    const struct {
        float tracked, mode;
        bool want_tracked;
        int want_mode;
    } rows[] = {{0.49f, 0.49f, false, 0}, {kNaN, kNaN, false, 0}, {1.0f, 0.5f, true, 1}, {1.0f, 7.0f, true, 1},
                {1.0f, -kInf, true, -1}};
    for (const auto& r : rows) {
        v[0] = r.tracked;
        v[19] = r.mode;
        const EyeParams q = EyeParams::from_values(v);
        EXPECT_EQ(q.tracked, r.want_tracked) << r.tracked;
        EXPECT_EQ(q.gaze_mode, r.want_mode) << r.mode;
    }
}

// Forward is negative z. An x of 0.5 at z -1 is atan(0.5) = 26.565 degrees, and divided by a 45
// degree field that is 0.5903. A useless field of view gives a valid, centred gaze, while a
// useless vector gives an invalid one, which the processor treats as a reason to hold the last
// gaze.
TEST(Gaze, VectorsBecomeAnglesScaledByTheFieldOfView) {
    const struct {
        const char* name;
        Vec3 v;
        float fov;
        Gaze want;
    } rows[] = {
        {"26.565 degrees right", {0.5f, 0.0f, -1.0f}, 45.0f, {true, 0.5903345f, 0.0f}},
        {"26.565 degrees up", {0.0f, 0.5f, -1.0f}, 45.0f, {true, 0.0f, 0.5903345f}},
        {"45 degrees is exactly full", {1.0f, 0.0f, -1.0f}, 45.0f, {true, 1.0f, 0.0f}},
        {"beyond is clamped", {2.0f, 0.0f, -1.0f}, 45.0f, {true, 1.0f, 0.0f}},
        {"and to the left", {-2.0f, -2.0f, -1.0f}, 45.0f, {true, -1.0f, -1.0f}},
        {"no field of view", {0.5f, 0.5f, -1.0f}, 0.0f, {true, 0.0f, 0.0f}},
        {"negative field of view", {0.5f, 0.5f, -1.0f}, -10.0f, {true, 0.0f, 0.0f}},
        {"NaN field of view", {0.5f, 0.5f, -1.0f}, kNaN, {true, 0.0f, 0.0f}},
        {"zero vector", {0.0f, 0.0f, 0.0f}, 45.0f, {false, 0.0f, 0.0f}},
        {"NaN component", {kNaN, 0.0f, -1.0f}, 45.0f, {false, 0.0f, 0.0f}},
        {"infinite component", {0.0f, kInf, -1.0f}, 45.0f, {false, 0.0f, 0.0f}},
    };
    for (const auto& r : rows) {
        EyeSettings s;
        s.gaze_fov_deg = r.fov;
        const GazePair g = gaze_from_params(params(1.0f, true, r.v), s);
        EXPECT_EQ(g.left, r.want) << r.name;
        EXPECT_EQ(g.right, r.want) << r.name;
    }
}

TEST(Gaze, ModeAndSettingPickTheVectors) {
    // Four different x values, so the result reveals which vector was used.
    EyeParams p;
    p.fused_left = {0.1f, 0, -1};
    p.fused_right = {0.2f, 0, -1};
    p.raw_left = {0.3f, 0, -1};
    p.raw_right = {0.4f, 0, -1};
    // Sends the expected vector through the same conversion in mode 0, which reads fused_left, so
    // the comparison is between angles and the test repeats no arithmetic.
    auto x_of = [](const Vec3& v) { return gaze_from_params([&] { EyeParams q; q.fused_left = v; q.gaze_mode = 0; return q; }(), {}).left.x; };
    // Mode 0 gives both eyes the left fused vector and mode 1 the right one, even with raw gaze
    // switched on. The raw setting matters in mode -1, where each eye keeps its own vector.
    const struct {
        int8_t mode;
        bool raw;
        Vec3 left, right;
    } rows[] = {
        {0, true, p.fused_left, p.fused_left},    {1, true, p.fused_right, p.fused_right},
        {-1, true, p.raw_left, p.raw_right},      {-1, false, p.fused_left, p.fused_right},
        {1, false, p.fused_right, p.fused_right},
    };
    for (const auto& r : rows) {
        p.gaze_mode = r.mode;
        EyeSettings s;
        s.raw_gaze = r.raw;
        const GazePair g = gaze_from_params(p, s);
        EXPECT_EQ(g.left.x, x_of(r.left)) << int(r.mode) << r.raw;
        EXPECT_EQ(g.right.x, x_of(r.right)) << int(r.mode) << r.raw;
    }
}

// More strength lowers both the minimum cutoff, from about 1.55 at half to 0.8 at full, and beta,
// from 0.3 to 0.1. A still eye is then smoothed harder and fast movement loosens the filter less.
TEST(Smoothing, GazeFilterParametersFollowTheStrength) {
    const auto half = gaze_filter_params(0.5f);
    EXPECT_EQ(half.min_cutoff, 1.5491934f);
    EXPECT_EQ(half.beta, 0.3f);
    EXPECT_EQ(half.d_cutoff, 1.0f);
    const auto full = gaze_filter_params(1.0f);
    EXPECT_FLOAT_EQ(full.min_cutoff, 0.8f);
    EXPECT_FLOAT_EQ(full.beta, 0.1f);
}

// One datagram of a scripted sequence and the openness it must give.
struct Step {
    // Microseconds, passed straight to the processor. The steps of a row share one processor and
    // must run in time order.
    uint64_t at_us;
    float openness;
    // Compared exactly, for both eyes.
    float want;
};

// In the first row 0.12 is under 0.15 and starts a blink. At 10 ms 0.2 is above the threshold but
// within the hysteresis, so it still counts as closed and restarts the hold, which then ends at 70
// ms and not at 60. In the second row 0.2 passes unchanged, because the blink is already over by
// then.
TEST(EyeProcessor, BlinksAreHeldFor60Milliseconds) {
    const struct {
        const char* name;
        float threshold;
        std::vector<Step> steps;
    } rows[] = {
        {"below the threshold, then again below it plus the hysteresis",
         0.15f,
         {{0, 0.12f, 0.0f}, {10'000, 0.2f, 0.0f}, {40'000, 0.3f, 0.0f}, {69'999, 0.3f, 0.0f}, {70'000, 0.3f, 0.3f}}},
        {"the hold ends at 60 ms after the last closed datagram",
         0.15f,
         {{0, 0.12f, 0.0f}, {59'999, 0.3f, 0.0f}, {60'000, 0.3f, 0.3f}, {70'000, 0.2f, 0.2f}}},
        {"no threshold: only the eye service's closed eye blinks",
         0.0f,
         {{0, 0.05f, 0.05f}, {10'000, 0.01f, 0.0f}, {20'000, 0.05f, 0.0f}, {70'000, 0.05f, 0.05f}}},
        {"a non-finite openness reads as closed",
         0.15f,
         {{0, 0.5f, 0.5f}, {10'000, kNaN, 0.0f}, {20'000, kInf, 0.0f}, {80'000, 0.5f, 0.5f}}},
    };
    for (const auto& r : rows) {
        // The hold lives in the processor, so each row needs a new one.
        EyeProcessor eyes;
        EyeSettings s = plain();
        s.blink_threshold = r.threshold;
        for (const Step& st : r.steps) {
            const EyeSample out = eyes.step(params(st.openness), s, st.at_us);
            EXPECT_EQ(out.left.openness, st.want) << r.name << " at " << st.at_us;
            EXPECT_EQ(out.right.openness, st.want) << r.name << " at " << st.at_us;
            // The input carries no pupil size that these tests set, so the output stays at the
            // neutral middle with no dilation reported.
            EXPECT_EQ(out.left.pupil, 0.5f);
            EXPECT_FALSE(out.dilation);
        }
    }
}

// Walks one processor along a single timeline, so the steps depend on each other: each bad
// datagram must leave the gaze from time 0 in place until tracking has been gone for long enough.
TEST(EyeProcessor, GazeIsHeldThroughBlinksAndBadVectorsAndCentredWhenLost) {
    EyeProcessor eyes;
    const EyeSettings s = plain();
    const Vec3 right = {0.5f, 0.0f, -1.0f};
    EXPECT_EQ(eyes.step(params(0.8f, true, right), s, 0).left.gaze_x, 0.5903345f);
    // A blink, a zero vector, a NaN vector and untracked datagrams keep it.
    EXPECT_EQ(eyes.step(params(0.0f, true, {-1, 0, -1}), s, 10'000).left.gaze_x, 0.5903345f);
    // The blink at 10 ms is held until 70 ms. Waiting until 100 ms makes sure that the zero
    // vector, and not the blink, is what keeps the gaze here.
    EXPECT_EQ(eyes.step(params(0.8f, true, {0, 0, 0}), s, 100'000).left.gaze_x, 0.5903345f);
    EXPECT_EQ(eyes.step(params(0.8f, true, {kNaN, 0, -1}), s, 110'000).left.gaze_x, 0.5903345f);
    // The half second runs from this first untracked datagram and not from the last tracked one at
    // 110 ms: 120,000 + 500,000 = 620,000, so one microsecond earlier the gaze must still be held.
    EXPECT_EQ(eyes.step(params(0.8f, false, {-1, 0, -1}), s, 120'000).left.gaze_x, 0.5903345f);
    EXPECT_EQ(eyes.step(params(0.8f, false, {-1, 0, -1}), s, 619'999).right.gaze_x, 0.5903345f);
    // Half a second untracked: both eyes to the centre, openness still flows.
    const EyeSample lost = eyes.step(params(0.7f, false, {-1, 0, -1}), s, 620'000);
    EXPECT_EQ(lost.left.gaze_x, 0.0f);
    EXPECT_EQ(lost.right.gaze_x, 0.0f);
    EXPECT_EQ(lost.left.openness, 0.7f);
    // Tracking takes effect again at once. This vector is 45 degrees to the left, hence exactly
    // -1.
    EXPECT_EQ(eyes.step(params(0.8f, true, {-1, 0, -1}), s, 630'000).left.gaze_x, -1.0f);
}

TEST(EyeProcessor, SmoothingStartsFromTheFirstValueAndClampsTheTimeStep) {
    EyeSettings s = plain();
    s.smoothing = 0.5f;
    const Vec3 a = {0.5f, 0.0f, -1.0f};
    const Vec3 b = {-0.5f, 0.2f, -1.0f};
    // The first datagram of a session passes unchanged.
    EyeProcessor first;
    // The reference comes from a separate processor with smoothing off, so it shares no state with
    // the one under test.
    const EyeSample unsmoothed = EyeProcessor{}.step(params(0.6f, true, a), plain(), 5'000'000);
    // The filter must start from the first value. Starting from zero would drag the first outputs
    // towards the centre and a closed eye.
    EXPECT_EQ(first.step(params(0.6f, true, a), s, 5'000'000), unsmoothed);

    // 0.5 ms and 2 ms apart are both filtered as 2 ms; 1 s and 0.1 s as 0.1 s.
    auto second_step = [&](uint64_t gap) {
        // A new processor per gap gives both sides of a comparison the same history, leaving the
        // time step as the sole difference.
        EyeProcessor eyes;
        eyes.step(params(0.6f, true, a), s, 1'000'000);
        return eyes.step(params(0.9f, true, b), s, 1'000'000 + gap);
    };
    EXPECT_EQ(second_step(500), second_step(2'000));
    EXPECT_EQ(second_step(1'000'000), second_step(100'000));
    // Guards the two equalities above: they would also hold if the time step were ignored
    // altogether.
    EXPECT_NE(second_step(2'000), second_step(100'000));
    // 10 ms lies inside the clamp range. The filtered gaze must land strictly between the old
    // angle, 0.59, and the new one, -0.59.
    const EyeSample moved = second_step(10'000);
    EXPECT_GT(moved.left.gaze_x, -0.5903345f);  // lags behind the jump
    EXPECT_LT(moved.left.gaze_x, 0.5903345f);

    // Smoothing 0: every step is the unsmoothed value.
    EyeProcessor raw;
    // Alternates between two poses, so an output mixed with the previous datagram would be noticed
    // on the next.
    for (uint64_t t = 0; t < 10; ++t) {
        const EyeSample out = raw.step(params(t % 2 ? 0.9f : 0.6f, true, t % 2 ? b : a), plain(), t * 8'000);
        EXPECT_EQ(out.left.openness, t % 2 ? 0.9f : 0.6f);
    }
}

TEST(EyelidRange, CalibratesAfter45SamplesTakenFromEverySecondOpenValue) {
    EyeProcessor eyes;
    EyeSettings s = plain();
    s.auto_range = true;
    // At or below 0.15 nothing is sampled before calibration.
    for (int i = 0; i < 200; ++i) eyes.step(params(0.15f), s, uint64_t(i) * 8'000);
    // 200 datagrams would be more than enough to calibrate, so a count of zero shows that 0.15
    // itself is excluded. Otherwise a mostly closed eye could set the open level.
    EXPECT_EQ(eyes.left().range.sample_count(), 0u);
    EyeProcessor fresh;
    // Until calibration the raw openness is passed through. 89 datagrams yield 44 samples, one
    // short of the 45 needed.
    for (int i = 0; i < 89; ++i)
        EXPECT_EQ(fresh.step(params(0.8f), s, uint64_t(i) * 8'000).left.openness, 0.8f) << i;
    EXPECT_FALSE(fresh.left().range.calibrated());
    // The 90th open datagram is the 45th sample: open level 0.8, so 0.8
    // reads as fully open and 0.4 as (0.5 − 0.3) ÷ 0.7.
    EXPECT_EQ(fresh.step(params(0.8f), s, 89 * 8'000).left.openness, 1.0f);
    EXPECT_TRUE(fresh.left().range.calibrated());
    EXPECT_EQ(fresh.left().range.open_level(), 0.8f);
    // 0.4 / 0.8 = 0.5 of the open level, and the default closed level is 0.3, which gives about
    // 0.286. The expected value is written as the same float steps, because a rounded constant
    // might not compare equal. The datagram is untracked, so it doesn't alter the range.
    EXPECT_EQ(fresh.step(params(0.4f, false), s, 90 * 8'000).left.openness, (0.4f / 0.8f - 0.3f) / (1.0f - 0.3f));
}

// An open level of exactly 1 makes a dip's depth the same number as its fraction of the open
// level, so the tables below can use one figure for both.
EyelidRange calibrated_at_one() {
    EyelidRange range;
    for (int i = 0; i < 90; ++i) range.update(1.0f);
    EXPECT_TRUE(range.calibrated());
    EXPECT_EQ(range.open_level(), 1.0f);
    return range;
}

void dip(EyelidRange& range, float depth, int datagrams) {
    for (int i = 0; i < datagrams; ++i) range.update(depth);
    // Reopening is what ends a dip and gets it recorded. Without this update the next dip would
    // run on from this one.
    range.update(1.0f);
}

TEST(EyelidRange, PartialBlinksSetTheClosedLevel) {
    const struct {
        const char* name;
        std::vector<std::pair<float, int>> dips;  // depth, datagrams
        // Listed in the order they happened, so taking the median must not sort the stored list
        // itself.
        std::vector<float> want_dips;
        float want_floor;
    } rows[] = {
        {"five dips of three datagrams at 0.3",
         {{0.3f, 3}, {0.3f, 3}, {0.3f, 4}, {0.3f, 3}, {0.3f, 5}},
         {0.3f, 0.3f, 0.3f, 0.3f, 0.3f},
         0.3f},
        {"a dip of one or two datagrams is not recorded", {{0.2f, 1}, {0.2f, 2}}, {}, 0.3f},
        {"the median, upper middle for an even count", {{0.5f, 3}, {0.1f, 3}}, {0.5f, 0.1f}, 0.5f},
        {"the median of three", {{0.5f, 3}, {0.1f, 3}, {0.4f, 3}}, {0.5f, 0.1f, 0.4f}, 0.4f},
        {"eleven dips keep the last nine",
         {{0.1f, 3}, {0.15f, 3}, {0.2f, 3}, {0.25f, 3}, {0.3f, 3}, {0.35f, 3}, {0.4f, 3}, {0.45f, 3}, {0.5f, 3},
          {0.55f, 3}, {0.05f, 3}},
         {0.2f, 0.25f, 0.3f, 0.35f, 0.4f, 0.45f, 0.5f, 0.55f, 0.05f},
         0.35f},
    };
    for (const auto& r : rows) {
        EyelidRange range = calibrated_at_one();
        for (auto [depth, n] : r.dips) {
            dip(range, depth, n);
            EXPECT_EQ(range.dip_state(), EyelidRange::DipState::Open) << r.name;
        }
        EXPECT_EQ(range.dips(), r.want_dips) << r.name;
        EXPECT_EQ(range.floor(), r.want_floor) << r.name;
    }
    // A dip in which the eye service saw the eye shut says nothing.
    EyelidRange range = calibrated_at_one();
    // Three datagrams at 0.3 would be enough to record a dip. The fourth, at 0.01, is a full
    // closure and turns it into a complete blink, which can't tell where a partly closed lid
    // rests.
    range.update(0.3f), range.update(0.3f), range.update(0.3f), range.update(0.01f);
    EXPECT_EQ(range.dip_state(), EyelidRange::DipState::Shut);
    range.update(1.0f);
    EXPECT_TRUE(range.dips().empty());
}

TEST(EyeProcessor, EyeWideSpansTheLearntWideRange) {
    EyeSettings s = plain();
    s.widen = true;
    EyeProcessor off;
    // Widen is on but auto-range is off. Without a learnt range there is nothing to measure a wide
    // eye against, so the output is 0.
    EXPECT_EQ(off.step(params(1.0f), s, 0).expressions[3], 0.0f);  // needs the auto-range

    s.auto_range = true;
    EyeProcessor eyes;
    EXPECT_EQ(eyes.step(params(1.0f), s, 0).expressions[2], 0.0f);  // not calibrated yet
    // Together with the datagram at time 0 this makes 90, which is the 45 samples calibration
    // needs.
    for (int i = 1; i < 90; ++i) eyes.step(params(1.0f), s, uint64_t(i) * 8'000);
    // A reference into the processor, so the bounds read below are the ones that it goes on to
    // use.
    const EyelidRange& range = eyes.left().range;
    ASSERT_TRUE(range.calibrated());
    // A steady openness of 1 leaves the wide range at its narrowest, from 1.02 to 1.07. Eye Wide
    // rises from 0 to 1 between these bounds and stays at 1 beyond them, as the value 5 shows.
    EXPECT_EQ(range.wide_lo(), 1.02f);
    EXPECT_EQ(range.wide_hi(), 1.02f + 0.05f);
    // Untracked datagrams, so the range learns nothing from them.
    auto wide = [&](float raw, uint64_t at) { return eyes.step(params(raw, false), s, at).expressions; };
    EXPECT_EQ(wide(range.wide_lo(), 1'000'000)[3], 0.0f);
    const auto top = wide(range.wide_hi(), 1'010'000);
    EXPECT_EQ(top[3], 1.0f);  // left
    EXPECT_EQ(top[2], 1.0f);  // right
    EXPECT_EQ(wide(5.0f, 1'020'000)[3], 1.0f);
    EXPECT_EQ(wide(0.0f, 1'030'000)[3], 0.0f);  // blinking: no Eye Wide
}

// The test asks for finite values within range, not for particular ones, since such input has no
// meaningful result.
TEST(EyeProcessor, AbsurdOpennessValuesGiveFiniteOutputsInRange) {
    // A few huge values among the samples make the wide bounds infinite, and
    // infinity minus infinity is no number: every output must still be one.
    EyeSettings s = plain();
    s.auto_range = true;
    s.widen = true;
    // Full smoothing puts the filters in play as well. They carry state, so one bad value let in
    // could spoil the datagrams after it.
    s.smoothing = 1.0f;
    EyeProcessor eyes;
    uint64_t t = 0;
    // 80 datagrams give 40 samples, too few to calibrate. The 12 huge ones bring the total to 92,
    // so the 45th sample is reached with huge values in the set.
    for (int i = 0; i < 80; ++i) eyes.step(params(0.2f), s, t += 8'000);
    for (int i = 0; i < 12; ++i) eyes.step(params(3e38f), s, t += 8'000);
    ASSERT_TRUE(eyes.left().range.calibrated());
    // Ordinary values are mixed in after the extreme ones, to show that the processor recovers and
    // that no bad state lingers.
    for (float raw : {3e38f, 0.2f, 1e-30f, -3e38f, kNaN, 0.5f}) {
        const EyeSample out = eyes.step(params(raw), s, t += 8'000);
        for (const auto& eye : {out.left, out.right}) {
            // Comparisons with NaN are false, so this form rejects NaN along with values out of
            // range.
            EXPECT_TRUE(eye.openness >= 0.0f && eye.openness <= 1.0f) << raw;
            EXPECT_TRUE(eye.gaze_x >= -1.0f && eye.gaze_x <= 1.0f) << raw;
        }
        for (float w : out.expressions) EXPECT_TRUE(w >= 0.0f && w <= 1.0f) << raw;
    }
}

// Two waits are told apart. Missing data becomes a fault at 2 s, limit included. Lost tracking is
// reported at 0.6 s but not yet at 0.4 s, so short losses don't make the status flicker.
TEST(EyeStreamStatus, ReportsNothingThenActiveOrWhyNot) {
    using std::chrono::seconds;
    const uint64_t s = 1'000'000;
    const auto no_data = ModuleStatus::degraded(kNoEyeData);
    const auto untracked = ModuleStatus::degraded(kEyesNotTracked);
    const struct {
        const char* name;
        // Times are in microseconds and 0 means that it hasn't happened yet. The wait then counts
        // from the start: a stream begun 0.3 s ago and not tracked so far is still active. In the
        // last row now lies before the start, where a plain unsigned subtraction would wrap to a
        // huge age and report missing data.
        uint64_t start, last_eye, last_tracked;
        bool tracked;
        uint64_t now;
        // Empty means that there is nothing to report yet, which differs from reporting active.
        std::optional<ModuleStatus> want;
    } rows[] = {
        {"no eye data 1.5 s after the start", 10 * s, 0, 0, false, 11 * s + s / 2, std::nullopt},
        {"no eye data 2 s after the start", 10 * s, 0, 0, false, 12 * s, no_data},
        {"eye data 2 s old", 10 * s, 20 * s, 20 * s, true, 22 * s, no_data},
        {"tracked", 10 * s, 20 * s, 20 * s, true, 20 * s + 100'000, ModuleStatus::active()},
        {"untracked, last tracked 0.6 s ago", 0, 20 * s, 20 * s - 500'000, false, 20 * s + 100'000, untracked},
        {"untracked, last tracked 0.4 s ago", 0, 20 * s, 20 * s - 300'000, false, 20 * s + 100'000,
         ModuleStatus::active()},
        {"untracked since the stream started 0.3 s ago", 20 * s - 200'000, 20 * s, 0, false, 20 * s + 100'000,
         ModuleStatus::active()},
        {"a clock before the start", 20 * s, 0, 0, false, 10 * s, std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(eye_stream_status(r.start, r.last_eye, r.last_tracked, r.tracked, r.now, seconds(2)), r.want)
            << r.name;
}

}  // namespace
}  // namespace mv_providers::mvruntime
