/*
 * Builds the card of one adjustment rule and the texts and menu choices shown on it. The card is
 * rebuilt from the rule, the snapshot and Root, and holds no state of its own: the listeners keep
 * copies of the rule's name and send edits back through Root. Element ids are formed from a fixed
 * prefix and that name, and the focus, reveal and slider lookups depend on the same strings being
 * used on both sides. A value being dragged or stepped is shown from Root's slider state until the
 * rule itself catches up.
 */
#include "mv_gui/rule_card.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "mv_gui/adjust_handlers.hpp"
#include "mv_gui/slider.hpp"
#include "mv_gui/text_field.hpp"
#include "mv_gui/titles.hpp"
#include "mv_gui/widgets/controls.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_gui/widgets/style_steps.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_base/letter_case.hpp"
#include "mv_ui/arena.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_ui::div;
using mv_ui::px;
using mv_ui::rem;

namespace {

// The summary names this many channels and gives the rest as a count.
constexpr size_t kSummaryListed = 6;
constexpr float kRangeOptionWidth = 110;
constexpr mv_ui::Rgba kAmber = mv_ui::rgb(245, 165, 36);

// The value is the target text as it would be typed, and the label is what the menu shows for it.
struct AddRow {
    std::string_view value;
    std::string_view label;
};
// The rows after "@all" and the groups.
constexpr AddRow kEyeRows[] = {
    {"EyeOpenness*", "Eyelid openness"}, {"PupilDilation", "Pupil dilation"}, {"PupilSize*", "Pupil size"},
    {"EyeGazeX*", "Gaze left and right"}, {"EyeGazeY*", "Gaze up and down"},
};

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    // Equal lengths are needed before the loop, which indexes both texts with one counter. Only A
    // to Z are folded; other bytes must match exactly.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool has_target(std::span<const std::string> targets, std::string_view value) {
    // Compares the text and not what it covers: @ALL matches @all, but EyeOpennessLeft does not
    // match EyeOpenness*.
    for (const std::string& t : targets)
        if (equals_ascii_nocase(t, value)) return true;
    return false;
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
    std::string out;
    for (const std::string& p : parts) {
        // The separator depends on what has been written so far, so an empty part at the front
        // leaves no stray separator.
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

std::shared_ptr<const std::string> shared_text(std::string_view text) {
    return std::make_shared<const std::string>(text);
}

Element& small_line(std::string_view text, mv_ui::Rgba color) {
    return div().text_size(12).text_color(color).child(text);
}

Element& header(Root& root, const std::string& name, const AdjustmentRule& rule, mv_ui::FrameContext& cx,
                const RootHandle& view) {
    Element& on = toggle_switch_with_id("rule-on-" + name, rule.enabled);
    on.on_click(root_listener<mv_ui::ClickEvent>(
        view, [name, enabled = rule.enabled](Root& r, const mv_ui::ClickEvent&, mv_ui::EventContext&) {
            r.edit_toggle_rule_enabled("Turned " + name + (enabled ? " off" : " on"), name, enabled);
        }));

    Element* title = nullptr;
    // One card at a time can be in rename mode, as Root holds a single name. That card swaps its
    // title and pencil for a text box.
    if (root.rename.renaming_rule == name) {
        // Text kept from an earlier attempt wins over the rule's name, so what was typed is not
        // lost when the box is drawn again.
        const std::string shown = root.rename.rename_text ? *root.rename.rename_text : name;
        Element& column = div().w(px(280)).flex_none().flex_col().gap(rem(0.25f));
        // The field grows along a row; in the column it would have no height.
        column.child(div().flex_row().child(text_input(root, "rule-rename-" + name, shown, "name",
                                                       EditTarget{TextEditTarget::RenameRule{name}}, TextLook::Plain,
                                                       {}, cx, view)));
        // The message is stored under a general key and not per rule. It reaches the right card
        // because only the one being renamed gets this far.
        if (root.pending_text && root.pending_text->key == "rename")
            column.child(small_line(root.pending_text->message, kDanger));
        title = &div().flex_1().min_w(px(0)).child(column);
    } else {
        Element& pencil = icon_button("rule-rename-btn-" + name, kPencilGlyph, false);
        pencil.on_click(root_listener<mv_ui::ClickEvent>(view, [name](Root& r, const mv_ui::ClickEvent&, mv_ui::EventContext&) {
            r.rename.renaming_rule = name;
            // Must equal the id given to text_input above, or the box opens without the focus.
            r.rename.focus_field = "rule-rename-" + name;
            r.repaint();
        }));
        title = &div()
                     .flex_1()
                     .min_w(px(0))
                     .flex_row()
                     .items_center()
                     .gap(rem(0.25f))
                     .child(div().text_size(15).font_weight(600).child(name))
                     .child(pencil);
    }

    Element& bin =
        icon_button("rule-remove-" + name, kBinGlyph, true);
    div_tooltip_label(bin, shared_text(kRemoveRuleTip));
    // The name is copied into the listener, since the click comes after this function has returned
    // and the rule may be gone from the config by then.
    bin.on_click(root_listener<mv_ui::ClickEvent>(view, [name](Root& r, const mv_ui::ClickEvent&, mv_ui::EventContext&) {
        r.edit_remove_rule("Removed " + name, name);
    }));

    return div()
        .flex_row()
        .items_center()
        .gap(rem(0.75f))
        .pt(rem(0.75f))
        .pb(rem(0.75f))
        .pl(rem(1))
        .pr(rem(0.5f))
        .child(on)
        .child(*title)
        .child(bin);
}

Element& range_control(const std::string& name, RangeMode range, const RootHandle& view) {
    const std::string id = "rule-range-" + name;
    // The selected index refers to the order of the options below: 0 for As sent, 1 for Seen
    // range. Reordering them means changing this too.
    Element& control = segmented_control_with_id(id, 2, kRangeOptionWidth, range == RangeMode::Observed ? 1 : 0);
    const std::pair<std::string_view, RangeMode> options[] = {{"As sent", RangeMode::Fixed},
                                                              {"Seen range", RangeMode::Observed}};
    for (const auto& [label, mode] : options) {
        Element& option = segment_option(id + "-" + std::string(label), label, kRangeOptionWidth, mode == range);
        option.on_click(root_listener<mv_ui::ClickEvent>(
            view, [name, mode = mode](Root& r, const mv_ui::ClickEvent&, mv_ui::EventContext&) {
                r.edit_rule_range("Changed " + name + "'s range", name, mode);
            }));
        control.child(option);
    }
    return control;
}

}  // namespace

// ---- texts

std::string format_multiplier(double multiplier) { return fmt::format("\xC3\x97{:.2f}", multiplier); }

std::string format_bias(double bias) {
    std::string text = fmt::format("{:+.3f}", bias);
    // A small negative such as -0.0004 rounds to -0.000. It is shown as +0.000, so zero looks the
    // same from both sides.
    if (text == "-0.000") text = "+0.000";
    return text;
}

std::vector<mv_core::AdjustChannel> rule_channels(std::span<const std::string> targets) {
    std::vector<mv_core::AdjustChannel> out;
    for (const std::string& target : targets) {
        auto parsed = mv_core::parse_target(target);
        if (!parsed.ok()) continue;  // its problem is listed already
        // Targets may overlap, as @mouth and MouthCornerPull* do, so each channel is taken once,
        // in the order it is first met. This keeps the count in rule_summary right.
        for (mv_core::AdjustChannel channel : *parsed)
            if (std::find(out.begin(), out.end(), channel) == out.end()) out.push_back(channel);
    }
    return out;
}

std::string rule_summary(std::span<const std::string> targets, const mv_core::TrackingSnapshot& snapshot) {
    if (targets.empty()) return std::string(kNoTargetsYet);
    const auto channels = rule_channels(targets);
    // Targets exist but none could be parsed. The empty text tells the card to show no summary, as
    // the problems are listed above it.
    if (channels.empty()) return {};
    const size_t n = channels.size();
    std::string text = fmt::format("Changes {} value{}. Now ", n, n == 1 ? "" : "s");
    // With eight channels the text opens with Changes 8 values, lists six of them with their
    // current values and ends with and 2 more.
    for (size_t i = 0; i < n && i < kSummaryListed; ++i) {
        if (i) text += ", ";
        text += fmt::format("{} {:.2f}", expression_title(channels[i]), mv_core::channel_value(snapshot, channels[i]));
    }
    if (n > kSummaryListed) text += fmt::format(" and {} more", n - kSummaryListed);
    return text;
}

// A channel that can go below zero needs twice the span before its range is shown.
float learning_threshold(mv_core::AdjustChannel channel) { return channel.lower_bound() < 0.0f ? 0.04f : 0.02f; }

std::string seen_range_line(const mv_core::ObservedRange& range) {
    std::string line;
    if (!range.provider.empty()) line = range.provider + " ";
    line += mv_core::channel_name(range.channel);
    // A channel whose lower bound is zero, seen from 0.10 to 0.11, spans less than 0.02 and still
    // reads learning. From 0.10 to 0.85 it prints 0.10..0.85.
    const float span = range.max - range.min;
    // A span that is not a number (a NaN or infinite end) is still learning.
    if (!(span >= learning_threshold(range.channel)))
        line += " learning";
    else
        line += fmt::format(" {:.2f}..{:.2f}", range.min, range.max);
    return line;
}

std::string seen_ranges_text(std::string_view rule, std::span<const mv_core::ObservedRange> ranges) {
    std::string text;
    for (const mv_core::ObservedRange& range : ranges) {
        // The list holds the ranges of all rules, so those of other rules are skipped. If none
        // remain, the text says so instead of being empty.
        if (range.rule != rule) continue;
        if (!text.empty()) text += ", ";
        text += seen_range_line(range);
    }
    return text.empty() ? std::string(kNothingSeenYet) : text;
}

std::vector<MenuChoice> add_target_choices(std::span<const std::string> targets) {
    std::vector<MenuChoice> rows;
    // Only a reservation: one row for @all, one for each group and five for the eyes. A further
    // group still works, at the cost of a reallocation.
    rows.reserve(15);
    const auto add = [&](std::string value, std::string label) {
        const bool current = has_target(targets, value);
        // Both the check above and this copy have to come before the value is moved into the row.
        std::string hint = value;
        rows.push_back(MenuChoice{std::move(value), std::move(label), std::move(hint), current});
    };
    add("@all", "Every shape");
    for (mv_core::ExpressionGroup group : mv_core::kAllExpressionGroups) {
        const std::string group_text(mv_core::group_name(group));
        // A group named Jaw would give the target @jaw with the label Jaw shapes.
        add("@" + mv_base::map_case(group_text, mv_base::LetterCase::Lower), group_text + " shapes");
    }
    for (const AddRow& row : kEyeRows) add(std::string(row.value), std::string(row.label));
    return rows;
}

std::vector<MenuChoice> provider_choices(std::string_view provider, std::span<const std::string> provider_names) {
    std::vector<MenuChoice> rows;
    rows.reserve(provider_names.size() + 1);
    // The empty value stands for no provider restriction, matching an empty provider in the rule.
    // If the rule names a provider that is no longer configured, no row is marked as current.
    rows.push_back(MenuChoice{"", "Any provider", "Whichever provider feeds the target", provider.empty()});
    for (const std::string& name : provider_names)
        rows.push_back(MenuChoice{name, name, "Only while this provider feeds the target", name == provider});
    return rows;
}

// ---- the card

mv_ui::Element& render_rule_card(Root& root, const std::string& name, const AdjustmentRule& rule,
                                 std::span<const std::string> provider_names,
                                 const mv_core::TrackingSnapshot& snapshot, mv_ui::FrameContext& cx,
                                 const RootHandle& view) {
    Element& body = div().flex_col().gap(rem(0.75f)).pl(rem(1)).pr(rem(1)).pb(rem(1));
    // Only the body is dimmed. The header is added to the card separately, so the switch that
    // turns the rule back on keeps its full look.
    if (!rule.enabled) body.opacity(kOffRuleOpacity);

    // Targets.
    Element& add = dropdown_trigger(root, "rule-add-target-" + name, "Add", add_target_choices(rule.targets),
                                    MenuTarget{MenuTarget::QuickTarget{name}}, view);
    Element& targets = div()
                           .flex_1()
                           .flex_row()
                           .items_center()
                           .gap(rem(0.5f))
                           .child(div().flex_1().min_w(px(0)).child(text_input(
                               root, "rule-targets-" + name, join(rule.targets, ", "), "e.g. MouthCornerPull*, @jaw",
                               EditTarget{TextEditTarget::RuleTargets{name}}, TextLook::Digits, {}, cx, view)))
                           .child(div().flex_none().min_w(px(84)).child(add));
    body.child(rule_card_row("Targets", targets));

    // Multiplier and bias.
    const AdjustField multiplier{AdjustField::Kind::RuleMultiplier, name};
    const AdjustField bias{AdjustField::Kind::RuleBias, name};
    const std::string m_id = "rule-m-" + name;
    const std::string b_id = "rule-b-" + name;
    // The id goes through slider_element_id because the slider state in Root is keyed by the
    // element id, not by the plain one. The number then follows a drag or key run while the slider
    // is still handed the rule's stored value.
    const double m_shown = slider_shown_value(root, slider_element_id(m_id), rule.multiplier);
    const double b_shown = slider_shown_value(root, slider_element_id(b_id), rule.bias);
    body.child(rule_card_row("Multiplier", div()
                                               .flex_1()
                                               .flex_row()
                                               .items_center()
                                               .gap(rem(0.75f))
                                               .child(slider(root, m_id, rule.multiplier, multiplier, view))
                                               .child(number_cell(format_multiplier(m_shown)))));
    body.child(rule_card_row("Bias", div()
                                         .flex_1()
                                         .flex_row()
                                         .items_center()
                                         .gap(rem(0.75f))
                                         .child(slider(root, b_id, rule.bias, bias, view))
                                         .child(number_cell(format_bias(b_shown)))));

    // Provider.
    const std::string provider_shown = rule.provider.empty() ? std::string("Any provider") : rule.provider;
    Element& provider = dropdown_trigger(
        root, "rule-provider-" + name, provider_shown, provider_choices(rule.provider, provider_names),
        MenuTarget{MenuTarget::OptionalSetting{{"adjustments", name, "provider"}, name + "'s provider"}}, view);
    body.child(rule_card_row("Provider", provider));

    // Range, and what has been seen so far.
    body.child(rule_card_row("Range", range_control(name, rule.range, view)));
    if (rule.range == RangeMode::Observed) {
        // The snapshot may carry no ranges. The static empty list gives the reference something to
        // bind to and avoids copying the real list.
        static const mv_core::ObservedRangeList kNone;
        const mv_core::ObservedRangeList& ranges = snapshot.ranges ? *snapshot.ranges : kNone;
        Element& forget = button("rule-forget-" + name, "Forget ranges", ButtonKind::Subtle);
        div_tooltip_label(forget, shared_text(kForgetRangesTip));
        // The click passes no rule name: although the button sits on one card, it clears the
        // learned ranges of all rules.
        forget.on_click(root_listener<mv_ui::ClickEvent>(
            view, [](Root& r, const mv_ui::ClickEvent&, mv_ui::EventContext&) { forget_seen_ranges(r); }));
        body.child(div()
                       .flex_row()
                       .items_center()
                       .gap(rem(0.75f))
                       .child(div().flex_1().min_w(px(0)).text_size(12).text_color(kDimText).child(
                           seen_ranges_text(name, ranges)))
                       .child(forget));
    }

    // Problems, then the summary.
    for (const mv_core::ConfigProblem& problem : rule.problems) {
        // Only the last part of the path is shown, since the card already names the rule:
        // adjustments.jaw.bias becomes bias. A path without a dot is shown whole.
        const size_t dot = problem.where.rfind('.');
        const std::string_view last =
            dot == std::string::npos ? std::string_view(problem.where) : std::string_view(problem.where).substr(dot + 1);
        body.child(small_line(fmt::format("{}: {}", last, problem.message), kDanger));
    }
    // There are three outcomes: no targets gives the hint in amber, targets that all failed to
    // parse give an empty element, and anything else gives the live values. The digits there have
    // equal width, so the line does not jitter as they change.
    const std::string summary = rule_summary(rule.targets, snapshot);
    if (rule.targets.empty())
        body.child(small_line(summary, kAmber));
    else if (summary.empty())
        body.child(div());
    else
        body.child(small_line(summary, kDimText).tabular_figures());

    Element& whole = card().flex_col().child(header(root, name, rule, cx, view)).child(body);
    // The card create_rule asked for records its bounds under that same id, so they can be looked
    // up for this frame. Other cards skip this, and the request itself is not cleared here.
    if (root.rename.reveal_card && *root.rename.reveal_card == "rule-card-" + name)
        whole.relative().child(record_frame_state(root.frame_states, root.frame_number, *root.rename.reveal_card));
    return whole;
}

}  // namespace mv_gui
