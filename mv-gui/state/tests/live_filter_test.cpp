// test-labels: unit
// The Live page's decisions without a frame: the filter over every channel,
// the "Moving" test, the adjusted set, left/right pairing, the spread of the
// group cards over the columns, the hidden-groups sentence and the camera
// picture's size.
#include "mv_gui/live_filter.hpp"

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace mv_gui {

using namespace mv_runtime;
namespace {

using namespace std::chrono_literals;
using mv_core::kAdjustChannelCount;

// Returns the names of the channels that pass the filter text. It tries the ordinals from 0 to
// kAdjustChannelCount - 1, so comparing its result with an expected set catches a channel that
// passes by mistake as well as one that is left out.
std::set<std::string> passing(std::string_view filter) {
    const LiveFilter parsed(filter);
    std::set<std::string> names;
    for (size_t i = 0; i < kAdjustChannelCount; ++i) {
        const AdjustChannel c = AdjustChannel::from_ordinal(i);
        const bool matched = parsed.matches(c);
        // The one-shot form agrees with the parsed one on every channel.
        EXPECT_EQ(filter_matches(filter, c), matched) << filter << " " << mv_core::channel_name(c);
        if (matched) names.emplace(mv_core::channel_name(c));
    }
    return names;
}

// Builds an expected set from a rule on ordinal or name. The rule is stated without LiveFilter, so
// a parser error cannot slip into both sides of a comparison, and the set follows the channel
// table when it changes.
std::set<std::string> where(const std::function<bool(size_t ordinal, std::string_view name)>& keep) {
    std::set<std::string> names;
    for (size_t i = 0; i < kAdjustChannelCount; ++i) {
        const std::string_view name = mv_core::channel_name(AdjustChannel::from_ordinal(i));
        if (keep(i, name)) names.emplace(name);
    }
    return names;
}

// Folds only the name, so `lowered` must already be in lower case. "EyeSquintLeft" becomes
// "eyesquintleft", which contains "left". Bytes outside A to Z go through unchanged.
bool contains_ascii_folded(std::string_view name, std::string_view lowered) {
    std::string folded;
    for (char c : name) folded += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return folded.find(lowered) != std::string::npos;
}

TEST(live_filter, every_channel_against_each_kind_of_filter_text) {
    const auto everything = where([](size_t, std::string_view) { return true; });
    const auto jaw_names = std::set<std::string>{"JawOpen",     "JawRight",  "JawLeft",         "JawForward",
                                                 "JawBackward", "JawClench", "JawMandibleRaise"};
    // The channels with ordinals below kExpressionCount. "@all" is expected to pass just these,
    // while "*" passes everything.
    const auto expressions = where([](size_t i, std::string_view) { return i < mv_core::kExpressionCount; });
    struct Case {
        const char* filter;
        std::set<std::string> expected;
    };
    // Text without a star is looked for anywhere in the name, ignoring case and outer blanks; an
    // inner blank counts, so "jaw open" misses JawOpen. A star makes the pattern cover the whole
    // name: "mouth*pull" fails on MouthCornerPullRight because "Right" is left over, and
    // "mouth*pull*" takes it. After "@" a whole group name is needed, in either case, so "@",
    // "@ja*" and "@lips" pass nothing.
    const std::vector<Case> cases = {
        {"", everything},
        {"   \t", everything},
        {"jaw", jaw_names},
        {"JAW", jaw_names},
        {"  jaw ", jaw_names},
        {"jaw open", {}},
        {"pupil", {"PupilSizeLeft", "PupilSizeRight", "PupilDilation"}},
        {"left", where([](size_t, std::string_view n) { return contains_ascii_folded(n, "left"); })},
        {"*Left", where([](size_t, std::string_view n) { return n.ends_with("Left"); })},
        {"EyeSquint*", {"EyeSquintRight", "EyeSquintLeft"}},
        {"mouth*pull", {}},
        {"mouth*pull*", {"MouthCornerPullRight", "MouthCornerPullLeft"}},
        {"@jaw", where([](size_t i, std::string_view) { return i >= 24 && i < 32; })},
        {"@JAW", where([](size_t i, std::string_view) { return i >= 24 && i < 32; })},
        {"@eye", {"EyeSquintRight", "EyeSquintLeft", "EyeWideRight", "EyeWideLeft"}},
        {"@all", expressions},
        {"@lips", {}},
        {"@", {}},
        {"@ja*", {}},
        {"Jaw-Open", {}},
        {"*", everything},
        {"zzz*", {}},
        {"ÄJaw", {}},
    };
    // A set drops duplicates, so this size is reached only if each channel has a name of its own.
    // With a shared name, the comparisons below could not tell two channels apart.
    ASSERT_EQ(everything.size(), kAdjustChannelCount);
    // MouthClosed lies in the ordinals 24 to 31 but has no "jaw" in its name. It is the one
    // channel that "@jaw" passes and "jaw" does not.
    EXPECT_TRUE(passing("@jaw").contains("MouthClosed"));
    for (const auto& c : cases) EXPECT_EQ(passing(c.filter), c.expected) << "filter \"" << c.filter << "\"";
}

// A filter with nothing left after trimming reports that it passes everything, and a single letter
// ends that. The em space takes three bytes in UTF-8, so a trim that knew only ASCII blanks would
// leave them behind as text to search for.
TEST(live_filter, a_text_of_blanks_passes_everything_but_is_not_the_empty_text) {
    EXPECT_TRUE(LiveFilter("").passes_everything());
    EXPECT_TRUE(LiveFilter(" \xE2\x80\x83").passes_everything());  // an em space is trimmed too
    EXPECT_FALSE(LiveFilter("j").passes_everything());
}

// The limit is exclusive: a mark 1999 ms old still moves, one 2000 ms old does not. A channel
// without a mark has never moved. A mark 5 s ahead has a negative age, which is below the limit
// too.
TEST(live_filter, moving_means_less_than_two_seconds_ago_or_stamped_in_the_future) {
    const mv_ui::Instant now{std::chrono::seconds(500)};
    struct Case {
        std::optional<mv_ui::Instant> mark;
        bool moving;
    };
    for (const Case c : {Case{std::nullopt, false}, Case{now, true}, Case{now - 1900ms, true},
                         Case{now - 1999ms, true}, Case{now - 2000ms, false}, Case{now - 60s, false},
                         Case{now + 5s, true}}) {
        // The division gives whole milliseconds, and for the mark in the future it gives -5000.
        EXPECT_EQ(is_moving(c.mark, now), c.moving)
            << (c.mark ? std::to_string((now - *c.mark) / 1ms) : std::string("never")) << " ms ago";
    }
}

// The field order matters: config_with_rules unpacks a RuleSpec by position.
struct RuleSpec {
    const char* name;
    std::vector<std::string> targets;
    bool enabled;
};

// Builds the rules directly, without parsing a configuration text. Each rule keeps its target
// texts as given, and gets a compiled form only if parse_target accepts all of them.
Config config_with_rules(const std::vector<RuleSpec>& rules) {
    Config config;
    for (const auto& [name, targets, enabled] : rules) {
        AdjustmentRule rule;
        rule.name = name;
        rule.targets = targets;
        rule.enabled = enabled;
        mv_core::FusionRule compiled;
        compiled.name = name;
        bool refused = false;
        for (const auto& t : targets) {
            auto channels = mv_core::parse_target(t);
            if (!channels.ok()) {
                refused = true;
                continue;
            }
            // One target can stand for several channels: "@eye" adds four, "JawOpen" one.
            for (auto c : *channels) compiled.targets.push_back(c);
        }
        // All or nothing: with the targets "JawLeft" and "Jaw-", the first has already been added
        // when the second is refused, and the rule still ends up without a compiled form.
        if (!refused) rule.compiled = compiled;
        config.rules.emplace(name, std::move(rule));
    }
    return config;
}

// Takes one LiveRowTest through its switches. The text filter decides first; with `only_active`
// on, a row must also have moved within the last two seconds or be adjusted by a rule.
TEST(live_filter, moving_keeps_moving_and_adjusted_values_only) {
    const Config config = config_with_rules(
        {{"Winks", {"EyeSquintRight"}, true}, {"Off", {"JawOpen"}, false}, {"Broken", {"JawLeft", "Jaw-"}, true}});
    const AdjustedSet adjusted = adjusted_channel_set(config);
    const mv_ui::Instant now{std::chrono::seconds(500)};
    // The empty braces leave each mark unset, so a channel counts as never moved until it is
    // stamped below.
    std::array<std::optional<mv_ui::Instant>, kAdjustChannelCount> marks{};
    const auto jaw_forward = AdjustChannel::of_expression(Expression::JawForward);
    const auto jaw_clench = AdjustChannel::of_expression(Expression::JawClench);
    marks[jaw_forward.ordinal()] = now - 1900ms;
    marks[jaw_clench.ordinal()] = now - 2000ms;
    const LiveFilter filter("");
    // The filter and the adjusted set go in by address, so both must outlive `test`. Its fields
    // are changed in place further down.
    LiveRowTest test{&filter, true, marks, &adjusted, now};

    EXPECT_TRUE(live_row_visible(test, Expression::JawForward));
    // The mark is exactly 2000 ms old, which no longer counts as moving.
    EXPECT_FALSE(live_row_visible(test, Expression::JawClench));
    EXPECT_TRUE(live_row_visible(test, Expression::EyeSquintRight)) << "adjusted, never moved";
    EXPECT_FALSE(live_row_visible(test, Expression::JawOpen)) << "a disabled rule adjusts nothing";
    EXPECT_FALSE(live_row_visible(test, Expression::JawLeft)) << "a rule with refused targets adjusts nothing";
    EXPECT_FALSE(test.visible(AdjustChannel::pupil_dilation()));

    // With the switch off, the old mark of JawClench no longer hides it.
    test.only_active = false;
    EXPECT_TRUE(live_row_visible(test, Expression::JawClench));
    const LiveFilter jaw("jaw");
    test.filter = &jaw;
    // The plain text "jaw" looks at names, not groups, so MouthClosed fails although "@jaw" would
    // pass it.
    EXPECT_FALSE(live_row_visible(test, Expression::MouthClosed));
    test.only_active = true;
    EXPECT_FALSE(live_row_visible(test, Expression::EyeSquintRight)) << "the filter comes first";
}

TEST(live_filter, adjusted_by_names_each_rule_once_in_byte_order) {
    // The right eye is the target of three enabled rules, the left of two. The "@eye" group
    // reaches both, and the disabled rule must not show up for the left.
    const Config config = config_with_rules({{"Winks", {"EyeSquintRight"}, true},
                                             {"EyeSquint", {"EyeSquintLeft", "EyeSquintRight"}, true},
                                             {"eyes", {"@eye"}, true},
                                             {"Off", {"EyeSquintLeft"}, false}});
    const AdjustedSet adjusted = adjusted_channel_set(config);
    const auto left = AdjustChannel::of_expression(Expression::EyeSquintLeft);
    const auto right = AdjustChannel::of_expression(Expression::EyeSquintRight);
    // Byte order puts capitals before small letters, so "eyes" comes after "Winks". A sort that
    // ignored case would put it in the middle.
    EXPECT_EQ(adjusted.names[right.ordinal()], (std::vector<std::string_view>{"EyeSquint", "Winks", "eyes"}));
    // The two channels of a row share one text: EyeSquint and eyes adjust both sides but are named
    // once.
    EXPECT_EQ(adjusted_by_text(adjusted, left, right), "Adjusted by EyeSquint, Winks, eyes");
    // Winks targets only the right side, so it drops out when the row has no second channel.
    EXPECT_EQ(adjusted_by_text(adjusted, left, std::nullopt), "Adjusted by EyeSquint, eyes");
    EXPECT_EQ(adjusted_by_text(adjusted, AdjustChannel::of_expression(Expression::JawOpen), std::nullopt), "");
    EXPECT_TRUE(adjusting_rules_contains(adjusted, left));
    EXPECT_FALSE(adjusting_rules_contains(adjusted, AdjustChannel::pupil_dilation()));
}

// Writes a row as "label = First" or "label = First+Second", so one comparison checks the label,
// the pairing and the order of the sides.
std::vector<std::string> row_texts(std::initializer_list<Expression> expressions) {
    std::vector<std::string> out;
    for (const LiveRow& row : pair_expression_rows(std::vector<Expression>(expressions))) {
        std::string text(row.label);
        text += " = ";
        text += mv_core::channel_name(row.first);
        if (row.second) {
            text += "+";
            text += mv_core::channel_name(*row.second);
        }
        out.push_back(text);
    }
    return out;
}

// A pair takes the position of whichever member comes first in the input, while the row itself
// lists the left side first. Eight jaw expressions give seven rows, because JawRight and JawLeft
// share one.
TEST(live_rows, pairs_take_the_place_of_their_first_member_with_left_first) {
    using E = Expression;
    std::vector<Expression> jaw;
    for (uint64_t i = 24; i < 32; ++i) jaw.emplace_back(i);
    std::vector<std::string> labels;
    for (const LiveRow& row : pair_expression_rows(jaw)) labels.emplace_back(row.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Jaw open", "Jaw left / right", "Jaw forward", "Jaw backward",
                                                "Jaw clench", "Jaw mandible raise", "Mouth closed"}));

    EXPECT_EQ(row_texts({E::JawRight, E::JawLeft}), std::vector<std::string>{"Jaw left / right = JawLeft+JawRight"});
    EXPECT_EQ(row_texts({E::TongueRight, E::TongueLeft}),
              std::vector<std::string>{"Tongue left / right = TongueLeft+TongueRight"});
    // The label belongs to the pair and need not end in "left / right": this one and Neck flex do
    // without.
    EXPECT_EQ(row_texts({E::TongueTwistRight, E::TongueTwistLeft}),
              std::vector<std::string>{"Tongue twist = TongueTwistLeft+TongueTwistRight"});
    EXPECT_EQ(row_texts({E::NeckFlexLeft, E::NeckFlexRight}),
              std::vector<std::string>{"Neck flex = NeckFlexLeft+NeckFlexRight"});
    EXPECT_EQ(row_texts({E::MouthRaiserUpper}), std::vector<std::string>{"Mouth raiser upper = MouthRaiserUpper"});
    // When the other side is not in the list, the row stands for one channel and its label says
    // which with (L) or (R).
    EXPECT_EQ(row_texts({E::EyeSquintLeft, E::JawOpen}),
              (std::vector<std::string>{"Eye squint (L) = EyeSquintLeft", "Jaw open = JawOpen"}));
    EXPECT_EQ(row_texts({E::EyeSquintRight}), std::vector<std::string>{"Eye squint (R) = EyeSquintRight"});
    EXPECT_TRUE(pair_expression_rows({}).empty());
}

