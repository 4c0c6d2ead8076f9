#pragma once

// What the Live page decides before it draws anything: which values pass the
// filter box and the "Moving" switch, which adjustment rules act on which
// value, how expressions pair up into left/right rows, and how the nine
// group cards are spread over the columns. Pure functions over borrowed
// data; the page builds everything here once per render.

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mv_runtime/config.hpp"
#include "mv_core/adjust.hpp"
#include "mv_core/tracking.hpp"
#include "mv_ui/geometry.hpp"
#include "mv_ui/state.hpp"

namespace mv_gui {

using mv_core::AdjustChannel;
using mv_core::Expression;
using mv_core::ExpressionGroup;

// ---- the filter box

// A filter text read once: trimmed; empty passes everything; a "*" anywhere
// or a leading "@" is a target list (a refused one passes nothing); any
// other text passes names that contain it, ASCII case ignored.
class LiveFilter {
public:
    explicit LiveFilter(std::string_view text);

    bool matches(AdjustChannel channel) const;
    // Trimmed to nothing (a text of blanks is matched like an empty one).
    bool passes_everything() const { return m_mode == Mode::Everything; }

private:
    enum class Mode : uint8_t { Everything, Targets, Substring };
    Mode m_mode = Mode::Everything;
    std::bitset<mv_core::kAdjustChannelCount> m_targets;
    std::string m_lowered;
};

// The same test for one channel, parsing the text each call; the page uses
// `LiveFilter` so that it parses once per render.
bool filter_matches(std::string_view filter, AdjustChannel channel);

// ---- which rules adjust which value

// For every channel, the names of the enabled rules with compiled targets
// that act on it, in rule-name order. The names point into the `Config`,
// which must outlive the set.
struct AdjustedSet {
    std::array<std::vector<std::string_view>, mv_core::kAdjustChannelCount> names;
};

AdjustedSet adjusted_channel_set(const mv_runtime::Config& config);
bool adjusting_rules_contains(const AdjustedSet& set, AdjustChannel channel);

// "Adjusted by A, B": the rules of both channels (`second` may be absent),
// each once, in byte order; empty when no rule acts on them.
std::string adjusted_by_text(const AdjustedSet& set, AdjustChannel first, std::optional<AdjustChannel> second);

// ---- moving and visible

inline constexpr std::chrono::seconds kMovingWindow{2};

// Changed less than 2 s before `now`, or stamped after it.
bool is_moving(const std::optional<mv_ui::Instant>& last_moved, mv_ui::Instant now);

// The Live page's row test, taken once per render: the filter, the "Moving"
// switch, when each value last moved and the adjusted set.
struct LiveRowTest {
    const LiveFilter* filter = nullptr;
    bool only_active = false;
    std::span<const std::optional<mv_ui::Instant>> last_moved;  // by channel ordinal
    const AdjustedSet* adjusted = nullptr;
    mv_ui::Instant now{};

    bool visible(AdjustChannel channel) const;
};

bool live_row_visible(const LiveRowTest& test, Expression expression);

// ---- rows

// One row of the Live page: a left/right pair (Left first) or a single value.
struct LiveRow {
    AdjustChannel first;
    std::optional<AdjustChannel> second;
    std::string_view label;  // static storage
};

// Left and Right counterparts that are both in `expressions` share one row
// in the place of whichever comes first; a side without its counterpart
// stands alone with "(L)" or "(R)".
std::vector<LiveRow> pair_expression_rows(std::span<const Expression> expressions);

// ---- groups and columns

// Brow, Eye, Cheek, Nose, Jaw, Lip, Mouth, Tongue, Other.
std::span<const ExpressionGroup, mv_core::kExpressionGroupCount> live_group_order();

// Rows of the whole group plus 2: the group's share of a column's height,
// whatever the filter lets through.
size_t live_group_weight(ExpressionGroup group);

// floor((content width − 280) / 440), at least 1 and at most 4.
size_t live_column_count(float content_width);

// The groups in display order, each put in the shortest column so far
// (the first on a tie).
std::vector<std::vector<ExpressionGroup>> assign_group_columns(size_t columns);

// Eye and Brow are the eye capability's; the rest the lips'.
mv_core::TrackingCapability group_capability(ExpressionGroup group);

// "Eyes are not tracking, so Brow, Eye are hidden. Type in the filter to see
// them anyway." ("is" for one title).
std::string hidden_groups_sentence(std::string_view capability_word, std::span<const std::string_view> titles);

// ---- the lip camera

// 320 px wide and 320·h/w high within [120, 240], in single precision, with
// w and h raised to at least 1.
mv_ui::Size camera_display_size(uint32_t width, uint32_t height);

}  // namespace mv_gui
