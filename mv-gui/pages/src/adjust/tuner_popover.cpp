// The tuner popover: built every frame under the tuned Live row from the
// root view's snapshot and a copy of the running rules; it closes itself
// when its row is gone.

#include "mv_gui/tuner_popover.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "mv_gui/adjust_handlers.hpp"
#include "mv_gui/appearance.hpp"
#include "mv_gui/pages.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/rule_card.hpp"
#include "mv_gui/shell_rows.hpp"
#include "mv_gui/slider.hpp"
#include "mv_gui/titles.hpp"
#include "mv_gui/tuner_state.hpp"
#include "mv_gui/widgets/controls.hpp"
#include "mv_gui/widgets/style_steps.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_ui/animation.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_core::AdjustChannel;
using mv_core::EyeQuantity;
using mv_core::EyeSide;
using mv_ui::Element;
using mv_ui::px;
using mv_ui::rem;
using mv_ui::rgb;

namespace {

// Turns the tuner's state into a floating panel, or into null when there is nothing to show.
// render_tuner finds the recorded bounds of the tuned row, lets place_tuner accept or refuse them,
// and then has tuner_panel stack the rows made by the small helpers. The channels from
// tuner_shown_channels feed the live bars, the range lines and the search for other rules, so all
// three cover the same sides. Edits go through the handlers attached to sliders and buttons; the
// render itself changes the root view just to close the tuner and to use up the pending focus
// request.
constexpr mv_ui::Rgba kIdleBar = rgb(95, 102, 118);
constexpr mv_ui::Rgba kLeftBar = rgb(108, 196, 255);
constexpr mv_ui::Rgba kRightBar = rgb(255, 207, 92);
constexpr mv_ui::Rgba kSingleBar = rgb(195, 200, 210);
constexpr mv_ui::Rgba kAmber = rgb(245, 165, 36);
constexpr std::chrono::milliseconds kTunerEntry{150};

constexpr std::string_view kInfoGlyph = "\xEE\xA5\x86";     // U+E946
constexpr std::string_view kCloseGlyph = "\xEE\x9C\x91";    // U+E711

// The size test must come first: with a suffix longer than the text, the unsigned subtraction
// would wrap and substr would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Decides two things further down: gaze values are printed with their sign, and their observed
// range needs a wider span before it counts as learned.
bool is_gaze(AdjustChannel c) {
    return c.kind() == AdjustChannel::Kind::Eye &&
           (c.quantity() == EyeQuantity::EyeGazeX || c.quantity() == EyeQuantity::EyeGazeY);
}

// Same expression; same quantity of the same eye; or both the pupil dilation.
bool same_channel(AdjustChannel a, AdjustChannel b) { return a == b; }

// Whether the channel's capability shows values now.
bool is_live(const mv_core::TrackingSnapshot& s, AdjustChannel c) {
    // Expressions are the one kind that is asked whether it belongs to the eyes; every other kind
    // counts as eye tracking. The short circuit keeps expression() from being called on a channel
    // that holds none.
    const bool eye = c.kind() != AdjustChannel::Kind::Expression || c.expression().is_eye();
    return s.is_on(eye ? mv_core::TrackingCapability::Eye : mv_core::TrackingCapability::Lip);
}

// The order of the tests sets the priority. A channel without live data is grey whatever its side,
// and an Eye channel keeps its side's colour even when shown alone. The name suffix is consulted
// just for pairs of the remaining kinds, so a single expression gets the plain bar even if its
// name ends in "Left".
mv_ui::Rgba bar_color(const mv_core::TrackingSnapshot& s, AdjustChannel c, size_t shown_count) {
    if (!is_live(s, c)) return kIdleBar;
    if (c.kind() == AdjustChannel::Kind::Eye) return c.side() == EyeSide::Left ? kLeftBar : kRightBar;
    if (shown_count == 2) return ends_with(mv_core::channel_name(c), "Left") ? kLeftBar : kRightBar;
    return kSingleBar;
}

// The fixed width, equal-width digits and right alignment keep the number from shifting as the
// live value changes from frame to frame.
Element& number_text(std::string text) {
    return mv_ui::div()
        .w(px(52))
        .flex_none()
        .text_size(12)
        .tabular_figures()
        .text_color(kMutedText)
        .child(mv_ui::text(std::move(text)).text_align(mv_ui::TextAlign::Right));
}

Element& live_value_row(const mv_core::TrackingSnapshot& snapshot, AdjustChannel channel, size_t shown_count) {
    std::string_view label = "Now";
    // A count of 2 means a channel and its mirror, so a name that does not end in "Left" is taken
    // as the right side.
    if (shown_count == 2) label = ends_with(mv_core::channel_name(channel), "Left") ? "Left" : "Right";
    const float value = mv_core::channel_value(snapshot, channel);
    const bool gaze = is_gaze(channel);
    // The bar takes the space left between the fixed label and number columns, so the bars of two
    // rows line up. A value of 0.5 reads "+0.50" for gaze and "0.50" otherwise.
    return mv_ui::div()
        .h(px(22))
        .flex_row()
        .items_center()
        .gap(rem(0.75f))
        .child(mv_ui::div().w(px(84)).flex_none().text_color(kMutedText).child(label))
        .child(mv_ui::div().grow(1).shrink(1).basis(px(0)).child(value_bar(value, gaze, bar_color(snapshot, channel, shown_count))))
        .child(number_text(gaze ? fmt::format("{:+.2f}", value) : fmt::format("{:.2f}", value)));
}

// The negative side margins cancel the panel's padding of 1 rem, so the line runs from edge to
// edge.
Element& divider() { return mv_ui::div().h(px(1)).mx(rem(-1)).bg(kHairline); }

// A heading over a muted caption, growing, and the control at the right.
Element& tuner_section(std::string_view heading, std::string_view caption, Element& control) {
    // The zero minimum width lets the text column shrink below the natural width of its text,
    // which leaves room for the control.
    return mv_ui::div()
        .flex_row()
        .items_center()
        .gap(rem(0.75f))
        .child(mv_ui::div()
                   .grow(1)
                   .shrink(1)
                   .basis(px(0))
                   .min_w(px(0))
                   .flex_col()
                   .child(mv_ui::text(heading))
                   .child(mv_ui::text(caption).text_size(12).text_color(kMutedText)))
        .child(control);
}

Element& tuner_button(Element& e, const RootHandle& view, TunerButton which) {
    return on_tuner_button_click(e, view, which);
}

Element& header_row(std::string title, const RootHandle& view) {
    // Built once on the first call and shared by later frames, so the tip text is not allocated
    // again on each render.
    static const auto kInfo = std::make_shared<const std::string>(kTunerInfoTip);
    Element& info = mv_ui::div().id("tuner-info").text_color(kDimText).child(icon_glyph(kInfoGlyph));
    div_tooltip_text(info, kInfo);
    // The empty growing element takes up the free width and pushes the close button to the right
    // end.
    return mv_ui::div()
        .flex_row()
        .items_center()
        .gap(rem(0.25f))
        .child(mv_ui::text(std::move(title)).text_size(15).font_weight(600))
        .child(info)
        .child(mv_ui::div().grow(1).shrink(1).basis(px(0)))
        .child(tuner_button(icon_button("tuner-close", kCloseGlyph, false), view, TunerButton::Close));
}

Element& all_adjustments_link(const RootHandle& view) {
    Element& link = mv_ui::div()
                        .id("tuner-all")
                        .flex_row()
                        .items_center()
                        .gap(rem(0.25f))
                        .text_color(kMutedText)
                        .cursor(mv_ui::Cursor::Pointer)
                        .child("All adjustments")
                        .child(icon_glyph(kChevronRightGlyph).text_size(9));
    div_hover_text_light(link);
    return tuner_button(focus_ring(link), view, TunerButton::All);
}

Element& tuner_panel(const Root& root, const RootHandle& view, const std::map<std::string, AdjustmentRule>& rules) {
    const TunerState& tuner = root.tuner;
    const std::vector<AdjustChannel> shown = tuner_shown_channels(tuner.channel, tuner.both_sides);
    const TunerRule rule = tuner_rule_targets(tuner.channel, tuner.both_sides);
    const bool observed = tuner.range == RangeMode::Observed;

    // A held slider shows its gesture's latest value, also between hand-overs.
    const double shown_multiplier = slider_shown_value(root, "slider:tuner-m", tuner.multiplier);
    // The ids spelled out here must match what slider_element_id makes of "tuner-m" and "tuner-b".
    // If they drift apart, the number beside a held slider no longer follows its knob.
    const double shown_bias = slider_shown_value(root, "slider:tuner-b", tuner.bias);

    Element& values = mv_ui::div().flex_col();
    for (AdjustChannel c : shown) values.child(live_value_row(root.snapshot, c, shown.size()));

    // The sliders get the stored values, not the shown ones, because slider() does the same lookup
    // for a held gesture itself. The multiplier slider carries tuner_focus, the handle
    // render_tuner focuses on request.
    Element& panel = popover_panel()
                         .id("tuner")
                         .w(px(kTunerWidth))
                         .p(rem(1))
                         .flex_col()
                         .gap(rem(0.75f))
                         .child(header_row(tuner_title(tuner.channel, tuner.both_sides), view))
                         .child(values)
                         .child(divider())
                         .child(tuner_value_row("Multiplier", format_multiplier(shown_multiplier),
                                                slider(root, "tuner-m", tuner.multiplier,
                                                       AdjustField{AdjustField::Kind::TunerMultiplier, {}}, view)
                                                    .track_focus(root.live.tuner_focus)))
                         .child(tuner_value_row("Bias", format_bias(shown_bias),
                                                slider(root, "tuner-b", tuner.bias,
                                                       AdjustField{AdjustField::Kind::TunerBias, {}}, view)));
    // The switch is offered only for a channel that has a mirror; for others both_sides would
    // change nothing in the list of shown channels.
    if (mirror_channel(tuner.channel))
        panel.child(tuner_section("Both sides", "Left and right together",
                                  tuner_button(toggle_switch("tuner-both", tuner.both_sides), view, TunerButton::Both)));
    panel.child(tuner_section("Stretch to seen range", "Use the full range seen so far",
                              tuner_button(toggle_switch("tuner-observed", observed), view, TunerButton::Observed)));
    if (observed) {
        Element& lines = mv_ui::div().flex_col().gap(rem(0.25f));
        // The snapshot may have no ranges yet, and it can hold those of other rules or channels.
        // What remains is the ranges of the tuner's own rule for the shown channels. With none
        // left the block is empty, but the button below it still appears.
        if (root.snapshot.ranges)
            for (const mv_core::ObservedRange& r : *root.snapshot.ranges)
                if (r.rule == rule.name && std::find(shown.begin(), shown.end(), r.channel) != shown.end())
                    lines.child(mv_ui::div().text_size(12).tabular_figures().text_color(kMutedText).child(
                        mv_ui::text(tuner_range_line(r))));
        panel.child(lines).child(
            mv_ui::div().flex_row().child(tuner_button(
                button("tuner-reset-ranges", "Forget observed ranges", ButtonKind::Subtle), view, TunerButton::ResetRanges)));
    }
    // Passing the tuner's own rule name keeps it out of the list, which would otherwise name the
    // very rule being edited here.
    const std::vector<std::string> others = collect_tuner_rule_entries(rules, rule.name, shown);
    if (!others.empty()) {
        std::string line = "Also adjusted by ";
        // The comma goes before every entry except the first, so the line has no trailing
        // separator.
        for (size_t i = 0; i < others.size(); ++i) {
            if (i) line += ", ";
            line += others[i];
        }
        panel.child(mv_ui::div().id("tuner-others").text_size(12).text_color(kAmber).child(mv_ui::text(std::move(line))));
    }
    panel.child(divider());

    Element& footer = mv_ui::div().id("tuner-footer").flex_row().items_center().gap(rem(0.5f));
    // At most one button appears. A pending undo wins over the reset, and with multiplier 1, bias
    // 0 and the observed range off there is nothing to reset, so neither is shown.
    if (tuner.undo_range)
        footer.child(tuner_button(button("tuner-undo", "Undo reset", ButtonKind::Secondary), view, TunerButton::Undo));
    else if (tuner.multiplier != 1.0 || tuner.bias != 0.0 || observed)
        tuner_reset_button(footer, view);
    // The growing spacer pushes the link to the right, and its height of 30 px keeps the footer
    // from collapsing to the link's height when no button is shown.
    footer.child(mv_ui::div().grow(1).shrink(1).basis(px(0)).h(px(30))).child(all_adjustments_link(view));
    return panel.child(footer);
}

}  // namespace

