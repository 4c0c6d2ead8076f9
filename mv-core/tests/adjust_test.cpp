/*
 * Tests channel naming, target patterns, glob matching, fusion rules and learned ranges. Target
 * text becomes a list of channels, rules change a snapshot in place through apply_rules, and
 * RangeState keeps the lowest and highest value seen for a rule, channel and provider. The
 * ApplyRules fixture holds one snapshot and one RangeState per test, so later run() calls build on
 * what earlier ones learned, and their order matters.
 */
#include "mv_core/adjust.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_core {

using namespace mv_base;
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatEq;
using ::testing::IsEmpty;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<std::string> names(const std::vector<AdjustChannel>& channels) {
    std::vector<std::string> out;
    for (const AdjustChannel c : channels) out.emplace_back(channel_name(c));
    return out;
}

AdjustChannel expr(Expression e) { return AdjustChannel::of_expression(e); }
const AdjustChannel kJawOpen = expr(Expression::JawOpen);
const AdjustChannel kGazeXLeft = AdjustChannel::eye(EyeQuantity::EyeGazeX, EyeSide::Left);

// Ordinals 0 to 87 are the expressions, 88 to 95 the four eye quantities as left and right pairs,
// and 96 is pupil dilation.
TEST(AdjustChannel, NamesAll97ChannelsUniquelyInCandidateOrder) {
    std::set<std::string> seen;
    for (size_t i = 0; i < kAdjustChannelCount; ++i) {
        const AdjustChannel c = AdjustChannel::from_ordinal(i);
        EXPECT_EQ(c.ordinal(), i);
        // A name used twice would leave the set smaller than the channel count.
        seen.emplace(channel_name(c));
    }
    EXPECT_EQ(seen.size(), kAdjustChannelCount);
    EXPECT_EQ(AdjustChannel::at(96), AdjustChannel::pupil_dilation());
    // The first ordinal past the end gives an empty optional.
    EXPECT_EQ(AdjustChannel::at(97), std::nullopt);
    EXPECT_EQ(channel_name(AdjustChannel::from_ordinal(87)), "NeckFlexLeft");
    EXPECT_EQ(channel_name(AdjustChannel::from_ordinal(88)), "EyeOpennessLeft");
    EXPECT_EQ(channel_name(AdjustChannel::from_ordinal(91)), "PupilSizeRight");
    EXPECT_EQ(channel_name(AdjustChannel::from_ordinal(96)), "PupilDilation");
    EXPECT_EQ(fmt::format("{}", kGazeXLeft), "EyeGazeXLeft");
}

// Brows belong to the eye capability, along with gaze and pupils. Gaze is signed and reaches down
// to -1, while the other channels checked here stop at 0.
TEST(AdjustChannel, CapabilityAndLowerBound) {
    EXPECT_EQ(expr(Expression::BrowOuterUpLeft).capability(), TrackingCapability::Eye);
    EXPECT_EQ(expr(Expression::NasalDilationRight).capability(), TrackingCapability::Lip);
    EXPECT_EQ(AdjustChannel::pupil_dilation().capability(), TrackingCapability::Eye);
    EXPECT_EQ(kGazeXLeft.capability(), TrackingCapability::Eye);
    EXPECT_EQ(kGazeXLeft.lower_bound(), -1.0f);
    EXPECT_EQ(AdjustChannel::eye(EyeQuantity::EyeGazeY, EyeSide::Right).lower_bound(), -1.0f);
    EXPECT_EQ(AdjustChannel::eye(EyeQuantity::PupilSize, EyeSide::Right).lower_bound(), 0.0f);
    EXPECT_EQ(kJawOpen.lower_bound(), 0.0f);
}

struct TargetCase {
    const char* text;
    std::vector<std::string> expected;
};

