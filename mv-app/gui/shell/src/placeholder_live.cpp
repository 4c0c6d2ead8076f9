// Stands in for the Live page until it is built.

#include "mirava/gui/pages.hpp"

namespace mirava::gui {

Element& render_live_page(PageArgs& page) { return placeholder_page("Live page", page.key); }

}  // namespace mirava::gui