TEST(live_groups, columns_follow_the_content_width_and_the_shortest_column_takes_the_next_group) {
    struct Width {
        float width;
        size_t columns;
    };
    // The limits 1160, 1600 and 2040 belong to the wider layout, and the count stops at four. NaN
    // has to give one column, not zero, or the groups would have nowhere to go.
    for (const Width w : {Width{0, 1}, Width{1159, 1}, Width{1160, 2}, Width{1599, 2}, Width{1600, 3},
                          Width{2039, 3}, Width{2040, 4}, Width{5000, 4}, Width{std::nanf(""), 1}}) {
        EXPECT_EQ(live_column_count(w.width), w.columns) << w.width;
    }
    std::vector<std::string> order;
    for (ExpressionGroup g : live_group_order()) order.emplace_back(mv_core::group_name(g));
    EXPECT_EQ(order, (std::vector<std::string>{"Brow", "Eye", "Cheek", "Nose", "Jaw", "Lip", "Mouth", "Tongue",
                                               "Other"}));
    // Rows: Brow 4, Eye 2, Cheek 3, Nose 3, Jaw 7, Lip 7, Mouth 14, Tongue 10, Other 3; each plus 2.
    EXPECT_EQ(live_group_weight(ExpressionGroup::Brow), 6u);
    EXPECT_EQ(live_group_weight(ExpressionGroup::Mouth), 16u);

    // Opens a list for each column before filling it, so an empty column would show up in the
    // comparison.
    auto names = [](size_t n) {
        std::vector<std::vector<std::string>> out;
        for (const auto& column : assign_group_columns(n)) {
            out.emplace_back();
            for (ExpressionGroup g : column) out.back().emplace_back(mv_core::group_name(g));
        }
        return out;
    };
    using Columns = std::vector<std::vector<std::string>>;
    EXPECT_EQ(names(1), (Columns{{"Brow", "Eye", "Cheek", "Nose", "Jaw", "Lip", "Mouth", "Tongue", "Other"}}));
    // Weights in order are 6, 4, 5, 5, 9, 9, 16, 12, 5. Brow makes the columns 6 and 0, Eye and
    // Cheek bring the second to 9, Nose the first to 11, Jaw the second to 18, Lip the first to
    // 20, Mouth the second to 34. Tongue and Other then both go to the first, at 20 and 32.
    EXPECT_EQ(names(2), (Columns{{"Brow", "Nose", "Lip", "Tongue", "Other"}, {"Eye", "Cheek", "Jaw", "Mouth"}}));
    EXPECT_EQ(names(3), (Columns{{"Brow", "Lip", "Other"}, {"Eye", "Nose", "Mouth"}, {"Cheek", "Jaw", "Tongue"}}));
    // A tie goes to the column further left: when Lip is placed, the third and fourth both weigh
    // 5, and it joins Cheek in the third.
    EXPECT_EQ(names(4),
              (Columns{{"Brow", "Tongue"}, {"Eye", "Jaw", "Other"}, {"Cheek", "Lip"}, {"Nose", "Mouth"}}));
}

