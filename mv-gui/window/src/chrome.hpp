#pragma once

// The builders of the window's frame around the page (chrome.cpp).

#include <string>
#include <string_view>

#include "mv_gui/root_render.hpp"
#include "mv_ui/element.hpp"

namespace mv_gui {

mv_ui::Element& window_button(std::string_view id, std::string_view glyph, mv_ui::WindowControl area, bool close);
// The 44 px bar: the drag area (holding `pill` when there is one) and the
// three window buttons.
mv_ui::Element& title_bar(bool maximized, mv_ui::Element* pill);
mv_ui::Element* session_pill_element(const Root& root);
mv_ui::Element& card_style(mv_ui::Element& e, mv_ui::Rgba colour);
// Pairing prompts, then at most one configuration banner.
void append_banners(mv_ui::Element& column, Root& root, const RootHandle& view,
                    mv_ui::FrameContext& cx);
mv_ui::Element& render_undo_pill(std::string_view label, const RootHandle& view);
mv_ui::Element& status_bar(Root& root, const RootHandle& view);
// A status text of several lines on one line, with the cause its last line gives.
std::string status_one_line(std::string_view text);

}  // namespace mv_gui
