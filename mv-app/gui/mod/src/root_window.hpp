#pragma once

// The main window's content: the root view's render with the root element's
// key context, focus and action listeners.

#include "mirava/gui/root_state.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/state.hpp"
#include "mv_ui/view.hpp"

namespace mirava::gui {

// Draws the root view into the window; an empty root once the view is gone.
mv_ui::Element& render_root_window(mv_ui::App& app, const mv_ui::WeakView<Root>& view, mv_ui::FrameContext& cx);

}  // namespace mirava::gui
