/*
 * Builds the rows of the target menu and the headings shared by pages. Menu rows carry the
 * choice's value to edit_rule_targets by two ways, the mouse press and the keyboard click, kept
 * apart so that one user action edits once. The heading builders all end in build_section_row_b,
 * so a change there reaches every one of them.
 */
#include "mv_gui/root_elements.hpp"

#include <string>

#include "mv_gui/appearance.hpp"
#include "mv_gui/lists.hpp"
#include "mv_gui/text_commit.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_gui/widgets/style_steps.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_ui/arena.hpp"

namespace mv_gui {

using mv_ui::Element;
using mv_ui::px;
using mv_ui::rem;

// Gives 0 when no choice is current, so focus starts on the first row. An empty list gives 0 as
// well, which then matches no row.
size_t menu_focus_index(const std::vector<MenuChoice>& choices) {
    for (size_t i = 0; i < choices.size(); ++i)
        if (choices[i].current) return i;
    return 0;
}

void build_menu_items(Element& menu, const std::vector<MenuChoice>& choices, size_t focus_index,
                      const mv_ui::FocusHandle& focus, const mv_ui::WeakView<Root>& view) {
    // The arrow step belongs to the menu as a whole, while the focus handle below goes to a single
    // row.
    arrow_key_focus_step(menu);
    for (size_t i = 0; i < choices.size(); ++i) {
        const MenuChoice& choice = choices[i];

        Element& label = mv_ui::div().flex_col().flex_1().min_w(px(0)).child(
            mv_ui::text(choice.label).text_size(13).font_weight(choice.current ? 500 : 400));
        // A hint that repeats the label, apart from ASCII case, would only double the line.
        if (!choice.hint.empty() && !ascii_iequal(choice.hint, choice.label))
            label.child(mv_ui::text(choice.hint).text_size(12).text_color(kMutedText));

        // The box keeps its 14 px when the choice is not current and the glyph is empty, so labels
        // get the same width in all rows.
        Element& mark = mv_ui::div().w(px(14)).flex_none().pt(px(2)).text_color(kLightText).child(
            icon_glyph(choice.current ? kCheckMarkGlyph : std::string_view()).text_size(11));

        Element& row = mv_ui::div()
                           .id("menu-item", static_cast<uint32_t>(i))
                           .flex_row()
                           .pt(px(6))
                           .pr(rem(0.5f))
                           .pb(px(6))
                           .pl(px(8))
                           .rounded(8)
                           .corner_smoothing(0.6f)
                           .gap(rem(0.5f))
                           .cursor(mv_ui::Cursor::Pointer)
                           .apply(div_hover_fill)
                           .apply(div_active_fill)
                           .apply(focus_ring)
                           .child(label)
                           .child(mark);
        // The press acts; a mouse click's release adds nothing.
        div_on_keyboard_click(row, view, choice.value, choose_menu_item_from_keyboard);
        // The value is passed along with a weak view, so the listener does not rely on choices and
        // does not keep the view alive.
        div_on_menu_item_mouse_down(row, view, choice.value, choose_menu_item);
        // At most one row takes the handle; an index past the end leaves it unattached.
        if (i == focus_index) row.track_focus(focus);
        menu.child(row);
    }
}

void choose_menu_item(Root& root, const std::string& value, const mv_ui::MouseDown&, mv_ui::EventContext& cx) {
    // Keeps the press from also reaching the handlers of the elements around the menu.
    cx.stop_propagation();
    edit_rule_targets(root, value);
}

void choose_menu_item_from_keyboard(Root& root, const std::string& value, const mv_ui::ClickEvent& event,
                                    mv_ui::EventContext&) {
    // A mouse click has already made its edit on the press, through choose_menu_item; acting on it
    // here would edit the targets a second time.
    if (event.is_keyboard()) edit_rule_targets(root, value);
}

Element& page_title(std::string_view title) {
    return mv_ui::text(title).font_family(display_font_family()).text_size(22).line_height(28).font_weight(600);
}

Element& build_section_row_b(std::string_view title, std::string_view subtitle) {
    Element& heading = mv_ui::div().flex_col().gap(rem(0.25f)).pb(rem(0.25f)).child(page_title(title));
    // Without a subtitle no child is added, so the column's gap leaves no blank space under the
    // title.
    if (!subtitle.empty()) heading.child(mv_ui::div().max_w(px(600)).text_color(kMutedText).child(subtitle));
    return heading;
}

// Same layout as build_section_row; a different look for one of them needs its own body here, not
// a change in the shared builder.
Element& build_detail_row(std::string_view title, std::string_view subtitle) {
    return build_section_row_b(title, subtitle);
}

Element& build_section_row(std::string_view title, std::string_view subtitle) {
    return build_section_row_b(title, subtitle);
}

Element& paragraph(std::string_view text) { return mv_ui::div().text_size(15).font_weight(600).child(text); }

Element& div_with_child(std::string_view id) { return mv_ui::div().id(id).w_full().flex_row(); }
Element& div_with_label(std::string_view id) { return div_with_child(id); }

}  // namespace mv_gui
