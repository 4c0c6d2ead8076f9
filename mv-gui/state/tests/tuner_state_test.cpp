// test-labels: unit
// Mirror channels, rule names and targets, and how the tuner opens, over
// every channel the tuner can be opened on.
#include "mv_gui/tuner_state.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mv_gui {

using namespace mv_runtime;
namespace {

using mv_core::AdjustChannel;

// The expected naming of one channel. A row's position in kNaming is the channel's ordinal, so a
// row moved out of place is compared with the wrong channel and fails on its name.
struct Naming {
    const char* name;
    // Empty rather than null, so it can be compared as a string and its first character can be
    // tested for "has a mirror".
    const char* mirror;  // "" for none
    // The name without its side: EyeSquintLeft and EyeSquintRight share EyeSquint. A channel
    // without a mirror repeats its full name here; the Upper in MouthRaiserUpper is not a side and
    // stays.
    const char* base;
};

// Every channel in its order: 88 expressions, the eye quantities Left and
// Right, the pupil dilation.
const Naming kNaming[] = {
        {"EyeSquintRight", "EyeSquintLeft", "EyeSquint"},
        {"EyeSquintLeft", "EyeSquintRight", "EyeSquint"},
        {"EyeWideRight", "EyeWideLeft", "EyeWide"},
        {"EyeWideLeft", "EyeWideRight", "EyeWide"},
        {"BrowPinchRight", "BrowPinchLeft", "BrowPinch"},
        {"BrowPinchLeft", "BrowPinchRight", "BrowPinch"},
        {"BrowLowererRight", "BrowLowererLeft", "BrowLowerer"},
        {"BrowLowererLeft", "BrowLowererRight", "BrowLowerer"},
        {"BrowInnerUpRight", "BrowInnerUpLeft", "BrowInnerUp"},
        {"BrowInnerUpLeft", "BrowInnerUpRight", "BrowInnerUp"},
        {"BrowOuterUpRight", "BrowOuterUpLeft", "BrowOuterUp"},
        {"BrowOuterUpLeft", "BrowOuterUpRight", "BrowOuterUp"},
        {"NasalDilationRight", "NasalDilationLeft", "NasalDilation"},
        {"NasalDilationLeft", "NasalDilationRight", "NasalDilation"},
        {"NasalConstrictRight", "NasalConstrictLeft", "NasalConstrict"},
        {"NasalConstrictLeft", "NasalConstrictRight", "NasalConstrict"},
        {"NoseSneerRight", "NoseSneerLeft", "NoseSneer"},
        {"NoseSneerLeft", "NoseSneerRight", "NoseSneer"},
        {"CheekSquintRight", "CheekSquintLeft", "CheekSquint"},
        {"CheekSquintLeft", "CheekSquintRight", "CheekSquint"},
        {"CheekPuffRight", "CheekPuffLeft", "CheekPuff"},
        {"CheekPuffLeft", "CheekPuffRight", "CheekPuff"},
        {"CheekSuckRight", "CheekSuckLeft", "CheekSuck"},
        {"CheekSuckLeft", "CheekSuckRight", "CheekSuck"},
        {"JawOpen", "", "JawOpen"},
        {"JawRight", "JawLeft", "Jaw"},
        {"JawLeft", "JawRight", "Jaw"},
        {"JawForward", "", "JawForward"},
        {"JawBackward", "", "JawBackward"},
        {"JawClench", "", "JawClench"},
        {"JawMandibleRaise", "", "JawMandibleRaise"},
        {"MouthClosed", "", "MouthClosed"},
        {"LipSuckUpperRight", "LipSuckUpperLeft", "LipSuckUpper"},
        {"LipSuckUpperLeft", "LipSuckUpperRight", "LipSuckUpper"},
        {"LipSuckLowerRight", "LipSuckLowerLeft", "LipSuckLower"},
        {"LipSuckLowerLeft", "LipSuckLowerRight", "LipSuckLower"},
        {"LipSuckCornerRight", "LipSuckCornerLeft", "LipSuckCorner"},
        {"LipSuckCornerLeft", "LipSuckCornerRight", "LipSuckCorner"},
        {"LipFunnelUpperRight", "LipFunnelUpperLeft", "LipFunnelUpper"},
        {"LipFunnelUpperLeft", "LipFunnelUpperRight", "LipFunnelUpper"},
        {"LipFunnelLowerRight", "LipFunnelLowerLeft", "LipFunnelLower"},
        {"LipFunnelLowerLeft", "LipFunnelLowerRight", "LipFunnelLower"},
        {"LipPuckerUpperRight", "LipPuckerUpperLeft", "LipPuckerUpper"},
        {"LipPuckerUpperLeft", "LipPuckerUpperRight", "LipPuckerUpper"},
        {"LipPuckerLowerRight", "LipPuckerLowerLeft", "LipPuckerLower"},
        {"LipPuckerLowerLeft", "LipPuckerLowerRight", "LipPuckerLower"},
        {"MouthUpperUpRight", "MouthUpperUpLeft", "MouthUpperUp"},
        {"MouthUpperUpLeft", "MouthUpperUpRight", "MouthUpperUp"},
        {"MouthUpperDeepenRight", "MouthUpperDeepenLeft", "MouthUpperDeepen"},
        {"MouthUpperDeepenLeft", "MouthUpperDeepenRight", "MouthUpperDeepen"},
        {"MouthLowerDownRight", "MouthLowerDownLeft", "MouthLowerDown"},
        {"MouthLowerDownLeft", "MouthLowerDownRight", "MouthLowerDown"},
        {"MouthUpperRight", "MouthUpperLeft", "MouthUpper"},
        {"MouthUpperLeft", "MouthUpperRight", "MouthUpper"},
        {"MouthLowerRight", "MouthLowerLeft", "MouthLower"},
        {"MouthLowerLeft", "MouthLowerRight", "MouthLower"},
        {"MouthCornerPullRight", "MouthCornerPullLeft", "MouthCornerPull"},
        {"MouthCornerPullLeft", "MouthCornerPullRight", "MouthCornerPull"},
        {"MouthCornerSlantRight", "MouthCornerSlantLeft", "MouthCornerSlant"},
        {"MouthCornerSlantLeft", "MouthCornerSlantRight", "MouthCornerSlant"},
        {"MouthFrownRight", "MouthFrownLeft", "MouthFrown"},
        {"MouthFrownLeft", "MouthFrownRight", "MouthFrown"},
        {"MouthStretchRight", "MouthStretchLeft", "MouthStretch"},
        {"MouthStretchLeft", "MouthStretchRight", "MouthStretch"},
        {"MouthDimpleRight", "MouthDimpleLeft", "MouthDimple"},
        {"MouthDimpleLeft", "MouthDimpleRight", "MouthDimple"},
        {"MouthRaiserUpper", "", "MouthRaiserUpper"},
        {"MouthRaiserLower", "", "MouthRaiserLower"},
        {"MouthPressRight", "MouthPressLeft", "MouthPress"},
        {"MouthPressLeft", "MouthPressRight", "MouthPress"},
        {"MouthTightenerRight", "MouthTightenerLeft", "MouthTightener"},
        {"MouthTightenerLeft", "MouthTightenerRight", "MouthTightener"},
        {"TongueOut", "", "TongueOut"},
        {"TongueUp", "", "TongueUp"},
        {"TongueDown", "", "TongueDown"},
        {"TongueRight", "TongueLeft", "Tongue"},
        {"TongueLeft", "TongueRight", "Tongue"},
        {"TongueRoll", "", "TongueRoll"},
        {"TongueBendDown", "", "TongueBendDown"},
        {"TongueCurlUp", "", "TongueCurlUp"},
        {"TongueSquish", "", "TongueSquish"},
        {"TongueFlat", "", "TongueFlat"},
        {"TongueTwistRight", "TongueTwistLeft", "TongueTwist"},
        {"TongueTwistLeft", "TongueTwistRight", "TongueTwist"},
        {"SoftPalateClose", "", "SoftPalateClose"},
        {"ThroatSwallow", "", "ThroatSwallow"},
        {"NeckFlexRight", "NeckFlexLeft", "NeckFlex"},
        {"NeckFlexLeft", "NeckFlexRight", "NeckFlex"},
        {"EyeOpennessLeft", "EyeOpennessRight", "EyeOpenness"},
        {"EyeOpennessRight", "EyeOpennessLeft", "EyeOpenness"},
        {"PupilSizeLeft", "PupilSizeRight", "PupilSize"},
        {"PupilSizeRight", "PupilSizeLeft", "PupilSize"},
        {"EyeGazeXLeft", "EyeGazeXRight", "EyeGazeX"},
        {"EyeGazeXRight", "EyeGazeXLeft", "EyeGazeX"},
        {"EyeGazeYLeft", "EyeGazeYRight", "EyeGazeY"},
        {"EyeGazeYRight", "EyeGazeYLeft", "EyeGazeY"},
        {"PupilDilation", "", "PupilDilation"},
};

TEST(tuner_state, NamingOfEveryChannel) {
    // Fatal on purpose: the loop below indexes kNaming up to the channel count, so a table that is
    // too short would be read past its end.
    ASSERT_EQ(std::size(kNaming), mv_core::kAdjustChannelCount);
    for (size_t i = 0; i < mv_core::kAdjustChannelCount; ++i) {
        const AdjustChannel channel = AdjustChannel::from_ordinal(i);
        const Naming& row = kNaming[i];
        SCOPED_TRACE(row.name);
        // Also fatal: once a name is off, the row describes another channel and the remaining
        // checks would only add noise.
        ASSERT_EQ(mv_core::channel_name(channel), row.name);
        const auto mirror = mirror_channel(channel);
        // A missing mirror is turned into "", the table's own mark for none, so one comparison
        // checks both whether there is a mirror and which one it is.
        EXPECT_EQ(mirror ? std::string(mv_core::channel_name(*mirror)) : "", row.mirror);
        if (mirror) {
            // Mirroring twice must lead back to the start: EyeSquintRight gives EyeSquintLeft,
            // which gives EyeSquintRight again.
            EXPECT_EQ(mirror_channel(*mirror), channel);
        }
        EXPECT_EQ(channel_base_name(channel), row.base);

        // With one side asked for, the rule carries the channel's full name and targets that
        // channel alone, whether or not it has a mirror.
        const TunerRule own = tuner_rule_targets(channel, false);
        EXPECT_EQ(own.name, row.name);
        EXPECT_EQ(own.targets, std::vector<std::string>{row.name});
        const TunerRule both = tuner_rule_targets(channel, true);
        // The first character of "" is the terminating zero, so this is true just for rows that
        // name a mirror.
        if (*row.mirror) {
            // Every row with a mirror has a name ending in Left or Right, so the ending alone
            // tells the side. The shared rule lists the left target first whichever side was
            // asked: EyeSquintRight has left == false and so expects the mirror EyeSquintLeft,
            // then itself, the same list as for EyeSquintLeft.
            const bool left = std::string_view(row.name).ends_with("Left");
            EXPECT_EQ(both.name, row.base);
            EXPECT_EQ(both.targets, (std::vector<std::string>{left ? row.name : row.mirror, left ? row.mirror : row.name}));
        } else {
            // Without a mirror, asking for both sides must change nothing: JawOpen yields the rule
            // JawOpen with the single target JawOpen either way.
            EXPECT_EQ(both.name, own.name);
            EXPECT_EQ(both.targets, own.targets);
        }

        // Without rules every choice opens at ×1 +0, fixed; both sides only
        // where there is a mirror, and never when asked for one side.
        for (auto choice : {BothSidesChoice::Off, BothSidesChoice::On, BothSidesChoice::Auto}) {
            // The empty braces are an empty rule map, so what comes back is the opening state
            // without any stored adjustment.
            const TunerState state = tuner_opening(channel, choice, {});
            EXPECT_EQ(state.channel, channel);
            EXPECT_EQ(state.multiplier, 1.0);
            EXPECT_EQ(state.bias, 0.0);
            EXPECT_EQ(state.range, RangeMode::Fixed);
            EXPECT_FALSE(state.undo_range);
            // On and Auto give the same result here: JawRight opens with both sides, JawOpen does
            // not. Auto parts from On only when a rule for the channel itself exists, which the
            // next test covers.
            EXPECT_EQ(state.both_sides, choice != BothSidesChoice::Off && *row.mirror);
        }
    }
}

// Builds a rule from one number. The bias follows from the multiplier, so a case need not state it
// and it still shows which rule was picked: multiplier 3 gives bias 0.03, multiplier 2 gives 0.02.
// Fields not set here keep the defaults of AdjustmentRule.
AdjustmentRule rule(std::string name, double multiplier, RangeMode range = RangeMode::Fixed) {
    AdjustmentRule r;
    r.name = std::move(name);
    r.multiplier = multiplier;
    // The bias check at the end of the next test repeats this expression; change both together.
    r.bias = multiplier / 100;
    r.range = range;
    return r;
}

// Each case stores some rules, opens the tuner on one channel and checks which rule supplied the
// values and whether both sides are on.
TEST(tuner_state, OpeningPicksTheSharedOrTheOwnRule) {
    struct Case {
        const char* channel;
        std::vector<AdjustmentRule> rules;
        BothSidesChoice choice;
        // A 1 means that no stored rule applies, and the bias is then expected to be 0. A rule in
        // these cases must therefore not use the multiplier 1 itself.
        double multiplier;
        bool both_sides;
        RangeMode range;
    };
    // With EyeSquint at 3 and EyeSquintLeft at 2 both stored, Auto opens the shared rule with both
    // sides on, while Off opens the channel's own. With only its own rule stored, Auto opens a
    // single side. A rule for the opposite side is not borrowed: EyeSquintRight with just an
    // EyeSquintLeft rule opens at 1, both sides on. Names match by exact case, so "jawopen" does
    // nothing for JawOpen.
    const std::vector<Case> cases = {
        {"EyeSquintLeft", {rule("EyeSquintLeft", 2)}, BothSidesChoice::Auto, 2, false, RangeMode::Fixed},
        {"EyeSquintLeft", {rule("EyeSquint", 3, RangeMode::Observed), rule("EyeSquintLeft", 2)}, BothSidesChoice::Auto,
         3, true, RangeMode::Observed},
        {"EyeSquintLeft", {rule("EyeSquint", 3), rule("EyeSquintLeft", 2)}, BothSidesChoice::Off, 2, false,
         RangeMode::Fixed},
        {"EyeSquintRight", {rule("EyeSquintLeft", 2)}, BothSidesChoice::On, 1, true, RangeMode::Fixed},
        {"EyeSquintRight", {rule("EyeSquintLeft", 2)}, BothSidesChoice::Auto, 1, true, RangeMode::Fixed},
        {"EyeOpennessRight", {rule("EyeOpenness", 1.5)}, BothSidesChoice::Auto, 1.5, true, RangeMode::Fixed},
        {"PupilDilation", {rule("PupilDilation", 2, RangeMode::Observed)}, BothSidesChoice::On, 2, false,
         RangeMode::Observed},
        {"PupilDilation", {rule("PupilDilation", 2)}, BothSidesChoice::Auto, 2, false, RangeMode::Fixed},
        {"MouthRaiserUpper", {rule("MouthRaiserUpper", 2)}, BothSidesChoice::Auto, 2, false, RangeMode::Fixed},
        {"JawOpen", {rule("jawopen", 2)}, BothSidesChoice::Auto, 1, false, RangeMode::Fixed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        std::map<std::string, AdjustmentRule> rules;
        // The map is keyed by rule name, so the order in which a case lists its rules has no
        // effect, and a repeated name would keep the last one.
        for (const auto& r : c.rules) rules[r.name] = r;
        std::optional<AdjustChannel> channel;
        // Cases name their channel as text, so the channel is found by comparing the names of all
        // ordinals.
        for (size_t i = 0; i < mv_core::kAdjustChannelCount; ++i)
            if (mv_core::channel_name(AdjustChannel::from_ordinal(i)) == c.channel) channel = AdjustChannel::from_ordinal(i);
        // A misspelt channel name in a case stops the test here, before the empty optional is
        // dereferenced.
        ASSERT_TRUE(channel);
        const TunerState state = tuner_opening(*channel, c.choice, rules);
        EXPECT_EQ(state.multiplier, c.multiplier);
        // Exact comparison holds because rule() computes the bias with the same division: 1.5
        // gives 1.5 / 100 on both sides.
        EXPECT_EQ(state.bias, c.multiplier == 1 ? 0.0 : c.multiplier / 100);
        EXPECT_EQ(state.both_sides, c.both_sides);
        // The range mode must come from the same rule as the multiplier: the shared EyeSquint rule
        // brings Observed with its 3.
        EXPECT_EQ(state.range, c.range);
    }
}

}  // namespace
}  // namespace mv_gui
