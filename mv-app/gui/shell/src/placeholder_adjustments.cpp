// Stands in for the Adjustments page until it is built.

#include "mirava/gui/pages.hpp"

namespace mirava::gui {

Element& render_adjustments_page(PageArgs& page) { return placeholder_page("Adjustments page", page.key); }

}  // namespace mirava::gui