TEST(ParseTarget, TurnsTargetsIntoChannels) {
    // MouthClosed is in the jaw group despite its name, because membership follows the index range
    // and not the spelling. The eight names stand in index order, 24 to 31.
    const std::vector<std::string> jaw = {"JawOpen",    "JawRight",  "JawLeft",          "JawForward",
                                          "JawBackward", "JawClench", "JawMandibleRaise", "MouthClosed"};
    // Surrounding whitespace is dropped, including the Unicode spaces U+00A0 and U+3000, and ASCII
    // case is ignored. A group covers expressions alone, so @eye gives four channels, while the
    // pattern Eye* also reaches openness and gaze. Results come in ordinal order, whatever the
    // pattern.
    const TargetCase cases[] = {
        {"  JawOpen\t", {"JawOpen"}},
        {"jawopen", {"JawOpen"}},
        {"\u00a0JawOpen\u3000", {"JawOpen"}},
        {"@JAW", jaw},
        {" @jaw ", jaw},
        {"@eye", {"EyeSquintRight", "EyeSquintLeft", "EyeWideRight", "EyeWideLeft"}},
        {"Eye*",
         {"EyeSquintRight", "EyeSquintLeft", "EyeWideRight", "EyeWideLeft", "EyeOpennessLeft", "EyeOpennessRight",
          "EyeGazeXLeft", "EyeGazeXRight", "EyeGazeYLeft", "EyeGazeYRight"}},
        {"pupil*", {"PupilSizeLeft", "PupilSizeRight", "PupilDilation"}},
        {"*gaze*right", {"EyeGazeXRight", "EyeGazeYRight"}},
        {"Tongue*Left", {"TongueLeft", "TongueTwistLeft"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_target(c.text);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_THAT(names(*r), ElementsAreArray(c.expected));
    }
}

// The two differ by nine channels: @all stops at the 88 expressions, while * adds the eight eye
// channels and pupil dilation.
TEST(ParseTarget, AllAndStarCoverTheirSets) {
    auto all = parse_target("@All");
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, all_expression_channels());
    ASSERT_EQ(all->size(), 88u);

    auto star = parse_target("*");
    ASSERT_TRUE(star.ok());
    ASSERT_EQ(star->size(), 97u);
    for (size_t i = 0; i < star->size(); ++i) EXPECT_EQ((*star)[i].ordinal(), i);
}

TEST(ParseTarget, FailsWithTheExactTexts) {
    const std::string groups = "(groups: @eye @brow @nose @cheek @jaw @lip @mouth @tongue @other, @all)";
    // Messages quote the trimmed text, so " @eyes " is reported as '@eyes'. A leading @ is judged
    // as a group name before wildcards count, which makes "@all*" an unknown group. An underscore
    // passes the character check, so Jaw_Open fails for matching nothing.
    const std::pair<const char*, std::string> cases[] = {
        {"", "empty pattern"},
        {" \t\n ", "empty pattern"},
        {"@", "unknown group '@' " + groups},
        {" @eyes ", "unknown group '@eyes' " + groups},
        {"@all*", "unknown group '@all*' " + groups},
        {"Jaw-Open", "'Jaw-Open': names use letters and digits, with * as a wildcard"},
        {"Jaw Open", "'Jaw Open': names use letters and digits, with * as a wildcard"},
        {"J\u00e4wOpen", "'J\u00e4wOpen': names use letters and digits, with * as a wildcard"},
        {"Jaw?", "'Jaw?': names use letters and digits, with * as a wildcard"},
        {"Foo*", "'Foo*' matches nothing"},
        {"Jaw_Open", "'Jaw_Open' matches nothing"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto r = parse_target(text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), message);
    }
}

TEST(GlobMatch, MatchesWholeNamesIgnoringAsciiCase) {
    // The pairs "*ab" with "aab" and "*x*y" with "xyxy" need a star to grow after a first attempt
    // fails: in "aab" the first a fits, b does not follow, and the star must take one letter more.
    // "xyx" fails because the pattern has to end on y.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"", "", true},          {"*", "", true},           {"**", "x", true},
        {"", "x", false},        {"a", "A", true},          {"abc", "ab", false},
        {"ab", "abc", false},    {"a*c", "aXbYc", true},    {"a*b*c", "aXbYc", true},
        {"*c", "cc", true},      {"*ab", "aab", true},      {"a*", "b", false},
        {"*x*y", "xyxy", true},  {"*x*y", "xyx", false},    {"EYE*LEFT", "eyegazexleft", true},
    };
    for (const auto& [pattern, name, expected] : cases)
        EXPECT_EQ(glob_match(pattern, name), expected) << pattern << " vs " << name;
}

