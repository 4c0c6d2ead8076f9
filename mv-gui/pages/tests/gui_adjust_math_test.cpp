// The slider's arithmetic, the rule card's texts and the new rule's name:
// pure functions, checked over tables of cases.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_gui/adjust_handlers.hpp"
#include "mv_gui/rule_card.hpp"
#include "mv_formats/toml_value.hpp"

namespace mv_gui {

using namespace mv_runtime;
namespace {

using Kind = AdjustField::Kind;
// A NaN compares unequal even to itself, so a NaN result is checked through std::isnan, while the
// tables below feed NaN in and expect an ordinary number or nullopt back.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The comparison is exact on purpose: the result has to be the very double that the decimal
// literal names. A snap that left 1.0300000000000002 in place would put that long number on the
// card and in the saved file.
TEST(gui_adjust_math, SnapGivesTheNearestDecimalMultipleWithHalvesAwayFromZero) {
    struct Case {
        double value, step, expected;
    };
    const Case cases[] = {
        {1.0 + 0.01 + 0.01 + 0.01, 0.01, 1.03},  // 1.0300000000000002 comes back as 1.03
        {0.1 + 0.2, 0.01, 0.3},
        {0.0075, 0.005, 0.01},    // 1.5 steps: away from zero
        {-0.0075, 0.005, -0.01},  // the same below zero
        {0.0125, 0.005, 0.015},
        {0.0024, 0.005, 0.0},
        {-0.0024, 0.005, 0.0},  // never -0
        {2.995, 0.01, 3.0},
        {1.234, 0.01, 1.23},
        {-0.5, 0.005, -0.5},
    };
    for (const Case& c : cases) {
        const double got = snap_to_step(c.value, c.step);
        EXPECT_EQ(got, c.expected) << c.value << " by " << c.step;
        // EXPECT_EQ counts -0.0 and 0.0 as equal, so the sign needs its own check. -0.0024 by
        // 0.005 is -0.48 steps, which rounds to zero from below and would keep the minus sign.
        EXPECT_FALSE(std::signbit(got) && got == 0.0) << c.value;
    }
    // A step of zero or less has no multiples to snap to, so the value comes back as it was, with
    // no division by the step.
    EXPECT_EQ(snap_to_step(1.5, 0.0), 1.5);
    EXPECT_EQ(snap_to_step(1.5, -0.1), 1.5);
    // Values that are not finite pass through unchanged; turning them into a usable number is left
    // to the callers, as the NaN case of the step keys shows.
    EXPECT_TRUE(std::isnan(snap_to_step(kNaN, 0.01)));
    EXPECT_EQ(snap_to_step(kInf, 0.01), kInf);
}

// A key first moves the value by one step, then snaps it, then clamps it. From 2.995 the right key
// reaches about 3.005 and ends at the maximum 3.0; from 5.0 the left key gives 4.99, which is
// clamped to 3.0. At a limit the key still returns a value, the limit itself.
TEST(gui_adjust_math, StepKeysRoundThenHoldToTheRange) {
    struct Case {
        Kind kind;
        double current;
        const char* key;
        // nullopt means that the key is not one of the slider's, which a caller must be able to
        // tell apart from a step that leaves the value where it was.
        std::optional<double> expected;
    };
    const Case cases[] = {
        {Kind::RuleMultiplier, 1.0, "right", 1.01},
        {Kind::RuleMultiplier, 1.02, "up", 1.03},
        {Kind::RuleMultiplier, 1.0, "left", 0.99},
        {Kind::TunerMultiplier, 2.995, "right", 3.0},
        {Kind::TunerMultiplier, 3.0, "right", 3.0},
        {Kind::RuleMultiplier, 5.0, "left", 3.0},  // out of range in the file
        {Kind::RuleMultiplier, 0.37, "home", 1.0},
        {Kind::RuleBias, -0.5, "down", -0.5},
        {Kind::RuleBias, 0.0025, "up", 0.01},  // 0.0075 is 1.5 steps
        {Kind::TunerBias, 0.2, "home", 0.0},
        {Kind::RuleMultiplier, kNaN, "right", 1.01},  // a broken value steps from neutral
        {Kind::RuleMultiplier, 1.0, "end", std::nullopt},
        {Kind::RuleMultiplier, 1.0, "Right", std::nullopt},  // names match exactly
        {Kind::RuleBias, 0.0, "space", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(slider_key_value(slider_range(c.kind), c.current, c.key), c.expected) << c.key << " on " << c.current;
}

TEST(gui_adjust_math, GrabOffsetIsKeptWithinTenPixels) {
    // The thumb sits at x + width * fraction, here 100 + 300 / 3 = 200. The offset is the pointer
    // minus the thumb, so 208 gives 8, and slider_drag_value later subtracts it to keep the thumb
    // from jumping at the press.
    const mv_ui::Bounds track{100, 0, 300, 22};
    // The thumb of a value at a third sits at x = 200.
    EXPECT_EQ(slider_grab_offset(track, 1.0f / 3.0f, 208.0f), 8.0f);
    // Exactly 10 px still counts as a grab of the thumb, on either side. At 11 px the offset is
    // dropped to 0, so the thumb goes to the pointer instead.
    EXPECT_EQ(slider_grab_offset(track, 1.0f / 3.0f, 190.0f), -10.0f);
    EXPECT_EQ(slider_grab_offset(track, 1.0f / 3.0f, 211.0f), 0.0f);
    // Without recorded bounds, or with a NaN fraction, the offset is 0, so nothing undefined is
    // carried into the drag.
    EXPECT_EQ(slider_grab_offset(std::nullopt, 0.5f, 250.0f), 0.0f);
    EXPECT_EQ(slider_grab_offset(track, std::nanf(""), 200.0f), 0.0f);
}

TEST(gui_adjust_math, DragValueFollowsThePointerSnapsToNeutralAndNeverDividesByZero) {
    const mv_ui::Bounds track{100, 0, 300, 22};  // multiplier: 100 px per unit, neutral at x = 200
    // The multiplier runs from 0 to 3 and the bias from -0.5 to 0.5 over the same 300 px, so one
    // pixel is 0.01 of a multiplier but about 0.0033 of a bias. The neutral catch is measured in
    // pixels and is therefore equally wide on both.
    const SliderRange m = slider_range(Kind::RuleMultiplier);
    const SliderRange b = slider_range(Kind::RuleBias);  // 300 px per unit, neutral at x = 250
    struct Case {
        SliderRange range;
        float pointer, grab;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {m, 202.9f, 0, 1.0},     // within 3 px of the neutral tick
        {m, 197.5f, 0, 1.0},
        {m, 204.0f, 0, 1.04},    // 4 px away: the nearest step
        {m, 350.0f, 0, 2.5},
        {m, 10.0f, 0, 0.0},      // past the ends
        {m, 900.0f, 0, 3.0},
        {m, 358.0f, 8, 2.5},     // the grab offset moves the thumb, not the pointer
        {b, 100.0f, 0, -0.5},
        {b, 400.0f, 0, 0.5},
        {b, 253.75f, 0, 0.015},  // 3.75 px = 0.0125: away from zero
    };
    // The order is grab offset, clamp to the track, neutral catch, then step. Pointer 358 with
    // grab 8 puts the thumb at 350, and 250 / 300 * 3 is 2.5. For the bias, 253.75 lies outside
    // the 3 px catch, and 0.0125 is 2.5 steps, which gives 0.015.
    for (const Case& c : cases) EXPECT_EQ(slider_drag_value(c.range, track, c.pointer, c.grab), c.expected) << c.pointer;

    // A track with no usable width gives no value at all rather than a limit, so a slider that has
    // not been laid out properly cannot change a rule.
    for (float width : {0.0f, -5.0f, std::nanf(""), std::numeric_limits<float>::infinity()})
        EXPECT_EQ(slider_drag_value(m, mv_ui::Bounds{100, 0, width, 22}, 150.0f, 0), std::nullopt) << width;
    EXPECT_EQ(slider_drag_value(m, track, std::nanf(""), 0), std::nullopt);
}

TEST(gui_adjust_math, NumbersOnTheCard) {
    // The literal is split because a hex escape takes in every hex digit after it: written as one
    // string, \x97 would swallow the 1 of 1.00. The two bytes are the UTF-8 multiplication sign.
    EXPECT_EQ(format_multiplier(1.0), "\xC3\x97" "1.00");
    EXPECT_EQ(format_multiplier(2.345), "\xC3\x97" "2.35");
    EXPECT_EQ(format_bias(0.0), "+0.000");
    EXPECT_EQ(format_bias(-0.0), "+0.000");
    // The sign follows the rounded text, not the number: -0.0001 shows as zero to three places and
    // so gets the plus, as does -0.0.
    EXPECT_EQ(format_bias(-0.0001), "+0.000");
    EXPECT_EQ(format_bias(-0.125), "-0.125");
    EXPECT_EQ(format_bias(0.05), "+0.050");
}

// Builds a range for the rule "r". The name must stand for exactly one channel, so a group such as
// @jaw fails the check. It uses EXPECT because ASSERT cannot be used in a function that returns a
// value.
mv_core::ObservedRange range_of(std::string_view channel, float min, float max, std::string provider = {}) {
    auto parsed = mv_core::parse_target(channel);
    EXPECT_TRUE(parsed.ok() && parsed->size() == 1) << channel;
    return {"r", parsed->front(), std::move(provider), min, max};
}

// A range counts as learned once max - min passes the channel's threshold: 0.019 on JawOpen is
// still learning and 0.03 is shown, while the same 0.03 on a gaze channel is still learning. A
// spread that is NaN must count as learning too, though a plain "less than the threshold" test
// would be false for it.
TEST(gui_adjust_math, SeenRangesLearnUnderTheirThreshold) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        mv_core::ObservedRange range;
        std::string expected;
    };
    const Case cases[] = {
        {range_of("JawOpen", 0.1f, 0.119f), "JawOpen learning"},
        {range_of("JawOpen", 0.1f, 0.13f), "JawOpen 0.10..0.13"},
        {range_of("EyeGazeXLeft", -0.2f, -0.17f), "EyeGazeXLeft learning"},  // gaze learns up to 0.04
        {range_of("EyeGazeYRight", -0.2f, -0.15f), "EyeGazeYRight -0.20..-0.15"},
        {range_of("EyeOpennessLeft", 0.2f, 0.23f, "face"), "face EyeOpennessLeft 0.20..0.23"},
        {range_of("PupilDilation", 0.4f, 0.41f), "PupilDilation learning"},
        {range_of("JawOpen", std::nanf(""), 0.5f), "JawOpen learning"},
        {range_of("JawOpen", 0.0f, inf), "JawOpen 0.00..inf"},
        {range_of("JawOpen", inf, inf), "JawOpen learning"},  // inf − inf is not a number
        {range_of("JawOpen", -inf, inf), "JawOpen -inf..inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(seen_range_line(c.range), c.expected);

    std::vector<mv_core::ObservedRange> ranges = {range_of("JawOpen", 0.1f, 0.5f), range_of("JawLeft", 0, 0.01f)};
    // The same channel under another rule's name: it must not appear in the text for "r", which
    // shows that the entries are picked by rule and not by channel.
    ranges.push_back({"other", ranges[0].channel, "", 0.0f, 1.0f});
    EXPECT_EQ(seen_ranges_text("r", ranges), "JawOpen 0.10..0.50, JawLeft learning");
    EXPECT_EQ(seen_ranges_text("none", ranges), "Nothing seen yet");
}

TEST(gui_adjust_math, SummaryCountsEachChannelOnceAndListsSix) {
    mv_core::TrackingSnapshot snapshot = mv_core::TrackingSnapshot::initial(mv_core::Instant{});
    const auto jaw_open = mv_core::parse_target("JawOpen");
    ASSERT_TRUE(jaw_open.ok());
    // Values other than the initial ones prove that the summary reads the snapshot. The 0.50 for
    // PupilDilation and the zeros below come from the initial snapshot.
    mv_core::set_channel_value(snapshot, jaw_open->front(), 0.25f);
    snapshot.left.openness = 0.75f;

    struct Case {
        std::vector<std::string> targets;
        std::string expected;
    };
    // An empty list and a list that matches nothing differ: the first explains itself, the second
    // gives no text. Unreadable targets are skipped while the others still count.
    const Case cases[] = {
        {{}, "No targets yet: this rule changes nothing."},
        {{"NoSuchShape"}, ""},
        {{"JawOpen"}, "Changes 1 value. Now Jaw open 0.25"},
        {{"@jaw"},
         "Changes 8 values. Now Jaw open 0.25, Jaw (right) 0.00, Jaw (left) 0.00, Jaw forward 0.00, "
         "Jaw backward 0.00, Jaw clench 0.00 and 2 more"},
        // JawForward counted once, where it first appears.
        {{"JawForward", "@JAW"}, "Changes 8 values. Now Jaw forward 0.00, Jaw open 0.25, Jaw (right) 0.00, "
                                 "Jaw (left) 0.00, Jaw backward 0.00, Jaw clench 0.00 and 2 more"},
        {{"EyeOpenness*", "EyeOpennessLeft", "bad target!"},
         "Changes 2 values. Now Eye openness (left) 0.75, Eye openness (right) 0.00"},
        {{"PupilDilation", "PupilDilation"}, "Changes 1 value. Now Pupil dilation 0.50"},
    };
    for (const Case& c : cases) EXPECT_EQ(rule_summary(c.targets, snapshot), c.expected);
}

TEST(gui_adjust_math, AddMenuRowsAndProviderRows) {
    // Spelled in another case than the menu's rows, so the current marks prove that targets are
    // compared without regard to case.
    const std::vector<std::string> targets = {"@JAW", "eyegazex*"};
    const auto rows = add_target_choices(targets);
    ASSERT_EQ(rows.size(), 15u);
    EXPECT_EQ(rows[0].value, "@all");
    EXPECT_EQ(rows[0].label, "Every shape");
    EXPECT_EQ(rows[5].value, "@jaw");
    EXPECT_EQ(rows[5].label, "Jaw shapes");
    EXPECT_EQ(rows[5].hint, "@jaw");
    EXPECT_EQ(rows[13].value, "EyeGazeX*");
    EXPECT_EQ(rows[14].label, "Gaze up and down");
    std::vector<std::string> current;
    for (const MenuChoice& row : rows)
        if (row.current) current.push_back(row.value);
    // Comparing the whole list also shows that no other row is marked.
    EXPECT_EQ(current, (std::vector<std::string>{"@jaw", "EyeGazeX*"}));

    const std::vector<std::string> providers = {"demo", "face"};
    const auto any = provider_choices("", providers);
    // One row for each provider, after a first row that stands for no provider. The name "face" is
    // therefore at index 2.
    ASSERT_EQ(any.size(), 3u);
    EXPECT_TRUE(any[0].current);
    EXPECT_EQ(any[0].label, "Any provider");
    EXPECT_EQ(any[0].hint, "Whichever provider feeds the target");
    const auto face = provider_choices("face", providers);
    EXPECT_FALSE(face[0].current);
    EXPECT_TRUE(face[2].current);
    EXPECT_EQ(face[2].hint, "Only while this provider feeds the target");
}

TEST(gui_adjust_math, NewRuleNamesAreFreeInTheFileAndInTheEffectiveRules) {
    using mv_formats::TomlTable;
    using mv_formats::TomlValue;
    // Builds the parsed form of a file with an empty table for each name under `adjustments`; only
    // the names matter to new_rule_name.
    const auto with_rules = [](std::vector<std::string> names) {
        TomlTable rules;
        for (auto& n : names) rules.emplace(std::move(n), TomlValue(TomlTable{}));
        TomlTable values;
        values.emplace("adjustments", TomlValue(std::move(rules)));
        return values;
    };
    EXPECT_EQ(new_rule_name({}, nullptr), "adjustment");
    EXPECT_EQ(new_rule_name(with_rules({"adjustment"}), nullptr), "adjustment_2");
    // The lowest free number wins, not the highest used plus one: with adjustment and adjustment_3
    // taken, the gap at 2 is filled.
    EXPECT_EQ(new_rule_name(with_rules({"adjustment", "adjustment_3"}), nullptr), "adjustment_2");  // freed
    EXPECT_EQ(new_rule_name(with_rules({"adjustment", "adjustment_2"}), nullptr), "adjustment_3");
    std::map<std::string, AdjustmentRule> effective;
    effective["adjustment"] = {};
    effective["adjustment_2"] = {};  // given only by an override
    // The file alone would allow adjustment_2. The name must be free in both places, or the new
    // rule would merge with one that an override already sets.
    EXPECT_EQ(new_rule_name(with_rules({"adjustment"}), &effective), "adjustment_3");
    TomlTable not_a_table;
    // An `adjustments` key that holds a number instead of a table counts as having no rules.
    not_a_table.emplace("adjustments", TomlValue(int64_t{3}));
    EXPECT_EQ(new_rule_name(not_a_table, nullptr), "adjustment");
}

TEST(gui_adjust_math, GroupsListTheirExpressionsInIndexOrder) {
    // The groups have to cover the expressions between them: each index is checked against its
    // group, and the sum must reach kExpressionCount, so an expression missing from its group's
    // list leaves the total short.
    size_t total = 0;
    for (mv_core::ExpressionGroup group : mv_core::kAllExpressionGroups) {
        const auto all = collect_group_expressions(group);
        total += all.size();
        EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
        for (size_t i : all) EXPECT_EQ(mv_core::Expression(i).group(), group);
        // The filter is given the expression's index, not its position within the group, which is
        // why the result can be checked by the index's own parity.
        const auto odd = collect_visible_group_expressions(group, [](size_t i) { return i % 2 == 1; });
        for (size_t i : odd) EXPECT_EQ(i % 2, 1u);
        EXPECT_TRUE(collect_visible_group_expressions(group, [](size_t) { return false; }).empty());
    }
    EXPECT_EQ(total, mv_core::kExpressionCount);
    EXPECT_EQ(collect_group_expressions(mv_core::ExpressionGroup::Jaw).size(), 8u);
}

}  // namespace
}  // namespace mv_gui
