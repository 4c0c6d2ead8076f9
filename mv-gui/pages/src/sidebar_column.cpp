#include "mirava/gui/pages.hpp"
#include "mirava/gui/sidebar.hpp"

namespace mirava::gui {

Element& render_sidebar(PageArgs& page) { return render_sidebar(page.root, page.view); }

}  // namespace mirava::gui
