#pragma once

// The window's single-line text box. Nothing is written while the user
// types: the edit is recorded in the root view when the field gains focus
// and committed once, on Enter or when focus has left it (the root render's
// `commit_unfocused_text_edit`). Unfocused, the field shows its caller's value.

#include <span>
#include <string_view>

#include "mv_gui/root_state.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/state.hpp"
#include "mv_ui/view.hpp"

namespace mv_gui {

using EditTarget = TextEditTarget;

// How a text box sets its text: plain text; digits of one width; or the
// number form, digits of one width keeping their own width at the frame's
// right end.
enum class TextLook : uint8_t { Plain, Digits, Number };

// Element ids: "tf:" + id keeps the text state, "ti:" + id is the editable
// text, "tfw:" + id the frame. `trailing` goes inside the frame after the
// text.
mv_ui::Element& text_input(Root& root, std::string_view id, std::string_view value, std::string_view placeholder,
                           EditTarget target, TextLook look, std::span<const mv_ui::AnyElement> trailing,
                           mv_ui::FrameContext& window, const mv_ui::WeakView<Root>& view);

}  // namespace mv_gui