// The verb follows the number of hidden groups: "Brow, Eye are" but "Jaw is".
TEST(live_groups, the_hidden_groups_sentence_agrees_with_its_count) {
    const std::vector<std::string_view> both = {"Brow", "Eye"};
    const std::vector<std::string_view> one = {"Jaw"};
    EXPECT_EQ(hidden_groups_sentence("Eyes", both),
              "Eyes are not tracking, so Brow, Eye are hidden. Type in the filter to see them anyway.");
    EXPECT_EQ(hidden_groups_sentence("Lips", one),
              "Lips are not tracking, so Jaw is hidden. Type in the filter to see them anyway.");
    EXPECT_EQ(group_capability(ExpressionGroup::Brow), mv_core::TrackingCapability::Eye);
    EXPECT_EQ(group_capability(ExpressionGroup::Jaw), mv_core::TrackingCapability::Lip);
}

// The height is 320 * h / w, held between 120 and 240: 800x400 gives 160, 400x800 would give 640
// and is cut to 240, and 1920x100 would give about 17 and is raised to 120. A width of zero cannot
// be divided by and gives 240.
TEST(live_camera, the_picture_is_320_wide_and_between_120_and_240_high) {
    struct Case {
        uint32_t w, h;
        float height;
    };
    for (const Case c : {Case{800, 400, 160}, Case{640, 480, 240}, Case{400, 800, 240}, Case{1920, 100, 120},
                         Case{0, 0, 240}, Case{0, 100, 240}, Case{100, 0, 120}, Case{3, 2, 213.33333f}}) {
        const mv_ui::Size s = camera_display_size(c.w, c.h);
        EXPECT_EQ(s.width, 320.0f);
        // 640 / 3 has no exact float value, so the height is compared with a tolerance, while the
        // width is a constant and can be compared exactly.
        EXPECT_FLOAT_EQ(s.height, c.height) << c.w << "x" << c.h;
    }
}

}  // namespace
}  // namespace mv_gui