// Gives the panel's top left corner in the same coordinates as the row's bounds. There is no
// placement without a row, on another page, or when the row is not wholly between kTunerTopLimit
// and content_height.
std::optional<TunerPlacement> place_tuner(const std::optional<mv_ui::Bounds>& row, bool live_page, float anchor_x,
                                          float content_height) {
    if (!row || !live_page) return std::nullopt;
    const float bottom = row->y + row->height;
    // Written as negated comparisons so that a NaN coordinate is refused too, since every
    // comparison with NaN is false.
    if (!(row->y >= kTunerTopLimit) || !(bottom <= content_height)) return std::nullopt;
    const float right = row->x + row->width;
    // Starts 40 px left of the anchor but stays within the row. If kTunerWidth were 300, a row
    // from 100 to 700 would allow 100 to 400: an anchor at 120 gives 100, one at 500 gives 400.
    // The inner std::max covers a row narrower than the panel, which then starts at the row's left
    // edge.
    const float left = std::min(std::max(anchor_x - 40.0f, row->x), std::max(row->x, right - kTunerWidth));
    return TunerPlacement{left, bottom + 6.0f};
}

std::string tuner_title(AdjustChannel channel, bool both_sides) {
    const std::string_view name = mv_core::channel_name(channel);
    std::string words = humanize_expression_name(name);
    // The side is added only when the channel has a mirror and is tuned alone; with both sides
    // tuned, naming one would mislead.
    if (mirror_channel(channel) && !both_sides) words += ends_with(name, "Left") ? " (left)" : " (right)";
    return words;
}

