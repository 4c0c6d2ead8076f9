/*
 * Checks how a VarjoGazeMapper turns gaze and measurement records into eye samples, chiefly
 * through a table of short input sequences. Small builders make the inputs, run() feeds them in
 * order to a fresh mapper and records a Step after each one, and the case's check then compares
 * the steps it cares about. Sequences matter because the mapper carries state from sample to
 * sample: the last gaze, offsets to the combined gaze, lids, pupils and the run of unusable
 * samples. Further tests pin the exact strategy names and feed random record bytes to see that
 * samples stay finite.
 */
#include "mv_providers/varjo/gaze.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varjo_records.hpp"

namespace mv_providers::varjo {
namespace {

using mv_core::EyeSample;
using mv_core::Expression;
using mv_core::ModuleStatus;
using testing::GazeInput;

// The float form goes into openness and pupils, the double form into directions, which the records
// take as doubles.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kNaND = std::numeric_limits<double>::quiet_NaN();

// What one sample gave, with the state it left.
struct Step {
    EyeSample sample;
    ModuleStatus status;
    // Held by value, so a later sample cannot change what an earlier step shows.
    EyeTrack left, right;
};

// Each call makes its own mapper, so no gaze, lid or count passes from one case to the next. Step
// i belongs to input i.
std::vector<Step> run(const GazeMapping& settings, const std::vector<GazeInput>& inputs) {
    VarjoGazeMapper mapper(settings);
    std::vector<Step> steps;
    for (const GazeInput& in : inputs) {
        const auto gaze = testing::gaze_record(in);
        EyeSample sample = mapper.map_gaze(gaze, testing::measurement_record(in));
        // The status is asked for after the mapping and with the same record, so it counts the
        // sample just mapped: of 50 unusable inputs, steps[49] is the first degraded one.
        steps.push_back({sample, mapper.gaze_status(gaze), mapper.left(), mapper.right()});
    }
    return steps;
}

// Starts from the default mapping, so a case states just the settings it depends on and follows
// the defaults for the rest.
GazeMapping with(std::function<void(GazeMapping&)> change) {
    GazeMapping m;
    change(m);
    return m;
}

// Eye statuses run from 0 to 3 in the cases, and with picky tracking only 3 counts as trackable.
// The gaze status defaults to 2, the value that combined gaze and its offsets need.
GazeInput eyes(int64_t left, int64_t right, int64_t gaze_status = 2) {
    GazeInput in;
    in.left_status = left;
    in.right_status = right;
    in.gaze_status = gaze_status;
    return in;
}

// Sets the x directions of the left, right and combined gaze and leaves y at the record's default,
// since the cases compare x alone.
GazeInput looking(double lx, double rx, double cx, int64_t left = 3, int64_t right = 3, int64_t gaze_status = 2) {
    GazeInput in = eyes(left, right, gaze_status);
    in.lx = lx;
    in.rx = rx;
    in.cx = cx;
    return in;
}

// Both eyes default to status 3, so a lid case that says nothing about tracking is not limited or
// capped by it.
GazeInput lids(float left, float right, int64_t left_status = 3, int64_t right_status = 3) {
    GazeInput in = eyes(left_status, right_status);
    in.left_openness = left;
    in.right_openness = right;
    return in;
}

// Lets a case write its samples as one expression inside the table's braces, oldest first.
template <class... Inputs>
std::vector<GazeInput> seq(Inputs... inputs) {
    return {inputs...};
}

std::vector<GazeInput> repeat(const GazeInput& in, size_t count) { return std::vector<GazeInput>(count, in); }

// Takes the first list by value and appends to that copy, so both operands stay as they were.
std::vector<GazeInput> operator+(std::vector<GazeInput> a, const std::vector<GazeInput>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The check is a function and not a list of expected values, because each case looks at other
// fields and often at one step of several.
struct GazeCase {
    std::string name;
    GazeMapping settings;
    std::vector<GazeInput> inputs;
    std::function<void(const std::vector<Step>&)> check;
};

// Raw takes the lid as measured, without a speed limit or a cap by status, which lets the
// threshold arithmetic be checked alone.
const GazeMapping kRaw = with([](GazeMapping& m) { m.openness = OpennessStrategy::Raw; });
const GazeMapping kSpeed = with([](GazeMapping& m) { m.openness = OpennessStrategy::RestrictedSpeed; });

// Openness from restricted_speed's table with the default thresholds.
float measured_for(float openness) { return 0.15f + openness * 0.75f; }

const std::vector<GazeCase>& cases() {
    // A function-local static is built on the first call, when a test runs, by which time kRaw and
    // kSpeed above have been initialised.
    static const std::vector<GazeCase> all = {
        {"both tracked at the start are usable at once, stabilising cycles 1", GazeMapping{},
         seq(looking(0.1, 0.2, 0.15)),
         [](const std::vector<Step>& s) {
             // The countdown applies to an eye that was lost, so the first sample is usable
             // although the default asks for one cycle.
             EXPECT_TRUE(s[0].left.usable && s[0].right.usable);
             EXPECT_FLOAT_EQ(s[0].sample.left.gaze_x, 0.1f);
             EXPECT_FLOAT_EQ(s[0].sample.right.gaze_x, 0.2f);
         }},
        {"an eye back from a loss waits three trackable samples with cycles 3",
         with([](GazeMapping& m) { m.stabilizing_cycles = 3; }),
         seq(eyes(3, 3), eyes(3, 1), eyes(3, 3), eyes(3, 3), eyes(3, 3), eyes(3, 3)),
         [](const std::vector<Step>& s) {
             // Sample 1 loses the right eye. Samples 2, 3 and 4 are trackable but use up the three
             // cycles, and sample 5 is the first one usable again.
             std::vector<bool> usable;
             for (const Step& step : s) usable.push_back(step.right.usable);
             EXPECT_THAT(usable, ::testing::ElementsAre(true, false, false, false, false, true));
         }},
        {"picky tracking refuses compensated eyes", GazeMapping{}, seq(eyes(2, 2)),
         [](const std::vector<Step>& s) { EXPECT_FALSE(s[0].left.usable || s[0].right.usable); }},
        {"without picky tracking compensated eyes are usable",
         with([](GazeMapping& m) { m.picky_tracking = false; }), seq(eyes(2, 2)),
         [](const std::vector<Step>& s) { EXPECT_TRUE(s[0].left.usable && s[0].right.usable); }},
        {"the untracked left eye copies the right before any reference", GazeMapping{},
         seq(looking(0.9, -0.3, 0.0, 0, 3)),
         [](const std::vector<Step>& s) {
             // The left eye has never been usable, so there is no change to follow, and its own
             // 0.9 must not show.
             EXPECT_FLOAT_EQ(s[0].sample.left.gaze_x, -0.3f);
             EXPECT_FLOAT_EQ(s[0].sample.right.gaze_x, -0.3f);
         }},
        {"the untracked right eye moves by the left eye's change since both were usable", GazeMapping{},
         seq(looking(0.1, 0.2, 0.15), looking(0.3, 0.9, 0.0, 3, 1)),
         [](const std::vector<Step>& s) {
             // The right eye was last usable at 0.2 while the left was at 0.1. The left is now at
             // 0.3, a change of 0.2, so the right goes to 0.2 + 0.2 = 0.4 and its recorded 0.9 is
             // ignored.
             EXPECT_FLOAT_EQ(s[1].sample.left.gaze_x, 0.3f);
             EXPECT_FLOAT_EQ(s[1].sample.right.gaze_x, 0.4f);
         }},
        {"without following the untracked eye stays",
         with([](GazeMapping& m) { m.untracked_eye_follows = false; }),
         seq(looking(0.1, 0.2, 0.15), looking(0.3, 0.9, 0.0, 3, 1)),
         [](const std::vector<Step>& s) { EXPECT_FLOAT_EQ(s[1].sample.right.gaze_x, 0.2f); }},
        {"combined gaze moves both eyes by their stored offsets", GazeMapping{},
         seq(looking(0.1, 0.3, 0.2), looking(0.9, 0.9, 0.5, 1, 2)),
         [](const std::vector<Step>& s) {
             // The first sample stores the offsets 0.1 - 0.2 = -0.1 and 0.3 - 0.2 = 0.1. With both
             // eyes unusable, the combined 0.5 gives 0.4 and 0.6, and the status stays active.
             EXPECT_FLOAT_EQ(s[1].sample.left.gaze_x, 0.4f);
             EXPECT_FLOAT_EQ(s[1].sample.right.gaze_x, 0.6f);
             EXPECT_EQ(s[1].status, ModuleStatus::active());
         }},
        {"offsets are kept only with gaze status 2", GazeMapping{},
         seq(looking(0.1, 0.3, 0.2, 3, 3, 1), looking(0.9, 0.9, 0.5, 1, 1)),
         [](const std::vector<Step>& s) {
             // The first sample has gaze status 1, so it stores no offsets and both eyes land on
             // the combined 0.5 itself.
             EXPECT_FLOAT_EQ(s[1].sample.left.gaze_x, 0.5f);
             EXPECT_FLOAT_EQ(s[1].sample.right.gaze_x, 0.5f);
         }},
        {"combined gaze needs gaze status 2", GazeMapping{},
         seq(looking(0.1, 0.3, 0.2), looking(0.9, 0.9, 0.5, 1, 1, 1)),
         [](const std::vector<Step>& s) {
             // The offsets were stored, but the second sample's gaze status of 1 rules the
             // combined gaze out, so both eyes keep their last gaze.
             EXPECT_FLOAT_EQ(s[1].sample.left.gaze_x, 0.1f);
             EXPECT_FLOAT_EQ(s[1].sample.right.gaze_x, 0.3f);
         }},
        {"combined gaze needs its setting", with([](GazeMapping& m) { m.follow_combined_gaze = false; }),
         seq(looking(0.1, 0.3, 0.2), looking(0.9, 0.9, 0.5, 1, 1)),
         [](const std::vector<Step>& s) { EXPECT_FLOAT_EQ(s[1].sample.left.gaze_x, 0.1f); }},
        {"an eye still counting down blocks combined gaze", with([](GazeMapping& m) { m.stabilizing_cycles = 2; }),
         seq(looking(0.1, 0.3, 0.2), looking(0.1, 0.3, 0.2, 1, 1), looking(0.9, 0.9, 0.5, 3, 1)),
         [](const std::vector<Step>& s) {
             // The left eye is trackable again but has cycles left, so it is not usable, and it
             // still keeps the combined gaze out. Following 0.5 would have given 0.4 and 0.6; both
             // eyes hold instead until the countdown ends.
             EXPECT_FALSE(s[2].left.usable);
             EXPECT_FLOAT_EQ(s[2].sample.left.gaze_x, 0.1f);
             EXPECT_FLOAT_EQ(s[2].sample.right.gaze_x, 0.3f);
         }},
        {"raw lids: squint below, wide above, linear between", kRaw,
         seq(lids(0.1f, 0.95f), lids(0.5f, 0.15f)),
         [](const std::vector<Step>& s) {
             // Below 0.15 the lid is shut and the rest becomes squint: 1 - 0.1 / 0.15 = 1/3. Above
             // 0.9 it is fully open and the rest becomes wide: (0.95 - 0.9) / (1 - 0.9) = 0.5.
             EXPECT_FLOAT_EQ(s[0].left.openness, 0);
             EXPECT_NEAR(s[0].left.squint, 1.0f / 3, 1e-5);
             EXPECT_FLOAT_EQ(s[0].right.openness, 1);
             EXPECT_NEAR(s[0].right.wide, 0.5f, 1e-5);
             EXPECT_NEAR(s[1].left.openness, 0.35f / 0.75f, 1e-5);
             EXPECT_FLOAT_EQ(s[1].left.squint, 0);
             EXPECT_FLOAT_EQ(s[1].right.squint, 0);  // exactly at the squeeze threshold
             // Squint also drives the brow pinch and lowerer on its side, and wide drives the
             // inner and outer brow raise, so one lid value reaches several expressions.
             const auto& e = s[0].sample.expressions;
             EXPECT_NEAR(e[Expression::EyeSquintLeft.index()], 1.0f / 3, 1e-5);
             EXPECT_NEAR(e[Expression::BrowPinchLeft.index()], 1.0f / 3, 1e-5);
             EXPECT_NEAR(e[Expression::BrowLowererLeft.index()], 1.0f / 3, 1e-5);
             EXPECT_NEAR(e[Expression::EyeWideRight.index()], 0.5f, 1e-5);
             EXPECT_NEAR(e[Expression::BrowInnerUpRight.index()], 0.5f, 1e-5);
             EXPECT_NEAR(e[Expression::BrowOuterUpRight.index()], 0.5f, 1e-5);
             EXPECT_EQ(e[Expression::EyeSquintRight.index()], 0);
             EXPECT_EQ(e[Expression::EyeWideLeft.index()], 0);
         }},
        {"a squeeze threshold of 0 never squints, a widen threshold of 1 never widens",
         with([](GazeMapping& m) {
             m.openness = OpennessStrategy::Raw;
             m.squeeze_threshold = 0;
             m.widen_threshold = 1;
         }),
         seq(lids(0.0f, 1.0f)),
         [](const std::vector<Step>& s) {
             // Both measurements sit right on their thresholds, where a ratio such as 1 - 0 / 0
             // would be NaN. The extremes must give plain 0 and 1.
             EXPECT_EQ(s[0].left.squint, 0);
             EXPECT_EQ(s[0].left.openness, 0);
             EXPECT_EQ(s[0].right.wide, 0);
             EXPECT_EQ(s[0].right.openness, 1);
         }},
        {"crossed thresholds squint first",
         with([](GazeMapping& m) {
             // A measured 0.5 is both below the squeeze threshold and above the widen threshold,
             // so the order of the two tests decides the result: squint wins with 1 - 0.5 / 0.6,
             // about 0.167.
             m.openness = OpennessStrategy::Raw;
             m.squeeze_threshold = 0.6f;
             m.widen_threshold = 0.4f;
         }),
         seq(lids(0.5f, 0.5f)), [](const std::vector<Step>& s) { EXPECT_NEAR(s[0].left.squint, 1 - 0.5f / 0.6f, 1e-5); }},
        {"restricted speed: an untracked lid may open by less than the limit", kSpeed,
         seq(lids(measured_for(0.2f), 1, 3), lids(measured_for(0.25f), 1, 1)),
         [](const std::vector<Step>& s) { EXPECT_NEAR(s[1].left.openness, 0.25f, 1e-5); }},
        {"restricted speed: a faster opening keeps lid, squint and wide", kSpeed,
         seq(lids(0.075f, 1, 3), lids(0.5f, 1, 1)),
         [](const std::vector<Step>& s) {
             // The first sample gives 1 - 0.075 / 0.15 = 0.5 squint on a shut lid. The second
             // would open it to about 0.47 at once while untracked, so the whole lid state is
             // refused, not just the openness.
             EXPECT_EQ(s[1].left.openness, 0);
             EXPECT_NEAR(s[1].left.squint, 0.5f, 1e-5);
         }},
        {"restricted speed: the lid rises by 0.15 only while tracked", kSpeed,
         seq(lids(measured_for(0.2f), 1, 3), lids(measured_for(0.35f), 1, 1), lids(measured_for(0.35f), 1, 3)),
         [](const std::vector<Step>& s) {
             // The same step from 0.2 to 0.35 is refused at status 1 and taken at status 3. The
             // refused sample leaves 0.2 as the base for the next comparison.
             EXPECT_NEAR(s[1].left.openness, 0.2f, 1e-5);
             EXPECT_NEAR(s[2].left.openness, 0.35f, 1e-5);
         }},
        {"restricted speed: a closing lid always passes", kSpeed,
         seq(lids(measured_for(0.2f), 1, 3), lids(measured_for(0.05f), 1, 0)),
         [](const std::vector<Step>& s) { EXPECT_NEAR(s[1].left.openness, 0.05f, 1e-5); }},
        {"restricted speed: a tracked eye still counting down is limited",
         with([](GazeMapping& m) { m.stabilizing_cycles = 2; }),
         seq(lids(measured_for(0.0f), 1, 3), lids(measured_for(0.0f), 1, 1), lids(measured_for(0.9f), 1, 3)),
         [](const std::vector<Step>& s) { EXPECT_NEAR(s[2].left.openness, 0.0f, 1e-5); }},
        {"hybrid caps the lid by status and drops wide",
         with([](GazeMapping& m) { m.openness = OpennessStrategy::Hybrid; }),
         seq(lids(0.95f, 0.95f, 1, 3), lids(0.5f, 0.5f, 0, 2)),
         [](const std::vector<Step>& s) {
             // Status 1 caps the left lid at 0.5 and drops the wide of 0.5 that the same
             // measurement gives the right eye at status 3. In the second sample status 0 caps
             // 0.47 to 0.25, while status 2 lets it through.
             EXPECT_FLOAT_EQ(s[0].left.openness, 0.5f);
             EXPECT_EQ(s[0].left.wide, 0);
             EXPECT_FLOAT_EQ(s[0].right.openness, 1.0f);
             EXPECT_NEAR(s[0].right.wide, 0.5f, 1e-5);
             EXPECT_FLOAT_EQ(s[1].left.openness, 0.25f);
             EXPECT_NEAR(s[1].right.openness, 0.35f / 0.75f, 1e-5);
         }},
        {"stepped and bool lids follow the status only",
         with([](GazeMapping& m) { m.openness = OpennessStrategy::Stepped; }),
         seq(lids(0.0f, 0.0f, 1, 2), lids(0.0f, 0.0f, 0, 3)),
         [](const std::vector<Step>& s) {
             // The openness is the status divided by 3. The measured 0 would squint under the raw
             // strategy, so the absent squint shows that it is not read.
             EXPECT_FLOAT_EQ(s[0].left.openness, 1.0f / 3);
             EXPECT_FLOAT_EQ(s[0].right.openness, 2.0f / 3);
             EXPECT_FLOAT_EQ(s[1].left.openness, 0);
             EXPECT_FLOAT_EQ(s[1].right.openness, 1);
             EXPECT_EQ(s[1].left.squint, 0);
         }},
        {"bool lids open from status 2", with([](GazeMapping& m) { m.openness = OpennessStrategy::Bool; }),
         seq(lids(0.0f, 0.0f, 1, 2)),
         [](const std::vector<Step>& s) {
             EXPECT_EQ(s[0].left.openness, 0);
             EXPECT_EQ(s[0].right.openness, 1);
         }},
        {"pupils: a diameter of 0, below 0 or not finite keeps the previous one", GazeMapping{},
         [] {
             // One bad diameter per sample follows a good 4.0, which becomes 0.4. The right eye
             // has had no usable diameter before its infinity, so it is still 0.
             std::vector<GazeInput> in(4, eyes(3, 3));
             in[0].left_pupil = 4.0f;
             in[1].left_pupil = 0.0f;
             in[2].left_pupil = -1.0f;
             in[3].left_pupil = kNaN;
             in[3].right_pupil = std::numeric_limits<float>::infinity();
             return in;
         }(),
         [](const std::vector<Step>& s) {
             for (const Step& step : s) EXPECT_FLOAT_EQ(step.sample.left.pupil, 0.4f);
             EXPECT_EQ(s[3].sample.right.pupil, 0);
         }},
        {"a pupil is kept for an eye that is not usable", GazeMapping{},
         [] {
             std::vector<GazeInput> in{eyes(3, 3), eyes(1, 3)};
             in[0].left_pupil = 4.0f;
             in[1].left_pupil = 6.0f;
             in[1].right_pupil = 5.0f;
             return in;
         }(),
         [](const std::vector<Step>& s) {
             // At status 1 the left eye's 6.0 is ignored and 0.4 stays, while the right eye takes
             // its 5.0 as 0.5 in the same sample.
             EXPECT_FLOAT_EQ(s[1].sample.left.pupil, 0.4f);
             EXPECT_FLOAT_EQ(s[1].sample.right.pupil, 0.5f);
         }},
        {"fifty samples without a moved gaze give eyes not tracked", GazeMapping{}, repeat(eyes(1, 0, 1), 50),
         [](const std::vector<Step>& s) {
             // Pins both sides of the limit: the 49th sample is still active and the 50th is
             // degraded. Status 0 is worded as invalid.
             EXPECT_EQ(s[48].status, ModuleStatus::active());
             EXPECT_EQ(s[49].status, ModuleStatus::degraded("eyes not tracked (left visible, right invalid)"));
         }},
        {"the limit is a hundred samples at 200 Hz", with([](GazeMapping& m) { m.hz200 = true; }),
         repeat(eyes(2, -1, 1), 100),
         [](const std::vector<Step>& s) {
             // Twice the samples at twice the rate keep the limit at half a second. A status of
             // -1, outside the named range, is also worded as invalid.
             EXPECT_EQ(s[98].status, ModuleStatus::active());
             EXPECT_EQ(s[99].status, ModuleStatus::degraded("eyes not tracked (left compensated, right invalid)"));
         }},
        {"gaze status 0 counts as unusable and names the calibration", GazeMapping{}, repeat(eyes(3, 3, 0), 50),
         [](const std::vector<Step>& s) {
             // Both eyes have status 3 here, so the gaze status alone makes the samples unusable
             // and chooses the message.
             EXPECT_EQ(s[49].status, ModuleStatus::degraded("gaze status invalid (calibrate in Varjo Base?)"));
         }},
        {"one moved gaze gives Active again", with([](GazeMapping& m) { m.stabilizing_cycles = 0; }), repeat(eyes(1, 1, 1), 60) + seq(eyes(3, 1, 1)),
         [](const std::vector<Step>& s) {
             // With 0 cycles the left eye is usable on its first tracked sample. One cycle would
             // still hold it back in sample 60.
             EXPECT_EQ(s[59].status.kind, ModuleStatus::Kind::Degraded);
             EXPECT_EQ(s[60].status, ModuleStatus::active());
         }},
        // Values that are not finite keep what the eye had for that sample.
        {"a NaN direction keeps the gaze, its reference and its offset", GazeMapping{},
         seq(looking(0.1, 0.3, 0.2), looking(kNaND, 0.4, kNaND), looking(0.5, 0.9, 0.0, 3, 1),
             looking(0.0, 0.0, 0.7, 1, 1)),
         [](const std::vector<Step>& s) {
             // The left eye keeps 0.1 as gaze and reference while the right moves to 0.4. In the
             // third sample the right follows the left: 0.4 + (0.5 - 0.1) = 0.8. The NaN combined
             // gaze changed no offset, so the fourth uses -0.1 and 0.1 around 0.7.
             EXPECT_FLOAT_EQ(s[1].sample.left.gaze_x, 0.1f);
             EXPECT_FLOAT_EQ(s[1].sample.right.gaze_x, 0.4f);
             EXPECT_FLOAT_EQ(s[2].sample.right.gaze_x, 0.5f - 0.1f + 0.4f);
             EXPECT_FLOAT_EQ(s[3].sample.left.gaze_x, 0.7f - 0.1f);
             EXPECT_NEAR(s[3].sample.right.gaze_x, 0.7f + 0.1f, 1e-5);  // the offset of the first sample
         }},
        {"a direction beyond float's range keeps the gaze", GazeMapping{},
         seq(looking(0.1, 0.3, 0.2), looking(1e300, -1e300, 0.2)),
         [](const std::vector<Step>& s) {
             // 1e300 is finite as a double but far above float's maximum of about 3.4e38, so a
             // finiteness check made on the double alone would let it through.
             EXPECT_FLOAT_EQ(s[1].sample.left.gaze_x, 0.1f);
             EXPECT_FLOAT_EQ(s[1].sample.right.gaze_x, 0.3f);
         }},
        {"a NaN or infinite openness keeps the lid", kRaw,
         seq(lids(0.1f, 0.95f), lids(kNaN, std::numeric_limits<float>::infinity())),
         [](const std::vector<Step>& s) {
             // Squint and wide are kept together with the openness. An infinity taken as merely
             // above the widen threshold would otherwise open the eye wide.
             EXPECT_NEAR(s[1].left.squint, 1.0f / 3, 1e-5);
             EXPECT_FLOAT_EQ(s[1].right.openness, 1);
             EXPECT_NEAR(s[1].right.wide, 0.5f, 1e-5);
         }},
        {"a NaN openness never reaches restricted speed either", kSpeed,
         seq(lids(measured_for(0.2f), 1, 3), lids(kNaN, 1, 3)),
         [](const std::vector<Step>& s) { EXPECT_NEAR(s[1].sample.left.openness, 0.2f, 1e-5); }},
    };
    return all;
}

TEST(VarjoGazeMapper, Cases) {
    for (const GazeCase& c : cases()) {
        // Names the case in each failure, which would otherwise point at a line shared by the
        // whole table.
        SCOPED_TRACE(c.name);
        c.check(run(c.settings, c.inputs));
    }
}

TEST(ParseOpennessStrategy, NamesAreExact) {
    EXPECT_EQ(*parse_openness_strategy("bool"), OpennessStrategy::Bool);
    EXPECT_EQ(*parse_openness_strategy("stepped"), OpennessStrategy::Stepped);
    EXPECT_EQ(*parse_openness_strategy("raw"), OpennessStrategy::Raw);
    EXPECT_EQ(*parse_openness_strategy("restricted_speed"), OpennessStrategy::RestrictedSpeed);
    EXPECT_EQ(*parse_openness_strategy("hybrid"), OpennessStrategy::Hybrid);
    // Another case, a leading space, an empty name and a hyphen for the underscore are refused:
    // nothing is trimmed or folded, and the message quotes the name as given.
    for (const char* bad : {"Hybrid", " raw", "", "restricted-speed"}) {
        const auto r = parse_openness_strategy(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(),
                  fmt::format("unknown openness strategy '{}' (bool, stepped, raw, restricted_speed, hybrid)", bad));
    }
}

bool all_finite(const EyeSample& s) {
    // Goes through pointers, so both eyes are read in place and share one list of checked values.
    for (const auto* eye : {&s.left, &s.right})
        for (float v : {eye->gaze_x, eye->gaze_y, eye->openness, eye->pupil})
            if (!std::isfinite(v)) return false;
    for (float v : s.expressions)
        if (!std::isfinite(v)) return false;
    return true;
}

// Any bytes the runtime may hand over, after finite samples, with any
// settings the build can make: every sample stays finite.
TEST(VarjoGazeMapper, AnyRecordBytesAfterFiniteOnesGiveFiniteSamples) {
    // A fixed seed repeats the same draws from run to run, so a reported trial and sample number
    // can be reached again.
    std::mt19937_64 rng(20261217);
    // Reaches below 0 and above 1, so thresholds also come out crossed or beyond the range of a
    // measured openness.
    std::uniform_real_distribution<float> unit(-0.5f, 1.5f);
    for (int trial = 0; trial < 300; ++trial) {
        GazeMapping settings;
        settings.stabilizing_cycles = uint32_t(rng() % 4);
        settings.squeeze_threshold = unit(rng);
        settings.widen_threshold = unit(rng);
        settings.max_open_speed = unit(rng);
        settings.hz200 = rng() & 1;
        settings.picky_tracking = rng() & 1;
        settings.untracked_eye_follows = rng() & 1;
        settings.follow_combined_gaze = rng() & 1;
        // Reaches all the strategies if they are numbered 0 to 4; adding one means raising the 5.
        settings.openness = OpennessStrategy(rng() % 5);
        VarjoGazeMapper mapper(settings);
        // Finite samples come first because a refused value keeps the previous one, and that has
        // to be finite for the later check to mean anything.
        for (int i = 0; i < 3; ++i) {
            GazeInput in = looking(unit(rng), unit(rng), unit(rng), int64_t(rng() % 4), int64_t(rng() % 4),
                                   int64_t(rng() % 3));
            in.left_openness = unit(rng);
            in.right_openness = unit(rng);
            in.left_pupil = unit(rng) * 8;
            ASSERT_TRUE(all_finite(mapper.map_gaze(testing::gaze_record(in), testing::measurement_record(in))));
        }
        for (int i = 0; i < 20; ++i) {
            VarjoGazeRecord gaze;
            VarjoMeasurementRecord measurement;
            // The cast keeps the low eight bits of each draw, so a field can hold a NaN, an
            // infinity or a huge number. About half of the records then get their three status
            // fields overwritten.
            for (auto& b : gaze.bytes) b = std::byte(rng());
            for (auto& b : measurement.bytes) b = std::byte(rng());
            // Statuses mostly in range, so that the mapping's branches run.
            if (rng() & 1)
                for (size_t offset : {168u, 176u, 184u}) testing::put(gaze.bytes.data(), offset, int64_t(rng() % 4));
            const EyeSample sample = mapper.map_gaze(gaze, measurement);
            ASSERT_TRUE(all_finite(sample)) << "trial " << trial << " sample " << i;
            (void)mapper.gaze_status(gaze);
        }
    }
}

}  // namespace
}  // namespace mv_providers::varjo
