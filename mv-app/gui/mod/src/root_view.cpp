/*
 * Switches the root to another page, using the selection's own equality to tell a real change from
 * a repeat.
 */
#include "mirava/gui/root_view.hpp"

namespace mirava::gui {

void navigate(Root& root, Selection selection, mv_ui::Context<Root>& cx) {
    if (selection != root.selection) {
        // Read before the move below, after which `selection` no longer has a dependable value.
        const bool adding = selection.tag == Selection::Tag::AddKind;
        root.selection = std::move(selection);
        root.renaming.reset();
        root.renaming_rule.reset();
        root.rename_text.reset();
        root.pending_text.reset();
        root.open_menu.reset();
        if (!adding) root.add_draft.reset();
    }
    cx.notify();
    root.repaint();
}

}  // namespace mirava::gui
