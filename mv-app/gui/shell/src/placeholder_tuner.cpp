// Stands in for the slider drag until it is built.

#include "mirava/gui/pages.hpp"

namespace mirava::gui {

void slider_drag_move(Root&, const mv_ui::MouseMove&, mv_ui::EventContext&) {}

}  // namespace mirava::gui
