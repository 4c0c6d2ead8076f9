/*
 * Provides the two listener steps that need no view: they move keyboard focus through the
 * dispatcher and then ask for a repaint.
 */
#include "mv_gui/widgets/listeners.hpp"

namespace mv_gui {

using namespace mv_ui;

Element& div_on_text_input_mouse_down(Element& e, const FocusHandle& focus) {
    // The copy in the frame's arena lets the listener hold one pointer that does not depend on the
    // caller's handle.
    const FocusHandle* handle = &current_arena().make<FocusHandle>(focus);
    return e.on_mouse_down(MouseButton::Left, [handle](const MouseDown&, EventContext& cx) {
        // A press in an input that already has focus causes no repaint.
        if (cx.dispatcher().is_focused(*handle)) return;
        cx.dispatcher().focus(*handle);
        cx.app().request_repaint();
    });
}

Element& arrow_key_focus_step(Element& e) {
    return e.on_key_down([](const KeyDown& key, EventContext& cx) {
        if (key.key == "down") {
            cx.dispatcher().focus_next();
        } else if (key.key == "up") {
            cx.dispatcher().focus_prev();
        } else {
            return;
        }
        // Reached only when focus was moved; stopping here keeps an outer element with the same
        // step from moving it again.
        cx.stop_propagation();
        cx.app().request_repaint();
    });
}

}  // namespace mv_gui