// The tuned channel comes first and its mirror, if wanted and present, second. The result holds
// one or two entries, and the live rows read a size of 2 as a left and right pair.
std::vector<AdjustChannel> tuner_shown_channels(AdjustChannel channel, bool both_sides) {
    std::vector<AdjustChannel> shown{channel};
    if (both_sides)
        if (auto mirror = mirror_channel(channel)) shown.push_back(*mirror);
    return shown;
}

std::string tuner_range_line(const mv_core::ObservedRange& range) {
    std::string line(mv_core::channel_name(range.channel));
    if (!range.provider.empty()) line.append(" from ").append(range.provider);
    line += ": ";
    const float span = range.max - range.min;
    // Below these spans fusion does not stretch yet; a span that is not a
    // number has not been learned either.
    const float learning = is_gaze(range.channel) ? 0.04f : 0.02f;
    // A span of 0.03 still counts as learning for gaze, whose limit is 0.04, but prints its two
    // ends for other channels, whose limit is 0.02.
    if (!(span >= learning))
        line += "learning\u2026";
    else
        line += fmt::format("{:.3f} .. {:.3f}", range.min, range.max);
    return line;
}

// Lists the other enabled rules that touch a shown channel, in the map's name order, each with its
// multiplier and bias. A rule appears once, however many of its targets match.
std::vector<std::string> collect_tuner_rule_entries(const std::map<std::string, AdjustmentRule>& rules,
                                                    std::string_view tuner_rule,
                                                    std::span<const AdjustChannel> shown) {
    std::vector<std::string> out;
    for (const auto& [name, rule] : rules) {
        if (name == tuner_rule || !rule.enabled) continue;
        bool parsed = true, reaches = false;
        for (const std::string& target : rule.targets) {
            auto channels = mv_core::parse_target(target);
            if (!channels.ok()) {
                // One target that does not parse drops the whole rule, even if an earlier target
                // already reached a shown channel.
                parsed = false;
                break;
            }
            for (AdjustChannel c : channels.value())
                reaches = reaches || std::any_of(shown.begin(), shown.end(),
                                                 [&](AdjustChannel s) { return same_channel(s, c); });
        }
        if (parsed && reaches) out.push_back(fmt::format("{} ({} {})", name, format_multiplier(rule.multiplier), format_bias(rule.bias)));
    }
    return out;
}

