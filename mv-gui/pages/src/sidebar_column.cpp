/*
 * Unpacks the page arguments for the sidebar overload taking root and view.
 */
#include "mv_gui/pages.hpp"
#include "mv_gui/sidebar.hpp"

namespace mv_gui {

Element& render_sidebar(PageArgs& page) { return render_sidebar(page.root, page.view); }

}  // namespace mv_gui
