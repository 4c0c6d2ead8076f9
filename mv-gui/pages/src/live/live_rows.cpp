/*
 * Draws one row of the live page: a name at the left, one or two value cells beside it, and the
 * handlers that let it be clicked. What it looks like is worked out again on each call from the
 * root: the snapshot sets bright or dim text, the tuner decides the selected fill, and the
 * adjusted set adds the dot and tooltip. The finished element passes last through
 * on_expression_row, which is given the channels the row stands for.
 */
#include <memory>
#include <string>

#include "mv_gui/adjust_handlers.hpp"
#include "mv_gui/live_page.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_gui/widgets/style_steps.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_ui/arena.hpp"

namespace mv_gui {

using mv_core::AdjustChannel;
using mv_ui::Element;
using mv_ui::px;
using mv_ui::Rgba;

namespace {

constexpr Rgba kLeftBar = mv_ui::rgb(108, 196, 255);
constexpr Rgba kRightBar = mv_ui::rgb(255, 207, 92);
constexpr Rgba kSingleBar = mv_ui::rgb(195, 200, 210);
constexpr Rgba kSelectedFill = white_alpha(23);

}  // namespace

Element& marker_dot() { return mv_ui::div().size(px(7)).flex_none().rounded_full().border(1, kLightAccent); }

// Only the first channel's capability is asked, so both cells of a paired row go bright or dim
// together.
bool row_is_live(const mv_core::TrackingSnapshot& snapshot, AdjustChannel first) {
    return snapshot.is_on(first.capability());
}

Element& render_expression_row(const Root& root, const LiveRow& row, const AdjustedSet& adjusted,
                               const RootHandle& view) {
    const mv_core::TrackingSnapshot& snapshot = root.snapshot;
    const bool live = row_is_live(snapshot, row.first);
    const bool selected =
        root.tuner.is_open() && (root.tuner.channel == row.first || (row.second && root.tuner.channel == *row.second));
    const bool marked =
        adjusting_rules_contains(adjusted, row.first) || (row.second && adjusting_rules_contains(adjusted, *row.second));

    // The id comes from the first channel alone, so two rows shown together must not start with
    // the same channel.
    const std::string_view id = mv_ui::current_arena().concat("row:", mv_core::channel_name(row.first));
    Element& e = mv_ui::div()
                     .id(id)
                     .relative()
                     .h(px(26))
                     .pad_x(px(8))
                     .flex_row()
                     .items_center()
                     .gap_x(px(12))
                     .rounded(6)
                     .corner_smoothing(0.6f)
                     .cursor(mv_ui::Cursor::Pointer);
    if (selected)
        e.bg(kSelectedFill);
    else
        div_hover_fill(e);
    div_active_fill(e);
    focus_ring(e);

    e.child(record_frame_state(root.frame_states, root.frame_number, id));

    Element& name = mv_ui::div().w(px(128)).flex_none().flex_row().items_center().gap_x(px(6));
    name.child(mv_ui::div().min_w(px(0)).truncate().text_color(live ? kLightText : kDimText).child(row.label));
    if (marked) name.child(marker_dot());
    e.child(name);

    Element& values = mv_ui::div().flex_1().min_w(px(0)).flex_row().gap_x(px(16));
    if (row.second) {
        values.child(expression_value_cell(live, row.first, kLeftBar, snapshot))
            .child(expression_value_cell(live, *row.second, kRightBar, snapshot));
    } else {
        // The empty flexible sibling takes the place of a second cell, so a single bar lines up
        // with the left bars of paired rows.
        values.child(expression_value_cell(live, row.first, kSingleBar, snapshot)).child(mv_ui::div().flex_1());
    }
    e.child(values);

    if (marked) div_tooltip_text(e, std::make_shared<const std::string>(adjusted_by_text(adjusted, row.first, row.second)));

    RowChannels channels;
    channels.channels = {row.first, row.second.value_or(row.first)};
    // A single row repeats its channel in the second slot; the count tells how many slots are
    // meant.
    channels.count = row.second ? 2 : 1;
    return on_expression_row(e, view, channels);
}

}  // namespace mv_gui
