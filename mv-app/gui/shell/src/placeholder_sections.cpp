// Stand in for the section pages, the device choice and the add-confirm bar until they are built.

#include "mirava/gui/pages.hpp"

namespace mirava::gui {

Element& render_section_page(PageArgs& page) { return placeholder_page("Section page", page.key); }
Element& render_add_pick_page(PageArgs& page) { return placeholder_page("Device choice", page.key); }
Element* render_add_confirm_bar(PageArgs&) { return nullptr; }

}  // namespace mirava::gui
