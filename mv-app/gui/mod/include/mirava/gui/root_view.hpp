#pragma once

// What the window's handlers do to the root view beyond text commits: change
// page, the tuner's operations, the four window actions and the background
// tasks (refresh and the lip-model conversion).

#include "mirava/gui/root_state.hpp"
#include "mv_ui/view.hpp"

namespace mirava::gui {

// Shows `selection`. A change of page ends renames, pending text and the open
// menu, and drops the add-device draft unless the new page is an add flow;
// the tuner, the text edit and a drag stay as they are. Always repaints.
void navigate(Root& root, Selection selection, mv_ui::Context<Root>& cx);

}  // namespace mirava::gui