TEST(GlobMatch, PathologicalPatternsFinish) {
    // Exponential backtracking would never return from these.
    std::string name(20000, 'a');
    // With 200 stars over 20000 equal letters there are countless ways to split the name, and the
    // final b rules out each of them.
    std::string pattern;
    for (int i = 0; i < 200; ++i) pattern += "*a";
    EXPECT_FALSE(glob_match(pattern + "*b", name));
    EXPECT_TRUE(glob_match(pattern + "*", name));
    // Patterns given as targets must finish too; this one fails because no channel name matches
    // it.
    auto r = parse_target(pattern + "*b");
    ASSERT_FALSE(r.ok());
}

// A snapshot in which both capabilities are usable.
TrackingSnapshot usable_snapshot() {
    TrackingSnapshot s = TrackingSnapshot::initial(Instant{});
    s.eye_status = ModuleStatus::active();
    // Degraded counts as usable, so the lip tests on this snapshot also show that rules run for a
    // degraded capability.
    s.lip_status = ModuleStatus::degraded("stale");
    return s;
}

// The provider comes last here but third in FusionRule, so calls can leave out both range and
// provider. A rule without a provider applies whoever owns the capability.
FusionRule rule(std::string name, std::vector<AdjustChannel> targets, float multiplier, float bias,
                RangeMode range = RangeMode::Fixed, std::optional<std::string> provider = std::nullopt) {
    return FusionRule{std::move(name), std::move(targets), std::move(provider), multiplier, bias, range};
}

class ApplyRules : public ::testing::Test {
protected:
    // The input is written anew for each call, so one result does not feed the next; only the
    // learned ranges carry over.
    float run(const std::vector<FusionRule>& rules, AdjustChannel channel, float v) {
        set_channel_value(snapshot, channel, v);
        apply_rules(rules, eye_owner, lip_owner, ranges, snapshot);
        return channel_value(snapshot, channel);
    }

    std::optional<std::string> eye_owner = "eyes";
    std::optional<std::string> lip_owner = "face";
    RangeState ranges;
    TrackingSnapshot snapshot = usable_snapshot();
};

// In order: 0.7 * 2 = 1.4 is cut to 1, -0.8 - 0.5 = -1.3 is cut to gaze's lower bound of -1, 0.3 -
// 0.5 = -0.2 is cut to 0, and 0.8 * 0.5 = 0.4 stays as it is.
TEST_F(ApplyRules, ScalesShiftsAndClamps) {
    EXPECT_FLOAT_EQ(run({rule("r", {kJawOpen}, 2, 0)}, kJawOpen, 0.7f), 1.0f);
    EXPECT_FLOAT_EQ(run({rule("r", {kGazeXLeft}, 1, -0.5f)}, kGazeXLeft, -0.8f), -1.0f);
    EXPECT_FLOAT_EQ(run({rule("r", {kJawOpen}, 1, -0.5f)}, kJawOpen, 0.3f), 0.0f);
    EXPECT_FLOAT_EQ(run({rule("r", {AdjustChannel::pupil_dilation()}, 0.5f, 0)}, AdjustChannel::pupil_dilation(),
                        0.8f),
                    0.4f);
}

TEST_F(ApplyRules, ChainsRulesInTheGivenOrder) {
    // a doubles, b adds 0.1: a first gives 0.5, b first would give 0.6.
    EXPECT_FLOAT_EQ(run({rule("a", {kJawOpen}, 2, 0), rule("b", {kJawOpen}, 1, 0.1f)}, kJawOpen, 0.2f), 0.5f);
    EXPECT_FLOAT_EQ(run({rule("b", {kJawOpen}, 1, 0.1f), rule("a", {kJawOpen}, 2, 0)}, kJawOpen, 0.2f), 0.6f);
}

TEST_F(ApplyRules, ObservedRangeStretchesWhatWasSeen) {
    const std::vector<FusionRule> rules = {rule("open", {kJawOpen}, 1, 0, RangeMode::Observed)};
    EXPECT_FLOAT_EQ(run(rules, kJawOpen, 0.3f), 0.3f);  // a single value is no range
    run(rules, kJawOpen, 0.1f);
    run(rules, kJawOpen, 0.6f);
    // The range seen is 0.1 to 0.6, so 0.35 maps to (0.35 - 0.1) / 0.5 = 0.5.
    EXPECT_FLOAT_EQ(run(rules, kJawOpen, 0.35f), 0.5f);
    // A range is filed under the owner of the channel's capability, here the lip owner "face",
    // even when the rule names no provider.
    const auto b = ranges.find("open", kJawOpen, "face");
    ASSERT_TRUE(b);
    EXPECT_FLOAT_EQ(b->min, 0.1f);
    EXPECT_FLOAT_EQ(b->max, 0.6f);
}

