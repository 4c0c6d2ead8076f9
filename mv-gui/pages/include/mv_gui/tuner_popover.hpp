#pragma once

// The pieces of the tuner popover that decide what it shows and where: its
// placement under the tuned row, its title, the seen-range lines and the
// other rules on the same value. `render_tuner` (pages.hpp) builds the panel
// from them every frame.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mv_runtime/config.hpp"
#include "mv_core/adjust.hpp"
#include "mv_ui/geometry.hpp"

namespace mv_gui {

inline constexpr float kTunerWidth = 380.0f;
// Rows whose top is nearer the window top than this are under the title bar.
inline constexpr float kTunerTopLimit = 44.0f;

struct TunerPlacement {
    float left = 0.0f;
    float top = 0.0f;
};

// Where the panel goes under `row`, pressed at `anchor_x`: 40 px left of the
// press but never beyond the row's ends, 6 px under the row. None when the
// tuner must close instead: no row, another page, the row under the title
// bar or reaching below `content_height`.
std::optional<TunerPlacement> place_tuner(const std::optional<mv_ui::Bounds>& row, bool live_page, float anchor_x,
                                          float content_height);

// "Eye squint" with both sides, "Eye squint (left)" for one side of a pair,
// "Jaw open" without a mirror.
std::string tuner_title(mv_core::AdjustChannel channel, bool both_sides);

// The channels the tuner shows: the tuned one, then its mirror with both
// sides on.
std::vector<mv_core::AdjustChannel> tuner_shown_channels(mv_core::AdjustChannel channel, bool both_sides);

// "JawOpen from livelink: 0.052 .. 0.874", or "…: learning…" while the span
// is below what fusion stretches (0.04 for gaze, 0.02 otherwise).
std::string tuner_range_line(const mv_core::ObservedRange& range);

// One "Name (×1.50 +0.050)" per other enabled rule, in name order, whose
// targets parse and reach one of `shown`.
std::vector<std::string> collect_tuner_rule_entries(const std::map<std::string, mv_runtime::AdjustmentRule>& rules,
                                                    std::string_view tuner_rule,
                                                    std::span<const mv_core::AdjustChannel> shown);

}  // namespace mv_gui
