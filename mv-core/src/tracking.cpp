/*
 * Supplies names, keywords and index ranges for expressions and their groups from two constexpr
 * tables, and turns capabilities, statuses and metrics into text. Lookups by enum value go through
 * group_info, which uses that value as the row number, so the rows of the group table must stand
 * in the order of ExpressionGroup. Compile-time checks tie the two tables together, so a mismatch
 * stops the build instead of giving wrong names at run time.
 */
#include "mv_core/tracking.hpp"

#include <cmath>

#include "mv_base/duration.hpp"

namespace mv_core {

using namespace mv_base;

namespace {

struct ExpressionInfo {
    std::string_view name;
    ExpressionGroup group;
};

// The list macro fills the rows, so an expression's index is its position in MV_CORE_EXPRESSIONS.
constexpr std::array<ExpressionInfo, kExpressionCount> kExpressionTable = {{
#define MV_CORE_EXPRESSION_INFO(name_, group_) {#name_, static_cast<ExpressionGroup>(group_)},
    MV_CORE_EXPRESSIONS(MV_CORE_EXPRESSION_INFO)
#undef MV_CORE_EXPRESSION_INFO
}};

struct GroupInfo {
    std::string_view name;
    std::string_view keyword;
    // Brow has rank 0 and Eye rank 1, so display order differs from the index order of the rows.
    unsigned display_rank;
    // Half-open: {4, 12} holds indices 4 to 11, and the next row has to start at 12.
    ExpressionRange range;
};

constexpr std::array<GroupInfo, kExpressionGroupCount> kGroupTable = {{
    {"Eye", "@eye", 1, {0, 4}},
    {"Brow", "@brow", 0, {4, 12}},
    {"Nose", "@nose", 3, {12, 18}},
    {"Cheek", "@cheek", 2, {18, 24}},
    {"Jaw", "@jaw", 4, {24, 32}},
    {"Lip", "@lip", 5, {32, 46}},
    {"Mouth", "@mouth", 6, {46, 72}},
    {"Tongue", "@tongue", 7, {72, 84}},
    {"Other", "@other", 8, {84, 88}},
}};

// The group table and the expression table must agree on every range.
constexpr bool group_ranges_match() {
    // Where the previous group ended; a gap or overlap between rows makes the next first differ
    // from it.
    uint64_t next = 0;
    for (size_t g = 0; g < kExpressionGroupCount; ++g) {
        if (kGroupTable[g].range.first != next) return false;
        for (uint64_t i = kGroupTable[g].range.first; i < kGroupTable[g].range.end; ++i)
            if (static_cast<size_t>(kExpressionTable[i].group) != g) return false;
        next = kGroupTable[g].range.end;
    }
    // The last group must reach the end of the expression table, or trailing expressions would
    // belong to no range.
    return next == kExpressionCount;
}
static_assert(group_ranges_match());
// Eye (0 to 3) and Brow (4 to 11) together form the eye part, so the lip part starts at 12.
static_assert(kGroupTable[static_cast<size_t>(ExpressionGroup::Brow)].range.end == kEyeExpressionEnd);

// A value outside the enum gets the last row, Other, instead of reading past the table.
const GroupInfo& group_info(ExpressionGroup group) {
    const auto i = static_cast<size_t>(group);
    return kGroupTable[i < kExpressionGroupCount ? i : kExpressionGroupCount - 1];
}

std::string fixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

// Infinity counts as integral, because trunc leaves it unchanged; NaN does not, because it
// compares unequal to itself.
bool is_integral(double v) { return std::trunc(v) == v; }

}  // namespace

std::string_view Expression::name() const {
    return m_index < kExpressionCount ? kExpressionTable[m_index].name : std::string_view("?");
}

ExpressionGroup Expression::group() const {
    return m_index < kExpressionCount ? kExpressionTable[m_index].group : ExpressionGroup::Other;
}

std::string_view group_name(ExpressionGroup group) { return group_info(group).name; }
std::string_view group_keyword(ExpressionGroup group) { return group_info(group).keyword; }
ExpressionRange group_range(ExpressionGroup group) { return group_info(group).range; }

std::vector<std::string> group_keywords(std::span<const ExpressionGroup> groups) {
    std::vector<std::string> out;
    out.reserve(groups.size());
    for (ExpressionGroup g : groups) out.emplace_back(group_keyword(g));
    return out;
}

// The match is exact, including case. An unknown name gets 9 and so sorts after the highest rank
// in the table, 8.
unsigned group_display_rank(std::string_view name) {
    for (const GroupInfo& g : kGroupTable)
        if (g.name == name) return g.display_rank;
    return 9;
}

unsigned group_display_rank(ExpressionGroup group) { return group_display_rank(group_name(group)); }

std::string_view capability_name(TrackingCapability capability) {
    return capability == TrackingCapability::Eye ? "eye" : "lip";
}

std::string_view capability_set_to_string(CapabilitySet set) {
    const bool eye = set.contains(TrackingCapability::Eye);
    const bool lip = set.contains(TrackingCapability::Lip);
    if (eye && lip) return "eye+lip";
    if (eye) return "eye";
    if (lip) return "lip";
    return "none";
}

std::string to_string(const ModuleStatus& status) {
    switch (status.kind) {
    case ModuleStatus::Kind::Inactive: return "inactive";
    case ModuleStatus::Kind::Starting: return "starting";
    case ModuleStatus::Kind::Active: return "active";
    case ModuleStatus::Kind::Degraded: return fmt::format("degraded ({})", status.reason);
    case ModuleStatus::Kind::Lost: return fmt::format("lost ({})", status.reason);
    }
    // Reached only when kind holds a value that the switch does not list.
    return "inactive";
}

std::string to_string(const ModuleState& state) {
    switch (state.kind) {
    case ModuleState::Kind::Starting: return "starting";
    case ModuleState::Kind::Running: return "running";
    case ModuleState::Kind::Failed:
        return fmt::format("failed: {} (retry in {})", state.text, format_duration(state.retry));
    case ModuleState::Kind::Stopped: return "stopped";
    case ModuleState::Kind::Stopping: return "stopping (stuck)";
    case ModuleState::Kind::Off: return fmt::format("off: {}", state.text);
    }
    return "stopped";
}

// Magnitude picks the number of decimals, and the sign plays no part. For Number, 3.14159 gives
// "3.14", 31.4159 gives "31.4" and 314.159 gives "314". The thresholds look at the value before
// rounding, so 9.999 prints as "10.00".
std::string format_metric(const MetricValue& value) {
    const double v = value.number;
    const double a = std::fabs(v);
    switch (value.kind) {
    case MetricValue::Kind::Text: return value.text;
    case MetricValue::Kind::Number:
        // This has to come before the integral test, which would accept infinity.
        if (!std::isfinite(v)) return "-";
        if (is_integral(v) || a >= 100) return fixed(v, 0);
        if (a >= 10) return fixed(v, 1);
        return fixed(v, 2);
    case MetricValue::Kind::Rate:
        // Largest unit first, as each test relies on the ones above it: 2500000 gives "2.5M/s",
        // 12345 gives "12k/s", 1234 gives "1.2k/s" and 2.5 gives "2.5/s".
        if (a >= 1'000'000) return fixed(v / 1'000'000, 1) + "M/s";
        if (a >= 10'000) return fixed(v / 1000, 0) + "k/s";
        if (a >= 1000) return fixed(v / 1000, 1) + "k/s";
        if (a >= 10 || is_integral(v)) return fixed(v, 0) + "/s";
        return fixed(v, 1) + "/s";
    case MetricValue::Kind::Milliseconds:
        if (a >= 10) return fixed(v, 0) + " ms";
        return fixed(v, 1) + " ms";
    case MetricValue::Kind::Percent:
        // Zero is singled out to print "0%", while 5 prints "5.0%".
        if (v == 0 || a >= 10) return fixed(v, 0) + "%";
        return fixed(v, 1) + "%";
    }
    return value.text;
}

}  // namespace mv_core
