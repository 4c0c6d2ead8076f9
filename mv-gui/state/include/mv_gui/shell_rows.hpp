#pragma once

// The select box of the window (a dropdown trigger and its two toggles) and
// the small rows and cells the pages share: the tuner's value rows and Reset
// button, the value cell of a Live expression, the steppers of a number
// setting, the rule cards' label rows and number cells, and the sidebar's
// entries. Each builder returns a fresh element every frame and keeps
// nothing; handlers reach the root view through a weak handle and do
// nothing once it is gone.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mv_gui/root_state.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_gui/widgets/style_steps.hpp"
#include "mv_core/adjust.hpp"
#include "mv_core/tracking.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/view.hpp"

namespace mv_gui {

using RootHandle = mv_ui::WeakView<Root>;

// ---- the dropdown trigger
inline constexpr std::string_view kChevronGlyph = "\xEE\x9C\x8D";  // U+E70D
// Pointing right: a closed disclosure, or a row that leads to another page.
inline constexpr std::string_view kChevronRightGlyph = "\xEE\x9D\xAC";  // U+E76C

// "menu:" and the trigger's id: the trigger's element id and its menu's id.
std::string menu_id_for(std::string_view trigger_id);

// The box showing `value`, whose press (or keyboard activation) opens the
// menu of `items` applied to `target`, or closes it when open. The handlers
// keep their own copies of the items and the target.
mv_ui::Element& dropdown_trigger(const Root& root, std::string_view id, std::string_view value,
                                 const std::vector<MenuChoice>& items, const MenuTarget& target,
                                 const RootHandle& view);

// The trigger's left press: the event goes no further; the trigger's own
// menu closes, or `menu` replaces whatever menu is open.
void toggle_menu(Root& root, const MenuState& menu, const mv_ui::MouseDown& event, mv_ui::EventContext& cx);
// The trigger's click, acting on keyboard clicks only: the same toggle, and a
// menu it opens takes keyboard focus.
void toggle_menu_from_keyboard(Root& root, const MenuState& menu, const mv_ui::ClickEvent& event,
                               mv_ui::EventContext& cx);

// ---- the tuner
// A muted 84 px label, the control, and the value in a muted 52 px number box.
mv_ui::Element& tuner_value_row(std::string_view label, std::string_view value, mv_ui::Element& control);
// Appends the "Reset" button, which removes the tuned rule; returns `container`.
mv_ui::Element& tuner_reset_button(mv_ui::Element& container, const RootHandle& view);

// ---- the Live page
// The channel's value: a bar and a two-decimal number, signed around a
// centred bar for gaze. The number is dim while not live or below 0.005.
mv_ui::Element& expression_value_cell(bool live, mv_core::AdjustChannel channel, mv_ui::Rgba bar_color,
                                      const mv_core::TrackingSnapshot& snapshot);
// The number text of a value cell: "+0.25", "-0.10" when `signed_value`,
// else "0.73"; never "-0.00". Writes into `out` and returns the text.
std::string_view format_cell_value(float value, bool signed_value, std::span<char, 16> out);

// ---- setting forms and rule cards
inline constexpr std::string_view kMinusGlyph = "\xEE\x9C\xB8";  // U+E738
inline constexpr std::string_view kPlusGlyph = "\xEE\x9C\x90";   // U+E710

// The 22 × 22 icon button; a click runs `on_step(root, click, cx)` in an
// update of the root view.
mv_ui::Element& stepper_button_element(std::string_view id, std::string_view glyph);
template <class F>
mv_ui::AnyElement stepper_button(std::string_view id, std::string_view glyph, const RootHandle& view, F on_step) {
    mv_ui::Element& button = stepper_button_element(id, glyph);
    button.on_click(root_listener<mv_ui::ClickEvent>(view, std::move(on_step)));
    return boxed_widget_element(button);
}

// A muted 90 px label and the content in a growing row.
mv_ui::Element& rule_card_row(std::string_view label, mv_ui::Element& content);
// The text in tabular figures, right-aligned in 56 px, in its parent's colour.
mv_ui::Element& number_cell(std::string_view text);

// ---- the sidebar
struct SidebarCount {
    std::string text;
    mv_ui::Rgba color;
};

// A navigation entry, highlighted while the root view shows `selection`;
// a press, or a keyboard click, goes there.
mv_ui::Element& sidebar_entry(const Root& root, const RootHandle& view, std::string_view id, std::string_view label,
                              const Selection& selection, const std::optional<SidebarCount>& count = std::nullopt);

}  // namespace mv_gui
