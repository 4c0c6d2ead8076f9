/*
 * Builds the gallery's three pages as element trees, made anew for each frame from literal sample
 * values. What must outlast a frame, the root view and the recorded frame states, lives in the
 * caller's GalleryState; the root is created on first use and then shared by the gallery and shell
 * pages. Element ids tie the pages to the id lists in the header, through which hover, press and
 * focus are forced from outside. The shell page needs one drawn frame before its states can be
 * shown, because its tooltip target is found in the finished tree.
 */
#include "mv_gui/widget_gallery.hpp"

#include <SDL.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "mv_runtime/config_store.hpp"
#include "mv_gui/root_elements.hpp"
#include "mv_gui/shell_rows.hpp"
#include "mv_gui/widgets/controls.hpp"
#include "mv_gui/widgets/page_elements.hpp"
#include "mv_gui/widgets/style_steps.hpp"
#include "mv_gui/widgets/tip.hpp"

namespace mv_gui::gallery {

using namespace mv_runtime;

using namespace mv_ui;

namespace {

// Private-use code points, which have no standard shape and depend on the icon font. Each takes
// several bytes in a narrow string, hence strings and not single characters.
constexpr std::string_view kGlyphs[] = {"\uE70D", "\uE70F", "\uE710", "\uE711", "\uE721",
                                        "\uE738", "\uE73E", "\uE74D", "\uE76B", "\uE76C",
                                        "\uE8BB", "\uE921", "\uE922", "\uE923", "\uE946"};

// The heading is the first child and the column is returned, so callers chain their content below
// it and may still change the gap, as the steppers' section does.
Element& section(std::string_view title) {
    return div().flex_col().gap_y(px(8)).child(small_heading(title));
}

// Centred with a gap of 12 unless the caller sets these again: the panels align to the top, and
// the shell page's outer rows also widen the gap to 24.
Element& row() { return div().flex_row().items_center().gap_x(px(12)); }

// Creates the root once and hands out the same one afterwards, so an open menu and the menu focus
// survive from frame to frame. Call it before touching `state.root`, which is empty until then.
Root& root_of(FrameContext& cx, GalleryState& state) {
    if (!state.root) {
        ConfigStore store;
        // All three tables start out equal, so the view has no difference to show between the
        // file, the current values and the applied ones. The null pointer below stands in place of
        // a runtime.
        store.current = default_config_table();
        store.file_values = store.current;
        store.applied = store.current;
        state.root.emplace(cx.app().new_view<Root>(nullptr, std::move(store)));
    }
    Root& root = state.root->get();
    // Refreshed on every call, not just at creation, since the root outlives the frame it was made
    // in.
    root.frame_number = cx.frame_number();
    return root;
}

// The label is passed in and not formatted from the value, so it still tells what was asked for
// when the bar cannot draw it, as with NaN. Of the 250 width, the label takes 70 and the gap 8,
// which leaves 172 for the bar.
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

// Each group is built as its own row first, and the page at the end only puts them under headings.
// To add a widget, extend its row; to have a state forced on it, also put its id in the header's
// lists.
Element& gallery(FrameContext& cx, GalleryState& state) {
    static const std::string kSteps[] = {
        "Start the tracking app on the headset.",
        "Open its settings and turn on streaming to this computer, then come back here.",
        "Wait for the status to turn green.",
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();

    // These ids are repeated as plain strings in the header's hover, pressed and focus lists.
    // Renaming one here alone would leave that state out of the screenshot.
    Element& buttons = row()
                           .child(button("btn-primary", "Save", ButtonKind::Primary))
                           .child(button("btn-secondary", "Cancel", ButtonKind::Secondary))
                           .child(button("btn-subtle", "Discard", ButtonKind::Subtle))
                           .child(button("btn-danger", "Remove", ButtonKind::Danger))
                           .child(icon_button("icon-add", "\uE710", false))
                           .child(icon_button("icon-edit", "\uE70F", false))
                           .child(icon_button("icon-remove", "\uE74D", true));

    // The two flags are "on" and "enabled", and the four chips go through all their combinations.
    // The coloured badges use one colour three times: at 0.12, at 0.3 and at full strength.
    Element& chips = row()
                         .child(chip("chip-on", "Eyes", true, true))
                         .child(chip("chip-off", "Lips", false, true))
                         .child(chip("chip-disabled-on", "Head", true, false))
                         .child(chip("chip-disabled-off", "Hands", false, false))
                         .child(badge("Active", rgba(62, 207, 142, 0.12f), rgba(62, 207, 142, 0.3f), rgb(62, 207, 142)))
                         .child(badge("Override", rgba(245, 165, 36, 0.12f), rgba(245, 165, 36, 0.3f), rgb(245, 165, 36)))
                         .child(badge("Off", kTransparent, kHairlineStrong, kMutedText))
                         .child(muted_text("Muted text beside the controls"));

    // The option count, the option width and the selected index are given to the frame and again
    // through the options, and must agree: here 2 options of 76 with index 1, so the second option
    // is the one marked true.
    Element& show = segmented_control("show", 2, 76, 1);
    show.child(segment_option("seg-show-all", "All", 76, false))
        .child(segment_option("seg-show-moving", "Moving", 76, true));
    // Same rule with three options of 90: index 0 goes with "As sent" being true.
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

    // The recorder sits beside the text inside a relative box. It gets the current frame number
    // and the shared store from the state, so what it records is still there after this frame's
    // elements are gone.
    Element& fields = row()
                          .child(input_frame(false).w(px(180)).child("127.0.0.1"))
                          .child(input_frame(true).w(px(120)).child("9000"))
                          .child(div().w(px(160)).relative().child("Recorded below").child(
                              record_frame_state(state.frame_states, cx.frame_number(), "gallery-recorded")));

    // The values go past the ordinary on purpose: nearly zero, above one, negative on a bar that
    // is not centred, far out on a centred bar, and NaN, so that a change in how bars clamp shows
    // at once.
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
    // Equal boxes of 20 with centred content keep the icons in step even when the glyphs differ in
    // width.
    for (std::string_view g : kGlyphs) icons.child(div().size(px(20)).flex_row().items_center().justify_center().child(icon_glyph(g)));

    // Three entries are needed: the header forces hover on item 0 and focus on item 2 below
    // "gallery-menu". The entry marked true is "right", and "both" shows a row whose third text is
    // empty.
    static const std::vector<MenuChoice> kMenu = {
        {"left", "Left eye", "EyeLeft", false}, {"right", "Right eye", "right EYE", true}, {"both", "Both", "", false}};
    Root& root = root_of(cx, state);
    Element& menu = menu_panel().id("gallery-menu").w(px(180)).p(px(4)).flex_col();
    // The rows get a downgraded handle, while the state keeps the view itself. `root_of` must have
    // run before this, or there would be no view to take a handle from.
    build_menu_items(menu, kMenu, menu_focus_index(kMenu), root.menu_focus, state.root->downgrade());

    Element& the_card = card().w(px(420)).p(px(16)).flex_col().gap_y(px(10))
                            .child(div().text_size(15).font_weight(600).child("Quest Pro"))
                            .child(numbered_steps(kSteps));
    // Top alignment replaces the row's centring, since the panels differ in height. The tip is
    // rendered directly into the popover, so its box shows without a pointer resting on anything.
    Element& panels = row()
                          .items(Align::Start)
                          .child(the_card)
                          .child(inset_panel().w(px(160)).h(px(96)).p(px(10)).child(muted_text("Inset panel")))
                          .child(menu)
                          .child(popover_panel().w(px(200)).p(px(14)).flex_col().gap_y(px(8))
                                     .child(small_heading("Popover"))
                                     .child(Tip{std::make_shared<const std::string>("A tooltip's box")}.render(cx)));

    // The maximum width equals the gallery window's 1240, and the page sets its own background,
    // text size and text colour for the sections inside it.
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
        .child(section("Surfaces").child(panels))
        .child(section("Page heading")
                   .child(build_section_row_b("Sources and engines",
                                              "Devices that send tracking, and the engines that turn camera images "
                                              "into expressions. Each runs on its own; a failing one never stops "
                                              "the others.")));
}

// Uses the window's real row builders over the shared root, so these rows read the same state as
// in the program. Text and bar lengths are separate literals: changing one does not move the
// other.
Element& shell(FrameContext& cx, GalleryState& state) {
    Root& root = root_of(cx, state);
    const RootHandle handle = state.root->downgrade();
    static const std::vector<MenuChoice> kChoices = {{"quest", "Quest Pro", "", true}, {"vive", "VIVE", "", false}};
    // All triggers share this target and the same choices, so only their ids tell them apart.
    static const MenuTarget kTarget{MenuTarget::SettingChoice{{"providers", "quest", "type"}, "Kind"}};
    // Opens the menu under the id of "tr-open", which makes that trigger alone look open. Checked
    // on each frame: a menu that was closed is set again when the page is next built, while one
    // that is already open is left untouched.
    if (!root.open_menu) root.open_menu = MenuState{kTarget, kChoices, menu_id_for("tr-open")};

    // The header forces states on "menu:tr-hover" and "menu:tr-focus", so the names given here
    // must match the part after the colon. The last trigger sits in a box of 220 to make its text
    // too long to fit.
    Element& triggers = row()
                            .child(dropdown_trigger(root, "tr-closed", "Quest Pro", kChoices, kTarget, handle))
                            .child(dropdown_trigger(root, "tr-open", "Open: Quest Pro", kChoices, kTarget, handle))
                            .child(dropdown_trigger(root, "tr-hover", "Hovered", kChoices, kTarget, handle))
                            .child(dropdown_trigger(root, "tr-focus", "Keyboard focus", kChoices, kTarget, handle))
                            .child(div().w(px(220)).flex_row().child(dropdown_trigger(
                                root, "tr-long", "A value far too long for its box, cut at its end", kChoices,
                                kTarget, handle)));

    // Each bar is wrapped in a growing box, so it fills what the label and the value text leave of
    // the row. The bias bar is centred because a bias can go either way from zero.
    Element& tuner = popover_panel().w(px(380)).p(px(14)).flex_col().gap_y(px(10));
    tuner.child(small_heading("Jaw open"))
        .child(tuner_value_row("Multiplier", "\u00d71.25",
                               div().flex_1().child(value_bar(0.62f, false, kLightAccent))))
        .child(tuner_value_row("Bias", "+0.05", div().flex_1().child(value_bar(0.05f, true, kLightAccent))));
    // Its button is the one `show_shell_states` looks for as "tuner-reset" to bring up the
    // tooltip.
    tuner.child(tuner_reset_button(div().flex_row().justify(Justify::End), handle));

    // Only the quantities shown by the cells below are filled in: expressions 0 and 12, the left
    // eye's gaze and the right eye's openness. A new cell needs its value set here too.
    mv_core::TrackingSnapshot snapshot;
    snapshot.expressions[0] = 0.004f;
    snapshot.expressions[12] = 0.73f;
    snapshot.left.gaze_x = 0.25f;
    snapshot.left.gaze_y = -0.1f;
    snapshot.right.openness = 0.5f;
    using mv_core::AdjustChannel;
    using mv_core::EyeQuantity;
    using mv_core::EyeSide;
    struct Cell {
        std::string_view label;
        bool live;
        AdjustChannel channel;
    };
    // Covers a tiny value, a usual one, a negative one (gaze y is -0.1) and an idle cell. The idle
    // one has 0.5 in the snapshot, so any difference in its look comes from the live flag and not
    // from a lack of data.
    const Cell cells[] = {
        {"Lip 12, live", true, AdjustChannel::from_ordinal(12)},
        {"Gaze x, live", true, AdjustChannel::eye(EyeQuantity::EyeGazeX, EyeSide::Left)},
        {"Gaze y, live", true, AdjustChannel::eye(EyeQuantity::EyeGazeY, EyeSide::Left)},
        {"0.004, live", true, AdjustChannel::from_ordinal(0)},
        {"Openness, idle", false, AdjustChannel::eye(EyeQuantity::EyeOpenness, EyeSide::Right)},
    };
    Element& values = div().flex_col().gap_y(px(8)).w(px(420));
    for (const Cell& c : cells)
        values.child(row().child(div().w(px(120)).flex_none().text_color(kMutedText).child(c.label))
                         .child(expression_value_cell(c.live, c.channel, kLightAccent, snapshot)));

    // Does nothing when clicked, so the number between the buttons stays at 9000, which is fixed
    // text anyway.
    auto step = [](Root&, const ClickEvent&, EventContext&) {};
    Element& number = row()
                          .child(div_child_any(div(), stepper_button("dec-port", kMinusGlyph, handle, step)))
                          .child(input_frame(false).w(px(80)).child("9000"))
                          .child(div_child_any(div(), stepper_button("inc-port", kPlusGlyph, handle, step)));
    // The numbers are finished strings, so this shows how the cells line up and not how values are
    // formatted.
    Element& rule = card().w(px(460)).p(px(14)).flex_col().gap_y(px(10));
    rule.child(rule_card_row("Targets", row().child(chip("rule-jaw", "JawOpen", true, true))
                                            .child(chip("rule-at-jaw", "@jaw", false, true))))
        .child(rule_card_row("Range", row().child(number_cell("0.00")).child(number_cell("0.85"))
                                          .child(number_cell("1.00"))))
        .child(rule_card_row("Seen", row().text_color(kDimText).child(number_cell("0.02"))
                                         .child(number_cell("0.97"))));

    // No entry is told that it is the current one: each gets the root and its own selection to
    // compare. Counts carry their own text and colour, so "2 / 2" is as valid as "3", and "Live"
    // shows the form without a count.
    Element& sidebar = inset_panel().w(px(240)).p(px(8)).flex_col().gap_y(px(2));
    sidebar.child(sidebar_entry(root, handle, "nav-live", "Live", Selection::live()))
        .child(sidebar_entry(root, handle, "nav-adjust", "Adjustments", {Selection::Tag::Adjustments, mv_core::SectionKind::Provider, ""},
                             SidebarCount{"3", kMutedText}))
        .child(sidebar_entry(root, handle, "nav-sources", "Sources and engines", {Selection::Tag::Section,
                             mv_core::SectionKind::Provider, "sources"}, SidebarCount{"1", rgb(245, 165, 36)}))
        .child(sidebar_entry(root, handle, "nav-quest", "Quest Pro",
                             Selection::instance(mv_core::SectionKind::Provider, "quest"),
                             SidebarCount{"2 / 2", rgb(62, 207, 142)}));

    // Pairs of sections share a row, aligned at the top, so the shorter one does not drift to the
    // middle of the taller one.
    return page_column()
        .max_w(px(1240))
        .h_full()
        .bg(rgb(6, 7, 9))
        .text_size(13)
        .text_color(kLightText)
        .child(section("Dropdown triggers: closed, open, hovered, keyboard focus, cut").child(triggers))
        .child(row().items(Align::Start).gap_x(px(24))
                   .child(section("Tuner rows and Reset").child(tuner))
                   .child(section("Live value cells").child(values)))
        .child(row().items(Align::Start).gap_x(px(24))
                   .child(section("Steppers, rule rows and number cells").gap_y(px(12)).child(number).child(rule))
                   .child(section("Sidebar: current, counts, hovered").child(sidebar)));
}

void show_shell_states(mv_ui::Window& window) {
    for (const char* id : kShellHoverIds) window.dispatcher().force_states(id, {.hover = true});
    for (const char* id : kShellFocusIds) window.dispatcher().force_states(id, {.focus_visible = true});
    // With no delay the tooltip need not wait for the pointer to rest, so the short settling time
    // before a screenshot is enough.
    window.runner().tooltips().set_delay(std::chrono::nanoseconds(0));
    // Without a drawn tree, or without the button in it, the function ends quietly here. The
    // forced hover and focus states above are already set by then, and only the tooltip is left
    // out.
    const Element* reset = window.root() ? find_by_id_path(*window.root(), parse_id_path("tuner-reset")) : nullptr;
    if (!reset) return;
    // The window system's pointer itself moves there, so no later event
    // from the real pointer takes the hover away again.
    const Bounds b = reset->bounds();
    // Bounds are in layout units and the pointer in window units, hence the scale. A button at x
    // 100 with width 60 has its centre at 130, which becomes 195 at scale 1.5. SDL reports the
    // move as a motion event, so the hover takes effect only once the application steps again.
    SDL_WarpMouseInWindow(window.sdl_window(), int((b.x + b.width / 2) * window.scale()),
                          int((b.y + b.height / 2) * window.scale()));
}

Element& surfaces(FrameContext&) {
    // Taken out of the flow and added before the surfaces, so the stripes lie behind them and do
    // not push them down.
    Element& stripes = div().absolute().top(px(0)).left(px(0)).w_full().h_full().flex_row();
    // 14 stripes of 40 make 560, the full width of the surfaces window. Even ones are blue and odd
    // ones orange, so each surface of 150 covers both colours.
    for (int i = 0; i < 14; ++i) stripes.child(div().w(px(40)).h_full().bg(i % 2 ? rgb(245, 165, 36) : rgb(40, 90, 160)));
    // Relative, so the absolute rows are placed from this box's corner. The upper row ends at 24 +
    // 120 = 144, above the lower one at 170, whose inset panel ends at 270 within the window's
    // 300. Three boxes of 150 with two gaps of 20 reach 514 of 560.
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

}  // namespace mv_gui::gallery
