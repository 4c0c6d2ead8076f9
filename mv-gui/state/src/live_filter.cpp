/*
 * Decides which live values are shown, with what labels, and in which column their group stands. A
 * filter text becomes a LiveFilter, and LiveRowTest joins it with the set of rule-adjusted
 * channels and the times of last movement. Expressions are paired into left and right rows, and
 * the row counts also give the group weights that balance the columns. Name, label, order and
 * weight tables are built on first use and kept for the process, indexed by ordinal, expression or
 * group, so their indexes must match the core's enumerations.
 */
#include "mv_gui/live_filter.hpp"

#include <algorithm>
#include <cmath>

#include "mv_gui/lists.hpp"
#include "mv_gui/titles.hpp"
#include "mv_gui/tuner_state.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_core::kAdjustChannelCount;
using mv_core::kExpressionCount;
using mv_core::kExpressionGroupCount;

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Every channel's name in ASCII lower case, once per process.
const std::array<std::string, kAdjustChannelCount>& lowered_names() {
    static const auto names = [] {
        std::array<std::string, kAdjustChannelCount> out;
        for (size_t i = 0; i < kAdjustChannelCount; ++i) {
            const std::string_view name = mv_core::channel_name(AdjustChannel::from_ordinal(i));
            out[i].reserve(name.size());
            for (char c : name) out[i] += ascii_lower(c);
        }
        return out;
    }();
    return names;
}

// The three labels an expression's row can carry, made once: its words,
// the words of its pair, and the words of a lone side.
struct ExpressionLabels {
    std::string words;
    std::string pair;
    std::string lone;
};

const std::array<ExpressionLabels, kExpressionCount>& expression_labels() {
    static const auto labels = [] {
        std::array<ExpressionLabels, kExpressionCount> out;
        for (size_t i = 0; i < kExpressionCount; ++i) {
            const std::string_view name = Expression(i).name();
            ExpressionLabels& l = out[i];
            l.words = humanize_expression_name(name);
            // Words that contain a space serve for the pair unchanged; a single word such as
            // "Squint" becomes "Squint left / right".
            l.pair = l.words.find(' ') == std::string::npos ? l.words + " left / right" : l.words;
            // This is filled in for expressions without a side as well, where "(R)" means nothing;
            // pair_expression_rows uses it only when a mirror expression exists.
            l.lone = l.words + (name.ends_with("Left") ? " (L)" : " (R)");
        }
        return out;
    }();
    return labels;
}

}  // namespace

// ---- the filter box

LiveFilter::LiveFilter(std::string_view text) {
    const std::string_view t = trim_white_space(text);
    // Blank text returns before a mode is chosen, so the filter keeps its initial one.
    if (t.empty()) return;
    // A "*" anywhere or a leading "@" makes the text a target pattern instead of part of a name.
    if (t.find('*') != std::string_view::npos || t.front() == '@') {
        m_mode = Mode::Targets;
        auto targets = mv_core::parse_target(t);
        // A pattern that does not parse, such as one still being typed, leaves the set empty, and
        // the filter then matches no channel.
        if (targets.ok())
            for (const AdjustChannel& c : *targets) m_targets.set(c.ordinal());
        return;
    }
    m_mode = Mode::Substring;
    m_lowered.reserve(t.size());
    for (char c : t) m_lowered += ascii_lower(c);
}

bool LiveFilter::matches(AdjustChannel channel) const {
    switch (m_mode) {
        case Mode::Everything: return true;
        case Mode::Targets: return m_targets.test(channel.ordinal());
        // Both sides were lowered with ascii_lower, so the search ignores ASCII case.
        case Mode::Substring: return lowered_names()[channel.ordinal()].find(m_lowered) != std::string::npos;
    }
    return false;
}

// Parses the text on each call; a caller with many channels to test does better to build one
// LiveFilter and keep it.
bool filter_matches(std::string_view filter, AdjustChannel channel) { return LiveFilter(filter).matches(channel); }

// ---- which rules adjust which value

AdjustedSet adjusted_channel_set(const Config& config) {
    AdjustedSet set;
    // The map walks the names in byte order; its keys outlive the set.
    for (const auto& [name, rule] : config.rules) {
        // A disabled rule, or one without a compiled form, has no targets to record.
        if (!rule.enabled || !rule.compiled) continue;
        for (const AdjustChannel& channel : rule.compiled->targets)
            set.names[channel.ordinal()].push_back(name);
    }
    return set;
}

bool adjusting_rules_contains(const AdjustedSet& set, AdjustChannel channel) {
    return !set.names[channel.ordinal()].empty();
}

// Joins the rules of one or two channels into one sentence, or gives an empty string when there
// are none. Rules a and c on the first channel with b and c on the second read "Adjusted by a, b,
// c".
std::string adjusted_by_text(const AdjustedSet& set, AdjustChannel first, std::optional<AdjustChannel> second) {
    std::vector<std::string_view> names = set.names[first.ordinal()];
    if (second) {
        const auto& more = set.names[second->ordinal()];
        names.insert(names.end(), more.begin(), more.end());
    }
    if (names.empty()) return {};
    // unique drops equal neighbours only, so the sort has to come first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string text = "Adjusted by ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += names[i];
    }
    return text;
}

// ---- moving and visible

bool is_moving(const std::optional<mv_ui::Instant>& last_moved, mv_ui::Instant now) {
    if (!last_moved) return false;
    // A stamp later than now counts as moving, and a gap of exactly kMovingWindow no longer does.
    return *last_moved > now || now - *last_moved < kMovingWindow;
}

