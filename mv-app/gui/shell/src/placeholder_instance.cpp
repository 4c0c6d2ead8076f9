// Stand in for the instance page and the add flow until they are built.

#include "mirava/gui/pages.hpp"

namespace mirava::gui {

Element& render_instance_cards(PageArgs& page) { return placeholder_page("Instance cards", page.key); }
Element& render_add_flow(PageArgs& page) { return placeholder_page("Add flow", page.key); }

}  // namespace mirava::gui
