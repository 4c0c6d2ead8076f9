/*
 * Draws the shared widgets in fixed states on two screens, so that their looks can be compared
 * side by side. `gallery` builds one row per widget family and then stacks the rows under
 * headings, while `surfaces` lays panels and input frames over coloured stripes. Values and
 * selections are constants, so nothing here reads or changes settings; only the recorded bounds
 * use state that the caller passes in.
 */
#include "widget_gallery.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "mirava/gui/widgets/controls.hpp"
#include "mirava/gui/widgets/page_elements.hpp"
#include "mirava/gui/widgets/style_steps.hpp"
#include "mirava/gui/widgets/tip.hpp"

namespace mirava::gui::gallery {

using namespace mv_ui;

namespace {

// These code points lie in Unicode's Private Use Area, so they have a shape only in a font that
// defines them. A new icon needs its code added here to appear in the Icons row.
constexpr std::string_view kGlyphs[] = {"\uE70D", "\uE70F", "\uE710", "\uE711", "\uE721",
                                        "\uE738", "\uE73E", "\uE74D", "\uE76B", "\uE76C",
                                        "\uE8BB", "\uE921", "\uE922", "\uE923", "\uE946"};

// Returns the column with its heading already in place, so the caller appends the content as the
// next child.
Element& section(std::string_view title) {
    return div().flex_col().gap_y(px(8)).child(small_heading(title));
}

Element& row() { return div().flex_row().items_center().gap_x(px(12)); }

// The fixed widths line the bars up: of 250 px, the label takes 70 and the gap 8, which leaves 172
// for the bar. The label is plain text and is not derived from `value`, so change both together.
Element& labelled_bar(float value, bool centred, std::string_view label) {
    return div()
        .flex_row()
        .items_center()
        .gap_x(px(8))
        .w(px(250))
        .child(div().w(px(70)).text_size(12).text_color(kMutedText).child(label))
        .child(value_bar(value, centred, kLightAccent));
}

}  // namespace

// The rows are built first as references to elements and attached to the page at the end. `state`
// must come from the caller because `record_frame_state` is handed its store along with the
// current frame number.
Element& gallery(FrameContext& cx, GalleryState& state) {
    // Static, so the strings are built once and stay valid after the function returns.
    static const std::string kSteps[] = {
        "Start the tracking app on the headset.",
        "Open its settings and turn on streaming to this computer, then come back here.",
        "Wait for the status to turn green.",
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();

    Element& buttons = row()
                           .child(button("btn-primary", "Save", ButtonKind::Primary))
                           .child(button("btn-secondary", "Cancel", ButtonKind::Secondary))
                           .child(button("btn-subtle", "Discard", ButtonKind::Subtle))
                           .child(button("btn-danger", "Remove", ButtonKind::Danger))
                           .child(icon_button("icon-add", "\uE710", false))
                           .child(icon_button("icon-edit", "\uE70F", false))
                           .child(icon_button("icon-remove", "\uE74D", true));

    // The four chips cover each pairing of on or off with enabled or disabled. Each coloured badge
    // uses one colour three times: at 0.12 opacity for the fill, 0.3 for the border and full
    // strength for the text.
    Element& chips = row()
                         .child(chip("chip-on", "Eyes", true, true))
                         .child(chip("chip-off", "Lips", false, true))
                         .child(chip("chip-disabled-on", "Head", true, false))
                         .child(chip("chip-disabled-off", "Hands", false, false))
                         .child(badge("Active", rgba(62, 207, 142, 0.12f), rgba(62, 207, 142, 0.3f), rgb(62, 207, 142)))
                         .child(badge("Override", rgba(245, 165, 36, 0.12f), rgba(245, 165, 36, 0.3f), rgb(245, 165, 36)))
                         .child(badge("Off", kTransparent, kHairlineStrong, kMutedText))
                         .child(muted_text("Muted text beside the controls"));

    // The count, width and selected index given here must agree with the options added below: two
    // options, 76 wide, with index 1 being "Moving", the one passed true.
    Element& show = segmented_control("show", 2, 76, 1);
    show.child(segment_option("seg-show-all", "All", 76, false))
        .child(segment_option("seg-show-moving", "Moving", 76, true));
    // The same agreement holds here: three options of width 90, with index 0 being "As sent".
    Element& range = segmented_control("range", 3, 90, 0);
    range.child(segment_option("seg-range-sent", "As sent", 90, true))
        .child(segment_option("seg-range-seen", "Seen range", 90, false))
        .child(segment_option("seg-range-fixed", "Fixed", 90, false));
    Element& switches = row()
                            .child(toggle_switch("sw-on", true))
                            .child(toggle_switch("sw-off", false))
                            .child(show)
                            .child(range)
                            .child(radio_mark(true))
                            .child(radio_mark(false));

    // The two input frames show the unfocused and focused looks, in that order. The third child
    // pairs its text with a recorder stored under the key "gallery-recorded".
    Element& fields = row()
                          .child(input_frame(false).w(px(180)).child("127.0.0.1"))
                          .child(input_frame(true).w(px(120)).child("9000"))
                          .child(div().w(px(160)).relative().child("Recorded below").child(
                              record_frame_state(state.frame_states, cx.frame_number(), "gallery-recorded")));

    // The values probe the edges of `value_bar`: nearly empty, beyond 1, negative, centred to
    // either side, centred far out of range, and not a number. At 250 px each with 24 px gaps,
    // four bars take 1072 px and five would take 1346, so no more than four fit across the 1240 px
    // page.
    Element& bars = div()
                        .flex_row()
                        .flex_wrap()
                        .gap_x(px(24))
                        .gap_y(px(12))
                        .child(labelled_bar(0.004f, false, "0.004"))
                        .child(labelled_bar(0.35f, false, "0.35"))
                        .child(labelled_bar(1.7f, false, "1.7"))
                        .child(labelled_bar(-0.3f, false, "-0.3"))
                        .child(labelled_bar(-0.5f, true, "-0.5 mid"))
                        .child(labelled_bar(0.5f, true, "0.5 mid"))
                        .child(labelled_bar(3.0f, true, "3.0 mid"))
                        .child(labelled_bar(nan, false, "NaN"));

    Element& icons = row().text_color(kLightText);
    // Each glyph is centred in a box of the same 20 px size, so a glyph drawn off-centre or too
    // large stands out against its neighbours.
    for (std::string_view g : kGlyphs) icons.child(div().size(px(20)).flex_row().items_center().justify_center().child(icon_glyph(g)));

    Element& the_card = card().w(px(420)).p(px(16)).flex_col().gap_y(px(10))
                            .child(div().text_size(15).font_weight(600).child("Quest Pro"))
                            .child(numbered_steps(kSteps));
    // `row()` centres its children vertically; `Align::Start` overrides that, so panels of
    // different heights share a top edge. The tooltip's box is rendered directly as a child, which
    // shows it without hovering.
    Element& panels = row()
                          .items(Align::Start)
                          .child(the_card)
                          .child(inset_panel().w(px(160)).h(px(96)).p(px(10)).child(muted_text("Inset panel")))
                          .child(menu_panel().w(px(160)).p(px(4)).flex_col()
                                     .child(div().h(px(28)).pad_x(px(8)).flex_row().items_center().child("Left eye"))
                                     .child(div().h(px(28)).pad_x(px(8)).flex_row().items_center().rounded(6).bg(kHoverFill).child("Right eye"))
                                     .child(div().h(px(28)).pad_x(px(8)).flex_row().items_center().child("Both")))
                          .child(popover_panel().w(px(200)).p(px(14)).flex_col().gap_y(px(8))
                                     .child(small_heading("Popover"))
                                     .child(Tip{std::make_shared<const std::string>("A tooltip's box")}.render(cx)));

    return page_column()
        .max_w(px(1240))
        .h_full()
        .bg(rgb(6, 7, 9))
        .text_size(13)
        .text_color(kLightText)
        .child(section("Buttons").child(buttons))
        .child(section("Chips, badges and text").child(chips))
        .child(section("Switches, segmented controls and choice marks").child(switches))
        .child(section("Text fields and recorded bounds").child(fields))
        .child(section("Value bars").child(bars))
        .child(section("Icons").child(icons))
        .child(section("Surfaces").child(panels));
}

// Sets the surfaces over hard-edged stripes, so any see-through fill shows what lies behind it.
// The frame context is not needed.
Element& surfaces(FrameContext&) {
    Element& stripes = div().absolute().top(px(0)).left(px(0)).w_full().h_full().flex_row();
    // Fourteen stripes of 40 px span 560 px, starting with blue at index 0 and alternating with
    // orange. The upper row of panels ends at 24 + 3 × 150 + 2 × 20 = 514 px, so stripes at full
    // width reach behind all three. Widening the panels may call for more stripes.
    for (int i = 0; i < 14; ++i) stripes.child(div().w(px(40)).h_full().bg(i % 2 ? rgb(245, 165, 36) : rgb(40, 90, 160)));
    // The stripes are added first so that the panels are drawn over them. The upper panels end at
    // 24 + 120 = 144 px, which leaves 26 px before the lower row at 170.
    return div()
        .w_full()
        .h_full()
        .relative()
        .bg(rgb(6, 7, 9))
        .text_size(13)
        .text_color(kLightText)
        .child(stripes)
        .child(div().absolute().top(px(24)).left(px(24)).flex_row().gap_x(px(20))
                   .child(popover_panel().w(px(150)).h(px(120)).p(px(12)).child("Popover"))
                   .child(card().w(px(150)).h(px(120)).p(px(12)).child("Card"))
                   .child(menu_panel().w(px(150)).h(px(120)).p(px(12)).child("Menu")))
        .child(div().absolute().top(px(170)).left(px(24)).flex_row().gap_x(px(20))
                   .child(inset_panel().w(px(150)).h(px(100)).p(px(12)).child("Inset"))
                   .child(input_frame(true).w(px(150)).child("Focused field"))
                   .child(input_frame(false).w(px(150)).child("Field")));
}

}  // namespace mirava::gui::gallery
