/*
 * Builds an edit box whose text state outlives the frame, kept in an app-wide store under the
 * box's id. While the box has focus its buffer leads, and root.text_edit records what is being
 * edited; without focus the buffer follows the value passed in. Enter commits that record and,
 * unless a rename is refused, gives focus back to the root view. An edit whose box lost focus must
 * be committed before the boxes are drawn, because drawing the newly focused box replaces the
 * record.
 */
#include "mv_gui/text_field.hpp"

#include <variant>

#include "mv_gui/root_view.hpp"
#include "mv_gui/text_commit.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_gui/widgets/style_steps.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_ui/arena.hpp"
#include "mv_ui/dispatch.hpp"
#include "mv_ui/text_input.hpp"

namespace mv_gui {

using mv_ui::Element;
using mv_ui::px;
using mv_ui::rem;

namespace {

constexpr mv_ui::Rgba kSelection = mv_ui::rgba(230, 232, 237, 0.35f);
constexpr mv_ui::Rgba kCaret = mv_ui::rgb(230, 232, 237);

// The store is created on first use and then shared by later calls, so carets and typed text
// survive from frame to frame.
mv_ui::TextStateStore& text_states(mv_ui::App& app) {
    if (!app.global<mv_ui::TextStateStore>()) app.set_global(mv_ui::TextStateStore());
    return *app.global<mv_ui::TextStateStore>();
}

bool holds_focus(mv_ui::App& app, const mv_ui::FocusHandle& focus) {
    const auto* services = app.global<mv_ui::TextServices>();
    return services && services->dispatcher && services->dispatcher->is_focused(focus);
}

// Enter: the edit is committed now and the root view takes focus back.
void confirm(Root& root, const mv_ui::Confirm&, mv_ui::EventContext& cx) {
    // Read before the commit, so the answer does not depend on what the commit leaves in
    // root.text_edit.
    const bool rename = root.text_edit && (std::holds_alternative<TextEditTarget::RenameInstance>(root.text_edit->target.value) ||
                                           std::holds_alternative<TextEditTarget::RenameRule>(root.text_edit->target.value));
    commit_text_edit(root);
    // A refused name leaves its box open: the caret stays for the mend.
    if (rename && (root.rename.renaming || root.rename.renaming_rule) && root.pending_text && root.pending_text->key == "rename") {
        root.repaint();
        return;
    }
    if (!cx.dispatcher().is_focused(root.focus)) cx.dispatcher().focus(root.focus);
    root.repaint();
}

}  // namespace

Element& text_input(Root& root, std::string_view id, std::string_view value, std::string_view placeholder,
                    EditTarget target, TextLook look, std::span<const mv_ui::AnyElement> trailing,
                    mv_ui::FrameContext& window, const mv_ui::WeakView<Root>& view) {
    mv_ui::App& app = window.app();
    const mv_ui::View<mv_ui::TextState> state =
        text_states(app).use(app, mv_ui::current_arena().concat("tf:", id), value, window.frame_number());
    mv_ui::TextState& s = state.get();

    // A one-shot request: it is cleared at once, or each later frame would take focus again and
    // select what the user is typing. It comes before the focus check so that this frame can
    // already treat the box as focused.
    if (root.rename.focus_field && *root.rename.focus_field == id) {
        root.rename.focus_field.reset();
        if (auto* services = app.global<WindowServices>(); services && services->dispatcher)
            services->dispatcher->focus(s.focus);
        // A name typed now replaces the one shown (a new rule's "adjustment").
        s.buffer.select_all();
    }
    const bool focused = holds_focus(app, s.focus);
    // The target is moved into the record only when another box, or none, was recorded; on later
    // frames the existing record is kept.
    if (focused) {
        // The render has already committed an edit whose field lost focus,
        // so a record of another field here is one never drawn focused.
        if (!root.text_edit || !(root.text_edit->focus == s.focus))
            root.text_edit = ActiveTextEdit{std::move(target), s.focus, state};
        root.text_edit_frame = window.frame_number();
    } else if (s.buffer.text() != value) {
        s.buffer.set_text(value);
    }

    mv_ui::TextInputProps props(id, state);
    props.text_style.size = 13;
    props.text_style.color = kLightText;
    props.placeholder = placeholder;
    props.placeholder_color = kDimText;
    props.selection_color = kSelection;
    props.caret_color = kCaret;
    props.tabular_figures = look != TextLook::Plain;
    props.right_aligned = look == TextLook::Number;

    Element& frame = mv_ui::text_input(window, props);
    input_frame_look(frame, focused).grow(1).shrink(1).basis(px(0)).min_w(px(60)).focusable();
    // A number hugs the right edge, next to its steppers, so its text may shrink to 10 px. Other
    // looks get a growing spacer instead.
    if (props.right_aligned) {
        if (Element* text = frame.first_child()) text->min_w(px(10));
    } else if (!trailing.empty()) {
        frame.child(mv_ui::div().flex_1().h_full());  // the trailing controls sit at the right end
    }
    if (!trailing.empty()) {
        frame.pr(px(3)).gap(rem(0.25f));
        for (const mv_ui::AnyElement& control : trailing) frame.child(control);
    }
    frame.on_action<mv_ui::Confirm>(root_listener<mv_ui::Confirm>(view, confirm));
    div_on_text_input_mouse_down(frame, s.focus);
    return frame;
}

}  // namespace mv_gui