TEST_F(ApplyRules, ObservedGazeMapsOntoMinusOneToOne) {
    const std::vector<FusionRule> rules = {rule("gaze", {kGazeXLeft}, 1, 0, RangeMode::Observed)};
    run(rules, kGazeXLeft, -0.2f);
    run(rules, kGazeXLeft, 0.2f);
    // The range -0.2 to 0.2 maps onto -1 to 1, so 0 lands at 0.2 / 0.4 * 2 - 1 = 0. A small
    // tolerance takes up the rounding near zero.
    EXPECT_NEAR(run(rules, kGazeXLeft, 0.0f), 0.0f, 1e-6);
    EXPECT_FLOAT_EQ(run(rules, kGazeXLeft, 0.2f), 1.0f);
    EXPECT_FLOAT_EQ(run(rules, kGazeXLeft, -0.2f), -1.0f);

    // A span of 0.03 is below the 0.04 a gaze channel needs.
    RangeState narrow;
    // Without a fresh state the span learned above, 0.4, would still apply.
    ranges = std::move(narrow);
    run(rules, kGazeXLeft, 0.0f);
    run(rules, kGazeXLeft, 0.03f);
    // Too narrow a range is not stretched, so the value comes back unchanged.
    EXPECT_FLOAT_EQ(run(rules, kGazeXLeft, 0.01f), 0.01f);
}

TEST_F(ApplyRules, SkipsUnusableCapabilitiesAndForeignProviders) {
    snapshot.lip_status = ModuleStatus::starting();
    snapshot.expressions[kJawOpen.expression().index()] = 0.0f;
    // Starting is not a usable status, so even the bias of 0.4 is left out and the value stays 0.
    // Calling apply_rules directly avoids the write that run() does first.
    apply_rules({{rule("r", {kJawOpen}, 1, 0.4f, RangeMode::Observed)}}, eye_owner, lip_owner, ranges, snapshot);
    EXPECT_EQ(snapshot.expressions[kJawOpen.expression().index()], 0.0f);

    snapshot.lip_status = ModuleStatus::active();
    EXPECT_FLOAT_EQ(run({rule("r", {kJawOpen}, 1, 0.4f, RangeMode::Observed, "other")}, kJawOpen, 0.2f), 0.2f);
    // Neither the skipped capability nor the rule for another provider has learned anything,
    // although both rules are in Observed mode.
    EXPECT_EQ(ranges.size(), 0u);
    // The same rule for the actual owner applies: 0.2 + 0.4 = 0.6.
    EXPECT_FLOAT_EQ(run({rule("r", {kJawOpen}, 1, 0.4f, RangeMode::Fixed, "face")}, kJawOpen, 0.2f), 0.6f);

    // With no owner, a rule that names a provider has nothing to match and is skipped.
    lip_owner.reset();
    EXPECT_FLOAT_EQ(run({rule("r", {kJawOpen}, 1, 0.4f, RangeMode::Fixed, "face")}, kJawOpen, 0.2f), 0.2f);
}

TEST_F(ApplyRules, NotANumberPassesButNeverEntersARange) {
    const std::vector<FusionRule> rules = {rule("open", {kJawOpen}, 2, 0.1f, RangeMode::Observed)};
    // Scaling and shifting leave not-a-number as it is, and clamping must not turn it into a
    // bound.
    EXPECT_TRUE(std::isnan(run(rules, kJawOpen, kNaN)));
    EXPECT_EQ(ranges.size(), 0u);

    run(rules, kJawOpen, 0.2f);
    run(rules, kJawOpen, 0.4f);
    EXPECT_TRUE(std::isnan(run(rules, kJawOpen, kNaN)));
    // Infinities are clamped for the output but do not widen what was seen.
    EXPECT_FLOAT_EQ(run(rules, kJawOpen, kInf), 1.0f);
    EXPECT_FLOAT_EQ(run(rules, kJawOpen, -kInf), 0.0f);
    const auto b = ranges.find("open", kJawOpen, "face");
    ASSERT_TRUE(b);
    EXPECT_FLOAT_EQ(b->min, 0.2f);
    EXPECT_FLOAT_EQ(b->max, 0.4f);
    // Stretching comes before scaling and shifting: in the range 0.2 to 0.4, 0.25 becomes 0.25,
    // then 0.25 * 2 + 0.1 = 0.6.
    EXPECT_FLOAT_EQ(run(rules, kJawOpen, 0.25f), 0.6f);

    // A fixed rule keeps not-a-number as is.
    EXPECT_TRUE(std::isnan(run({rule("f", {kGazeXLeft}, 1, 0)}, kGazeXLeft, kNaN)));
}

