/*
 * Builds the rows and small controls of the shell: dropdown triggers, tuner and rule rows, value
 * cells and sidebar entries. The builders read `Root` and return elements for the caller to place;
 * changes happen later, in the listeners they attach. Mouse presses and keyboard clicks have
 * separate listeners, so that one mouse click acts once. `root.open_menu` holds the one open menu,
 * and its id ties it to the trigger that is drawn again on each frame.
 */
#include "mv_gui/shell_rows.hpp"

#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "mv_gui/root_view.hpp"
#include "mv_gui/widgets/controls.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_ui/arena.hpp"

namespace mv_gui {

using mv_ui::Element;
using mv_ui::px;
using mv_ui::rem;

namespace {

constexpr mv_ui::Rgba kIdleBar = mv_ui::rgb(95, 102, 118);
constexpr mv_ui::Rgba kCurrentEntryFill = white_alpha(23);

// A number in 12 px tabular figures, right-aligned in a box of `width`.
Element& number_box(float width, std::string_view text) {
    // The fixed width and equal-width digits keep the neighbours still while the number changes.
    return mv_ui::div()
        .w(px(width))
        .flex_none()
        .flex_row()
        .justify(mv_ui::Justify::End)
        .text_size(12)
        .tabular_figures()
        .text_align(mv_ui::TextAlign::Right)
        .child(text);
}

// Closes `menu` when it is the open one, else opens it in place of any
// other; whether it opened.
bool toggle_open_menu(Root& root, const MenuState& menu) {
    // Only the ids are compared, so a trigger rebuilt with other items or another current value
    // still closes its own menu.
    if (root.open_menu && root.open_menu->id == menu.id) {
        root.open_menu.reset();
        return false;
    }
    root.open_menu = menu;
    return true;
}

// Gaze is the signed case: it is written with a sign and its bar starts from the centre. The
// quantity is asked for only once the kind is known to be Eye.
bool is_gaze(mv_core::AdjustChannel channel) {
    return channel.kind() == mv_core::AdjustChannel::Kind::Eye &&
           (channel.quantity() == mv_core::EyeQuantity::EyeGazeX || channel.quantity() == mv_core::EyeQuantity::EyeGazeY);
}

// Where a sidebar entry goes, and the view that `navigate` repaints.
struct SidebarTarget {
    Selection selection;
    RootHandle view;
};

// The event is ignored, so one body serves both the mouse press and the keyboard click.
template <class Event>
void go_to(Root& root, const SidebarTarget& target, const Event&, mv_ui::EventContext& ecx) {
    mv_ui::Context<Root> cx(ecx.app(), target.view);
    navigate(root, target.selection, cx);
}

}  // namespace

std::string menu_id_for(std::string_view trigger_id) { return fmt::format("menu:{}", trigger_id); }

// The menu state holds the target and a copy of the items, so the open menu does not depend on the
// lists that this call was given.
Element& dropdown_trigger(const Root& root, std::string_view id, std::string_view value,
                          const std::vector<MenuChoice>& items, const MenuTarget& target, const RootHandle& view) {
    MenuState menu{target, items, menu_id_for(id)};
    // Copied into the frame's storage because `menu` is moved away at the end, while the element
    // goes on using the id.
    const std::string_view menu_id = mv_ui::current_arena().copy(menu.id);
    const bool open = root.open_menu && root.open_menu->id == menu_id;

    Element& trigger = menu_panel()
                           .id(menu_id)
                           .relative()
                           .grow(0)
                           .shrink(0)
                           .basis(mv_ui::kAuto)
                           .min_w(px(180))
                           .h(px(30))
                           .pl(rem(0.75f))
                           .pr(rem(0.5f))
                           .flex_row()
                           .items_center()
                           .gap(rem(0.5f))
                           .text_size(13)
                           .cursor(mv_ui::Cursor::Pointer);
    if (open) trigger.bg(kPressedDarkFill);
    div_hover_fill_raised(trigger);
    div_active_fill_dark(trigger);
    trigger.child(record_frame_state(root.frame_states, root.frame_number, menu_id))
        .child(mv_ui::div().flex_1().min_w(px(0)).truncate().child(value))
        .child(icon_glyph(kChevronGlyph).text_size(10).text_color(kMutedText));
    focus_ring(trigger);
    // The keyboard's click first; a mouse press is the press listener's alone.
    div_on_keyboard_click(trigger, view, menu, toggle_menu_from_keyboard);
    // The last use of `menu`, so it may be moved; the keyboard listener, which also needs it, has
    // to be attached before.
    div_on_dropdown_mouse_down(trigger, view, std::move(menu), toggle_menu);
    return trigger;
}

// The press is stopped here so that no element around the trigger acts on it as well.
void toggle_menu(Root& root, const MenuState& menu, const mv_ui::MouseDown&, mv_ui::EventContext& cx) {
    cx.stop_propagation();
    toggle_open_menu(root, menu);
    root.repaint();
}

void toggle_menu_from_keyboard(Root& root, const MenuState& menu, const mv_ui::ClickEvent& event,
                               mv_ui::EventContext& cx) {
    // The press listener has already handled a mouse click; toggling again on the click would
    // close the menu that the press opened.
    if (!event.is_keyboard()) return;
    // The focus moves into the menu only when it opened. Closing leaves the focus where it is.
    if (toggle_open_menu(root, menu) && !cx.dispatcher().is_focused(root.menu_focus))
        cx.dispatcher().focus(root.menu_focus);
    root.repaint();
}

// The label and the number have fixed widths, so the controls of stacked rows begin and end at the
// same places.
Element& tuner_value_row(std::string_view label, std::string_view value, Element& control) {
    return mv_ui::div()
        .flex_row()
        .items_center()
        .gap(rem(0.75f))
        .child(mv_ui::div().w(px(84)).flex_none().text_color(kMutedText).child(label))
        .child(control)
        .child(number_box(52, value).text_color(kMutedText));
}

Element& tuner_reset_button(Element& container, const RootHandle& view) {
    // Made on the first call and shared by later frames, so redrawing the button builds no new
    // string.
    static const auto kTip = std::make_shared<const std::string>("Back to \u00d71, +0: removes this adjustment");
    Element& reset = button("tuner-reset", "Reset", ButtonKind::Secondary);
    div_tooltip_label(reset, kTip);
    reset.on_click(root_listener<mv_ui::ClickEvent>(
        view, [](Root& root, const mv_ui::ClickEvent&, mv_ui::EventContext&) { root.reset_tuner_rule(); }));
    return container.child(reset);
}

// The result points into `out`, so it is valid only as long as the caller's buffer. Text beyond 16
// characters is cut. 0.5 gives "+0.50" when signed and "0.50" when not.
std::string_view format_cell_value(float value, bool signed_value, std::span<char, 16> out) {
    const auto end = signed_value ? fmt::format_to_n(out.data(), out.size(), "{:+.2f}", value).out
                                  : fmt::format_to_n(out.data(), out.size(), "{:.2f}", value).out;
    // No terminating zero is written, so the length comes from the end position that the formatter
    // returns.
    std::string_view text(out.data(), std::size_t(end - out.data()));
    // A value that rounds to zero is shown without a minus.
    if (text == "-0.00") {
        if (signed_value) {
            // `text` looks at the same characters, so it changes too: -0.004 is first written as
            // "-0.00" and comes out as "+0.00". The unsigned form drops the minus and gives
            // "0.00".
            out[0] = '+';
        } else {
            text.remove_prefix(1);
        }
    }
    return text;
}

// While not live, the value is still shown, but with the idle bar colour and dim figures.
Element& expression_value_cell(bool live, mv_core::AdjustChannel channel, mv_ui::Rgba bar_color,
                               const mv_core::TrackingSnapshot& snapshot) {
    const float value = mv_core::channel_value(snapshot, channel);
    const bool centred = is_gaze(channel);
    char buffer[16];
    const std::string_view text = format_cell_value(value, centred, buffer);
    // Half of the last shown digit: 0.004 reads 0.00 and stays dim, 0.006 reads 0.01 and is
    // bright. The size counts, not the sign, so a gaze to either side lights up.
    const bool bright = live && std::abs(value) >= 0.005f;
    return mv_ui::div()
        .flex_1()
        .min_w(px(0))
        .max_w(px(260))
        .flex_row()
        .items_center()
        .gap(rem(0.5f))
        .child(value_bar(value, centred, live ? bar_color : kIdleBar))
        .child(number_box(36, text).text_color(bright ? kMutedText : kDimText));
}

Element& stepper_button_element(std::string_view id, std::string_view glyph) {
    return icon_button(id, glyph, false).w(px(22)).h(px(22));
}

// The label column is fixed and the content takes the remaining width, which lines up the rows of
// a card.
Element& rule_card_row(std::string_view label, Element& content) {
    return mv_ui::div()
        .flex_row()
        .items_center()
        .gap(rem(0.75f))
        .child(mv_ui::div().w(px(90)).flex_none().text_color(kMutedText).child(label))
        .child(mv_ui::div().flex_1().flex_row().items_center().gap(rem(0.75f)).child(content));
}

Element& number_cell(std::string_view text) { return number_box(56, text); }

Element& sidebar_entry(const Root& root, const RootHandle& view, std::string_view id, std::string_view label,
                       const Selection& selection, const std::optional<SidebarCount>& count) {
    // This equality looks only at the fields that the tag uses, so leftover values in other fields
    // can't unmark the current page.
    const bool current = root.selection == selection;
    Element& entry = mv_ui::div()
                         .id(id)
                         .h(px(30))
                         .pl(rem(0.75f))
                         .pr(rem(0.75f))
                         .flex_row()
                         .items_center()
                         .gap(rem(0.5f))
                         .rounded(8)
                         .corner_smoothing(0.6f)
                         .cursor(mv_ui::Cursor::Pointer);
    // The current entry keeps its own fill and gets no hover or press styles, which would replace
    // it.
    if (current) {
        entry.bg(kCurrentEntryFill).text_color(kLightText).font_weight(500);
    } else {
        entry.text_color(kMutedText);
        div_hover_fill_and_text(entry);
        div_active_fill(entry);
    }
    entry.child(mv_ui::div().flex_1().min_w(px(0)).child(label));
    // No count leaves the space out altogether; the text may be a number or a mark such as "!".
    if (count) {
        Element& figures = mv_ui::div().flex_none().text_size(12).tabular_figures().child(count->text);
        entry.child(div_text_color_rgba(figures, count->color));
    }
    focus_ring(entry);
    // A mouse click is a press and a click: the press navigates, the click
    // only when the keyboard made it.
    SidebarTarget target{selection, view};
    div_on_keyboard_click(entry, view, target, go_to<mv_ui::ClickEvent>);
    // Takes the target by move, so it must stay after the keyboard listener.
    div_on_sidebar_entry_mouse_down(entry, view, std::move(target), go_to<mv_ui::MouseDown>);
    return entry;
}

}  // namespace mv_gui
