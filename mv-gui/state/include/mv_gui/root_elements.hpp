#pragma once

// Small elements the root view's render builds every frame: the rows of an
// open drop-down menu, the page heading and the plain page containers.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mv_gui/root_state.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/dispatch.hpp"
#include "mv_ui/focus.hpp"
#include "mv_ui/view.hpp"

namespace mv_gui {

// The check mark of the current menu row, in the icon font.
inline constexpr std::string_view kCheckMarkGlyph = "\xEE\x9C\xBE";  // U+E73E

// One row ("menu-item", i) per choice, appended to `menu` in list order. Row
// `focus_index` stands for `focus`. A left press on a row, or a click of it
// made with the keyboard, hands its value to `edit_rule_targets`; once the
// root view is gone the rows do nothing. Up and Down in `menu` move focus between
// the rows.
void build_menu_items(mv_ui::Element& menu, const std::vector<MenuChoice>& choices, size_t focus_index,
                      const mv_ui::FocusHandle& focus, const mv_ui::WeakView<Root>& view);
// The row's left press: the press goes no further.
void choose_menu_item(Root& root, const std::string& value, const mv_ui::MouseDown& event, mv_ui::EventContext& cx);
// The row's click, acting on keyboard clicks only.
void choose_menu_item_from_keyboard(Root& root, const std::string& value, const mv_ui::ClickEvent& event,
                                    mv_ui::EventContext& cx);

// The position of the first current choice, or 0.
size_t menu_focus_index(const std::vector<MenuChoice>& choices);

// A page title: the display family at 22 px on 28 px lines, weight 600.
mv_ui::Element& page_title(std::string_view title);
// The page heading: the title and, when not empty, the subtitle below it,
// at most 600 px wide, muted.
mv_ui::Element& build_section_row_b(std::string_view title, std::string_view subtitle);
mv_ui::Element& build_detail_row(std::string_view title, std::string_view subtitle);
// The same header, as the setup pages and the engines page call it.
mv_ui::Element& build_section_row(std::string_view title, std::string_view subtitle);
// A card's heading: the text at 15 px, weight 600.
mv_ui::Element& paragraph(std::string_view text);

// An empty full-width flex container carrying the id, for a page body.
mv_ui::Element& div_with_child(std::string_view id);
mv_ui::Element& div_with_label(std::string_view id);

}  // namespace mv_gui
