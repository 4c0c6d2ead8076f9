#pragma once

// The window's single-line text box. Nothing is written while the user
// types: the edit is recorded in the root view when the field gains focus
// and committed once, on Enter or when focus has left it (the root render's
// `commit_unfocused_text_edit`). Unfocused, the field shows its caller's value.

#include <span>
#include <string_view>

#include "mirava/gui/root_state.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/state.hpp"
#include "mv_ui/view.hpp"

namespace mirava::gui {

using EditTarget = TextEditTarget;

// Element ids: "tf:" + id keeps the text state, "ti:" + id is the editable
// text, "tfw:" + id the frame. `right_aligned` is the number form: the text
// keeps its own width at the frame's right end. `trailing` goes inside the
// frame after the text.
mv_ui::Element& text_input(Root& root, std::string_view id, std::string_view value, std::string_view placeholder,
                           EditTarget target, bool tabular_figures, bool right_aligned,
                           std::span<const mv_ui::AnyElement> trailing, mv_ui::FrameContext& window,
                           const mv_ui::WeakView<Root>& view);

}  // namespace mirava::gui