TEST(RangeState, ListIsSortedAndSharedUntilAChange) {
    RangeState ranges;
    const auto empty = ranges.ranges_list();
    EXPECT_THAT(*empty, IsEmpty());
    // This compares the pointers, so it shows that an unchanged state hands out the same list and
    // not merely an equal one.
    EXPECT_EQ(ranges.ranges_list(), empty);

    ranges.learn("b", kJawOpen, "p", 0.5f);
    ranges.learn("a", kJawOpen, "q", 0.5f);
    ranges.learn("a", kJawOpen, "p", 0.5f);
    // EyeGazeXLeft sorts before JawOpen by name though its ordinal is larger.
    ranges.learn("a", kGazeXLeft, "z", 0.5f);
    const auto list = ranges.ranges_list();
    ASSERT_NE(list, empty);
    std::vector<std::string> keys;
    // The keys show the sort order: rule, then channel name, then provider.
    for (const auto& r : *list) keys.push_back(r.rule + "/" + std::string(channel_name(r.channel)) + "/" + r.provider);
    EXPECT_THAT(keys, ElementsAre("a/EyeGazeXLeft/z", "a/JawOpen/p", "a/JawOpen/q", "b/JawOpen/p"));

    EXPECT_EQ(ranges.ranges_list(), list);
    ranges.learn("a", kJawOpen, "p", 0.5f);  // inside the range: no change
    EXPECT_EQ(ranges.ranges_list(), list);
    ranges.learn("a", kJawOpen, "p", 0.7f);
    const auto widened = ranges.ranges_list();
    EXPECT_NE(widened, list);
    // Entry 1 is a/JawOpen/p in both lists. A holder of the old list can go on reading it while
    // the new one carries the wider range.
    EXPECT_FLOAT_EQ((*list)[1].max, 0.5f);  // what was published never changes
    EXPECT_FLOAT_EQ((*widened)[1].max, 0.7f);
}

TEST(RangeState, PruneKeepsOnlyWhatTheRulesStillLearn) {
    RangeState ranges;
    const AdjustChannel mouth = expr(Expression::MouthClosed);
    ranges.learn(kBuiltInRule, AdjustChannel::pupil_dilation(), "eyes", 0.4f);
    ranges.learn("kept", kJawOpen, "face", 0.4f);
    ranges.learn("kept", mouth, "face", 0.4f);       // target removed
    ranges.learn("fixed", kJawOpen, "face", 0.4f);   // switched to fixed
    ranges.learn("renamed", kJawOpen, "face", 0.4f);  // no rule of that name
    // Taking the list resets changed(), so the check after prune reports on prune alone.
    ranges.ranges_list();

    const std::vector<FusionRule> rules = {
        rule("fixed", {kJawOpen}, 1, 0, RangeMode::Fixed),
        rule("kept", {kJawOpen, kGazeXLeft}, 3, 0, RangeMode::Observed, "someone-else"),
    };
    // The rule "kept" has another provider and a multiplier of 3, yet the range learned from
    // "face" survives: rule name, target and Observed mode decide. The built-in range stays
    // although no rule bears its name, and the gaze target adds no entry because nothing was
    // learned for it.
    ranges.prune(rules);
    EXPECT_TRUE(ranges.changed());
    EXPECT_EQ(ranges.size(), 2u);
    EXPECT_TRUE(ranges.find(kBuiltInRule, AdjustChannel::pupil_dilation(), "eyes"));
    EXPECT_TRUE(ranges.find("kept", kJawOpen, "face"));

    ranges.ranges_list();
    ranges.prune(rules);
    // A prune that removes nothing does not count as a change, so the published list can go on
    // being shared.
    EXPECT_FALSE(ranges.changed());

    ranges.clear();
    EXPECT_EQ(ranges.size(), 0u);
    EXPECT_THAT(*ranges.ranges_list(), IsEmpty());
}

}  // namespace
}  // namespace mv_core