// The filter has the last word: a channel it rejects stays hidden even while moving or adjusted.
// With only_active set, one of the two reasons is enough, and a channel beyond the end of
// last_moved counts as still.
bool LiveRowTest::visible(AdjustChannel channel) const {
    if (filter && !filter->matches(channel)) return false;
    if (!only_active) return true;
    if (adjusted && adjusting_rules_contains(*adjusted, channel)) return true;
    const size_t ordinal = channel.ordinal();
    return ordinal < last_moved.size() && is_moving(last_moved[ordinal], now);
}

bool live_row_visible(const LiveRowTest& test, Expression expression) {
    return test.visible(AdjustChannel::of_expression(expression));
}

// ---- rows

std::vector<LiveRow> pair_expression_rows(std::span<const Expression> expressions) {
    const auto& labels = expression_labels();
    std::bitset<kExpressionCount> present;
    // Marked in a pass of its own, so that the first half of a pair already knows whether its
    // partner comes later in the list.
    for (const Expression& e : expressions) present.set(e.index());
    std::bitset<kExpressionCount> placed;
    std::vector<LiveRow> rows;
    rows.reserve(expressions.size());
    for (const Expression& e : expressions) {
        // Skips a partner that already shares a row, and an expression listed twice.
        if (placed.test(e.index())) continue;
        placed.set(e.index());
        const AdjustChannel channel = AdjustChannel::of_expression(e);
        const auto mirror = mirror_channel(channel);
        const ExpressionLabels& label = labels[e.index()];
        if (!mirror || mirror->kind() != AdjustChannel::Kind::Expression) {
            rows.push_back({channel, std::nullopt, label.words});
        } else if (present.test(mirror->expression().index())) {
            placed.set(mirror->expression().index());
            // The left side leads whichever half came first in the input; the row itself takes the
            // place of that first half.
            const bool left_first = e.name().ends_with("Left");
            rows.push_back({left_first ? channel : *mirror, left_first ? *mirror : channel, label.pair});
        } else {
            rows.push_back({channel, std::nullopt, label.lone});
        }
    }
    return rows;
}

// ---- groups and columns

std::span<const ExpressionGroup, kExpressionGroupCount> live_group_order() {
    static const auto order = [] {
        std::array<ExpressionGroup, kExpressionGroupCount> groups = mv_core::kAllExpressionGroups;
        // Groups of equal rank keep their order from kAllExpressionGroups.
        std::stable_sort(groups.begin(), groups.end(), [](ExpressionGroup a, ExpressionGroup b) {
            return mv_core::group_display_rank(a) < mv_core::group_display_rank(b);
        });
        return groups;
    }();
    return order;
}

size_t live_group_weight(ExpressionGroup group) {
    static const auto weights = [] {
        std::array<size_t, kExpressionGroupCount> out{};
        for (ExpressionGroup g : mv_core::kAllExpressionGroups) {
            const mv_core::ExpressionRange range = mv_core::group_range(g);
            std::vector<Expression> members;
            for (uint64_t i = range.first; i < range.end; ++i) members.emplace_back(i);
            // The weight is the group's row count with all members shown, plus 2. Six expressions
            // that form three pairs weigh 5. Filtering does not change it, so groups do not jump
            // between columns as rows come and go.
            out[static_cast<size_t>(g)] = pair_expression_rows(members).size() + 2;
        }
        return out;
    }();
    return weights[static_cast<size_t>(group)];
}

size_t live_column_count(float content_width) {
    // A width of 1160 gives (1160 - 280) / 440 = 2 columns, 1159 still gives one, and from 2040 on
    // there are four.
    const float fit = std::floor((content_width - 280.0f) / 440.0f);
    // Not a number or below one column: one column.
    if (!(fit >= 1.0f)) return 1;
    // The limit is tested before the cast, because converting a float too large for size_t is
    // undefined.
    return fit >= 4.0f ? 4 : static_cast<size_t>(fit);
}

std::vector<std::vector<ExpressionGroup>> assign_group_columns(size_t columns) {
    // Four is also the size of heights, so the two limits must change together.
    columns = std::clamp<size_t>(columns, 1, 4);
    std::vector<std::vector<ExpressionGroup>> out(columns);
    std::array<size_t, 4> heights{};
    // Each group in display order goes to the column with the least weight so far, the leftmost on
    // a tie. With weights 5, 3 and 4 in two columns, the first stands alone and the other two
    // share the second column.
    for (ExpressionGroup group : live_group_order()) {
        size_t shortest = 0;
        for (size_t c = 1; c < columns; ++c)
            if (heights[c] < heights[shortest]) shortest = c;
        heights[shortest] += live_group_weight(group);
        out[shortest].push_back(group);
    }
    return out;
}

mv_core::TrackingCapability group_capability(ExpressionGroup group) {
    return group == ExpressionGroup::Eye || group == ExpressionGroup::Brow ? mv_core::TrackingCapability::Eye
                                                                          : mv_core::TrackingCapability::Lip;
}

std::string hidden_groups_sentence(std::string_view capability_word, std::span<const std::string_view> titles) {
    std::string text(capability_word);
    text += " are not tracking, so ";
    for (size_t i = 0; i < titles.size(); ++i) {
        if (i > 0) text += ", ";
        text += titles[i];
    }
    text += titles.size() == 1 ? " is" : " are";
    text += " hidden. Type in the filter to see them anyway.";
    return text;
}

// ---- the lip camera

mv_ui::Size camera_display_size(uint32_t width, uint32_t height) {
    // Raising zero to 1 keeps the division below defined for a frame without a size.
    const float w = static_cast<float>(std::max<uint32_t>(width, 1));
    const float h = static_cast<float>(std::max<uint32_t>(height, 1));
    // The width is fixed and the height follows the frame's shape within limits: 800 by 200 would
    // be 80 high and is shown at 120.
    return {320.0f, std::clamp(320.0f * h / w, 120.0f, 240.0f)};
}

}  // namespace mv_gui