// Returns null when the tuner is closed, has no valid placement or there is no runtime. The row's
// bounds must have been recorded under its "row:" id, or there is nothing to attach the panel to.
Element* render_tuner(PageArgs& page, float viewport_height) {
    Root& root = page.root;
    if (!root.tuner.is_open()) return nullptr;
    std::string row_id = "row:" + std::string(mv_core::channel_name(root.tuner.channel));
    std::optional<mv_ui::Bounds> row = lookup_frame_state(*root.frame_states, root.frame_number, row_id);
    // A row may be recorded under the name of the other side, so the mirror's id is tried before
    // the row counts as gone.
    if (!row)
        if (auto mirror = mirror_channel(root.tuner.channel))
            row = lookup_frame_state(*root.frame_states, root.frame_number,
                                     "row:" + std::string(mv_core::channel_name(*mirror)));
    const auto placement =
        place_tuner(row, root.selection.tag == Selection::Tag::Live, root.live.tuner_anchor, viewport_height);
    // A refused placement is the one early return that changes the tuner's state; the others leave
    // it as it was.
    if (!placement) {
        root.tuner.range.reset();
        return nullptr;
    }
    // Tested after the placement, so the tuner still closes with its row while no runtime exists.
    if (!root.runtime) return nullptr;

    // A copy: the render must not hold on to the running configuration.
    const std::map<std::string, AdjustmentRule> rules = root.runtime->running_rules();
    Element& panel = tuner_panel(root, page.view, rules);
    // std::exchange clears the request as it reads it, so focus moves once rather than on every
    // frame, which would keep pulling it back from whatever the user selects next. The request is
    // used up even if no dispatcher is found.
    if (std::exchange(root.live.focus_tuner, false))
        if (auto* services = page.cx.app().global<WindowServices>(); services && services->dispatcher)
            services->dispatcher->focus(root.live.tuner_focus);
    on_tuner_press_outside(panel, page.view, tuner_rows(root.tuner.channel));
    const mv_ui::Timing entry{kTunerEntry, mv_ui::ease_out_quint, true};
    mv_ui::with_animation(panel, "tuner-in", entry, [](Element& e, float p) { popover_entrance(e, p); });
    // Under the row, or above it when it does not fit below: pushed up over
    // the row, it would hide the row the user is tuning.
    return &panel.anchor(mv_ui::Corner::TopLeft, *row, mv_ui::Corner::BottomLeft,
                         mv_ui::Point{placement->left - row->x, placement->top - (row->y + row->height)})
                .keep_inside_window(8)
                .flip_to_fit()
                .deferred(2);
}

}  // namespace mv_gui
