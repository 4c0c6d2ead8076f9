// The window-wide pointer move that carries a slider drag.

#include "mirava/gui/adjust_handlers.hpp"
#include "mirava/gui/pages.hpp"

namespace mirava::gui {

void slider_drag_move(Root& root, const mv_ui::MouseMove& move, mv_ui::EventContext&) {
    slider_pointer_move(root, move);
}

}  // namespace mirava::gui
