#pragma once

// One card per adjustment rule on the Adjustments page: its name and switch,
// its targets, multiplier, bias, provider and range, the ranges fusion has
// seen, its problems and what it changes right now. Drawn anew every frame
// from the shown configuration and the root view; every change goes through
// the controller.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mv_runtime/config.hpp"
#include "mv_gui/root_state.hpp"
#include "mv_gui/shell_rows.hpp"
#include "mv_core/adjust.hpp"
#include "mv_core/tracking.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/state.hpp"

namespace mv_gui {

inline constexpr std::string_view kPencilGlyph = "\xEE\x9C\x8F";  // U+E70F
inline constexpr std::string_view kBinGlyph = "\xEE\x9D\x8D";     // U+E74D
inline constexpr std::string_view kRemoveRuleTip = "Remove this adjustment (you can undo it)";
inline constexpr std::string_view kForgetRangesTip = "Forget the ranges seen so far, for every rule";
inline constexpr std::string_view kNoTargetsYet = "No targets yet: this rule changes nothing.";
inline constexpr std::string_view kNothingSeenYet = "Nothing seen yet";
inline constexpr float kOffRuleOpacity = 0.55f;

// "×1.00".
std::string format_multiplier(double multiplier);
// "+0.000", "-0.125"; a bias that rounds to zero is "+0.000".
std::string format_bias(double bias);

// The channels the targets name, each once, in order of first appearance;
// targets that do not parse add nothing.
std::vector<mv_core::AdjustChannel> rule_channels(std::span<const std::string> targets);
// The card's last line: "No targets yet: …" for no targets, "" when the
// targets name nothing, else "Changes n values. Now <six titles and values>
// and k more".
std::string rule_summary(std::span<const std::string> targets, const mv_core::TrackingSnapshot& snapshot);

// The span under which a learned range still reads " learning": 0.04 for
// gaze, 0.02 for every other channel.
float learning_threshold(mv_core::AdjustChannel channel);
// "<provider >Channel lo..hi" with two decimals, or "<provider >Channel
// learning" while the span is below the threshold (or not a number).
std::string seen_range_line(const mv_core::ObservedRange& range);
// The rule's lines joined with ", ", or "Nothing seen yet".
std::string seen_ranges_text(std::string_view rule, std::span<const mv_core::ObservedRange> ranges);

// The "Add" menu's 15 rows, a row current when a target equals its value
// ignoring ASCII case; the provider menu's rows.
std::vector<MenuChoice> add_target_choices(std::span<const std::string> targets);
std::vector<MenuChoice> provider_choices(std::string_view provider, std::span<const std::string> provider_names);

// The card of one rule.
mv_ui::Element& render_rule_card(Root& root, const std::string& name, const mv_runtime::AdjustmentRule& rule,
                                 std::span<const std::string> provider_names,
                                 const mv_core::TrackingSnapshot& snapshot, mv_ui::FrameContext& cx,
                                 const RootHandle& view);

}  // namespace mv_gui
