/*
 * Pins down the tracking vocabulary: the numbered catalogue of facial expressions with its groups,
 * and the text shown for capabilities, statuses, module states and metrics. Expression indices,
 * names and group ranges must agree with one another, so the tests walk the whole catalogue as
 * well as sampling fixed positions. The text tests compare complete strings, which makes any
 * change of wording or rounding visible. The last two tests cover the sender id of provider events
 * and the values of a fresh snapshot.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_base/duration.hpp"
#include "mv_core/tracking.hpp"

namespace mv_core {

using namespace mv_base;
namespace {

using namespace std::chrono_literals;

// Spot checks across the catalogue in both directions. Inserting or removing an entry shifts the
// index of everything after it and fails here.
TEST(Expression, NamesFollowTheCatalogueOrder) {
    EXPECT_EQ(Expression(0).name(), "EyeSquintRight");
    EXPECT_EQ(Expression(1).name(), "EyeSquintLeft");
    EXPECT_EQ(Expression(31).name(), "MouthClosed");
    EXPECT_EQ(Expression(72).name(), "TongueOut");
    EXPECT_EQ(Expression(87).name(), "NeckFlexLeft");
    EXPECT_EQ(Expression::JawOpen.index(), 24u);
    EXPECT_EQ(Expression::NeckFlexLeft.index(), 87u);
    EXPECT_EQ(fmt::format("{}", Expression::MouthClosed), "MouthClosed");
}

TEST(Expression, AllListsEveryExpressionOnceInIndexOrderWithPairsRightFirst) {
    ASSERT_EQ(Expression::ALL.size(), 88u);
    std::vector<std::string_view> seen;
    for (size_t i = 0; i < Expression::ALL.size(); ++i) {
        EXPECT_EQ(Expression::ALL[i].index(), i);
        seen.push_back(Expression::ALL[i].name());
        const std::string_view name = Expression::ALL[i].name();
        // A Left name always directly follows its Right twin.
        if (name.ends_with("Left")) {
            // The index is unsigned, so i - 1 would wrap at zero; the assertion ends the test
            // before that read.
            ASSERT_GT(i, 0u);
            // Cutting the four letters of "Left" leaves the stem: "EyeSquintLeft" becomes
            // "EyeSquint", then "EyeSquintRight", which must be the entry just before.
            std::string right(name.substr(0, name.size() - 4));
            right += "Right";
            EXPECT_EQ(Expression::ALL[i - 1].name(), right) << name;
        }
    }
    // adjacent_find sees only neighbouring duplicates, so the names are sorted first.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    // 88 is one past the last index and gives an empty optional instead of a clamped or wrapped
    // expression.
    EXPECT_FALSE(Expression::from_index(88).has_value());
    EXPECT_EQ(Expression::from_index(87), Expression::NeckFlexLeft);
}

// Each pair of neighbours, such as 3 and 4 or 11 and 12, straddles a group border, where an
// off-by-one in a range would show.
TEST(Expression, GroupsSplitAtTheCatalogueBoundaries) {
    EXPECT_EQ(Expression(3).group(), ExpressionGroup::Eye);
    EXPECT_EQ(Expression(4).group(), ExpressionGroup::Brow);
    EXPECT_EQ(Expression(11).group(), ExpressionGroup::Brow);
    EXPECT_EQ(Expression(12).group(), ExpressionGroup::Nose);
    EXPECT_EQ(Expression(71).group(), ExpressionGroup::Mouth);
    EXPECT_EQ(Expression(87).group(), ExpressionGroup::Other);
    // is_eye is wider than the Eye group: index 11 belongs to Brow and still counts, while 12, the
    // first Nose entry, does not.
    EXPECT_TRUE(Expression(11).is_eye());
    EXPECT_FALSE(Expression(12).is_eye());
    for (ExpressionGroup g : kAllExpressionGroups) {
        const ExpressionRange r = group_range(g);
        // Ranges are half-open, so `end` itself is left out. Each index in a group's range must
        // map back to that same group.
        for (uint64_t i = r.first; i < r.end; ++i) EXPECT_EQ(Expression(i).group(), g);
    }
}

TEST(ExpressionGroup, KeywordsAreTheLowerCaseNames) {
    const std::vector<ExpressionGroup> groups = {ExpressionGroup::Tongue, ExpressionGroup::Eye,
                                                 ExpressionGroup::Other};
    // The keywords keep the order of the input and are not sorted into catalogue order.
    EXPECT_EQ(group_keywords(groups), (std::vector<std::string>{"@tongue", "@eye", "@other"}));
    EXPECT_EQ(group_name(ExpressionGroup::Cheek), "Cheek");
    EXPECT_EQ(fmt::format("{}", ExpressionGroup::Lip), "Lip");
}

// Display order is separate from catalogue order: Eye precedes Brow by index, yet Brow is shown
// first.
TEST(ExpressionGroup, DisplayRankPutsBrowBeforeEyeAndCheekBeforeNose) {
    std::vector<ExpressionGroup> groups(kAllExpressionGroups.begin(), kAllExpressionGroups.end());
    std::sort(groups.begin(), groups.end(), [](ExpressionGroup a, ExpressionGroup b) {
        return group_display_rank(a) < group_display_rank(b);
    });
    std::vector<std::string_view> names;
    for (ExpressionGroup g : groups) names.push_back(group_name(g));
    EXPECT_EQ(names, (std::vector<std::string_view>{"Brow", "Eye", "Cheek", "Nose", "Jaw", "Lip", "Mouth",
                                                    "Tongue", "Other"}));
    // A name that matches no group gets rank 9. Lower-case "eye" gets it too, so the match is
    // case-sensitive.
    EXPECT_EQ(group_display_rank("Teeth"), 9u);
    EXPECT_EQ(group_display_rank("eye"), 9u);
}

// The set is a bit mask with 1 for eye and 2 for lip, so 3 prints both, eye first. No bits set
// prints "none" and not an empty string.
TEST(CapabilitySet, DisplaysMembersJoinedWithPlus) {
    EXPECT_EQ(capability_set_to_string(CapabilitySet{0}), "none");
    EXPECT_EQ(capability_set_to_string(CapabilitySet{1}), "eye");
    EXPECT_EQ(capability_set_to_string(CapabilitySet{2}), "lip");
    EXPECT_EQ(capability_set_to_string(CapabilitySet{3}), "eye+lip");
    EXPECT_EQ(CapabilitySet::of(TrackingCapability::Lip), CapabilitySet::lip());
    EXPECT_TRUE(CapabilitySet::both().contains(TrackingCapability::Eye));
    EXPECT_FALSE(CapabilitySet::lip().contains(TrackingCapability::Eye));
    EXPECT_EQ(fmt::format("{}/{}", TrackingCapability::Eye, TrackingCapability::Lip), "eye/lip");
}

TEST(ModuleStatus, DisplaysTagAndReason) {
    EXPECT_EQ(to_string(ModuleStatus::inactive()), "inactive");
    EXPECT_EQ(to_string(ModuleStatus::starting()), "starting");
    EXPECT_EQ(to_string(ModuleStatus::active()), "active");
    EXPECT_EQ(to_string(ModuleStatus::degraded("stale")), "degraded (stale)");
    // The parentheses stay even when the reason is empty.
    EXPECT_EQ(to_string(ModuleStatus::lost("")), "lost ()");
    EXPECT_EQ(fmt::format("{}", ModuleStatus::lost("no device")), "lost (no device)");
}

// Degraded still counts as usable, so code that needs full health must compare with active
// instead.
TEST(ModuleStatus, OnlyActiveAndDegradedAreUsable) {
    EXPECT_FALSE(ModuleStatus::inactive().is_usable());
    EXPECT_FALSE(ModuleStatus::starting().is_usable());
    EXPECT_TRUE(ModuleStatus::active().is_usable());
    EXPECT_TRUE(ModuleStatus::degraded("stale").is_usable());
    EXPECT_FALSE(ModuleStatus::lost("gone").is_usable());
}

TEST(ModuleState, DisplaysEveryVariant) {
    EXPECT_EQ(to_string(ModuleState::starting()), "starting");
    EXPECT_EQ(to_string(ModuleState::running()), "running");
    // A failure shows its cause and the wait before the next attempt; a cause that contains a
    // colon is printed as it is.
    EXPECT_EQ(to_string(ModuleState::failed("bind: Address in use", 4s)),
              "failed: bind: Address in use (retry in 4s)");
    EXPECT_EQ(to_string(ModuleState::failed("exited", 30s)), "failed: exited (retry in 30s)");
    EXPECT_EQ(to_string(ModuleState::stopped()), "stopped");
    EXPECT_EQ(to_string(ModuleState::stopping()), "stopping (stuck)");
    EXPECT_EQ(to_string(ModuleState::off("disabled")), "off: disabled");
}

TEST(FormatMetric, FollowsTheDisplayTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        MetricValue value;
        const char* text;
    };
    // Decimals shrink as the magnitude grows: 3.14159 gives "3.14", 12.345 gives "12.3" and 250.7
    // gives "251". Whole plain numbers drop the fraction, but a scaled rate below ten keeps it, so
    // 1000 prints "1.0k/s" and 10000 prints "10k/s". The sign does not affect the choice, and NaN
    // or infinity becomes "-".
    const Case cases[] = {
        {MetricValue::of_number(3.14159), "3.14"},
        {MetricValue::of_number(12.345), "12.3"},
        {MetricValue::of_number(250.7), "251"},
        {MetricValue::of_number(7.0), "7"},
        {MetricValue::of_number(-5.0), "-5"},
        {MetricValue::of_number(-12.345), "-12.3"},
        {MetricValue::of_number(nan), "-"},
        {MetricValue::of_number(inf), "-"},
        {MetricValue::of_rate(0.26), "0.3/s"},
        {MetricValue::of_rate(3.0), "3/s"},
        {MetricValue::of_rate(42.4), "42/s"},
        {MetricValue::of_rate(1000), "1.0k/s"},
        {MetricValue::of_rate(1500), "1.5k/s"},
        {MetricValue::of_rate(10'000), "10k/s"},
        {MetricValue::of_rate(25'000), "25k/s"},
        {MetricValue::of_rate(2'500'000), "2.5M/s"},
        {MetricValue::of_rate(-2000), "-2.0k/s"},
        {MetricValue::of_milliseconds(3.26), "3.3 ms"},
        {MetricValue::of_milliseconds(10), "10 ms"},
        {MetricValue::of_milliseconds(42.6), "43 ms"},
        {MetricValue::of_percent(0), "0%"},
        {MetricValue::of_percent(5.56), "5.6%"},
        {MetricValue::of_percent(12.3), "12%"},
        {MetricValue::of_percent(100), "100%"},
        {MetricValue::of_text("USB 3.0"), "USB 3.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_metric(c.value), c.text) << c.text;
}

TEST(ProviderEvent, EveryVariantNamesItsSender) {
    // The id sits in a different position in Status than in the other variants. Distinct letters
    // joined in order reveal a variant that returns the wrong field.
    std::vector<ProviderEvent> events;
    events.emplace_back(ProviderEvent::Eye{"a", {}, Instant{}});
    events.emplace_back(ProviderEvent::Lip{"b", Instant{}, {}});
    events.emplace_back(ProviderEvent::Status{ModuleStatus::active(), "c", TrackingCapability::Lip});
    events.emplace_back(ProviderEvent::Metrics{"d", {{"fps", MetricValue::of_rate(60)}}, Instant{}});
    std::string ids;
    for (const ProviderEvent& e : events) ids += e.provider_id();
    EXPECT_EQ(ids, "abcd");
}

TEST(TrackingSnapshot, DefaultHoldsInactiveStatusesZerosAndHalfDilation) {
    const TrackingSnapshot s;
    EXPECT_EQ(s.eye_status, ModuleStatus::inactive());
    EXPECT_EQ(s.lip_status, ModuleStatus::inactive());
    EXPECT_EQ(s.left, EyeState{});
    EXPECT_TRUE(std::all_of(s.expressions.begin(), s.expressions.end(), [](float v) { return v == 0.0f; }));
    // Dilation starts at the middle value and not at zero, unlike the expression weights.
    EXPECT_EQ(s.pupil_dilation, 0.5f);
}

}  // namespace
}  // namespace mv_core
