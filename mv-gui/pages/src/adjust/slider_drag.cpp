// A slider held with the pointer: its press, its moves and its release.

#include "mv_gui/slider_drag.hpp"

#include <chrono>
#include <optional>

#include "mv_gui/adjust_handlers.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_gui/widgets/surfaces.hpp"

namespace mv_gui {

namespace {

// Previews during a drag come at most this often.
constexpr std::chrono::milliseconds kPreviewInterval{8};

}  // namespace

mv_ui::Instant handler_now(const Root& root) {
    return std::chrono::duration_cast<mv_ui::Instant>(root.controller.now().time_since_epoch());
}

void SliderDrag::begin(Root& root, const SliderHandle& slider, const mv_ui::MouseDown& press,
                       mv_ui::EventContext& cx) {
    cx.stop_propagation();
    // Stopping the press also stops the kit from focusing the slider, and
    // its keys need focus.
    if (const auto* extras = cx.element().extras_if_any(); extras && extras->focus)
        cx.dispatcher().focus(*extras->focus);
    if (!root.runtime || !slider.element_id) return;
    if (press.click_count == 2) {
        root.sliders.drag.reset();
        root.set_adjustment_value(slider.field, slider_range(slider.field.kind).neutral, ValueChange::Commit);
        return;
    }
    const auto bounds = lookup_frame_state(*root.frame_states, root.frame_number, *slider.element_id);
    root.sliders.drag = DragEdit{slider.field,
                                 root.controller.snapshot(),
                                 std::nullopt,
                                 slider.element_id,
                                 slider.value,
                                 slider_grab_offset(bounds, slider.fraction, press.position.x),
                                 slider.value};
    preview_at(root, press.position.x, handler_now(root));
}

void SliderDrag::move(Root& root, const mv_ui::MouseMove& move) {
    if (!root.sliders.drag) return;
    if (move.left_down)
        preview_at(root, move.position.x, handler_now(root));
    else
        end(root);
}

mv_ui::Element& carry_slider_drag(mv_ui::Element& root_element, const RootHandle& view) {
    div_capture_mouse_move_root(root_element, view, [](Root& r, const mv_ui::MouseMove& move, mv_ui::EventContext&) {
        if (r.sliders.drag) SliderDrag::move(r, move);
    });
    return div_capture_mouse_up_root(root_element, view, [](Root& r, const mv_ui::MouseUp&, mv_ui::EventContext&) {
        if (r.sliders.drag) SliderDrag::end(r);
    });
}

void SliderDrag::preview_at(Root& root, float pointer_x, mv_ui::Instant now) {
    if (!root.sliders.drag || !root.sliders.drag->slider_id) return;
    DragEdit& drag = *root.sliders.drag;
    const auto bounds = lookup_frame_state(*root.frame_states, root.frame_number, *drag.slider_id);
    if (!bounds) return;
    const auto value = slider_drag_value(slider_range(drag.field.kind), *bounds, pointer_x, drag.grab_offset);
    if (!value) return;
    // Nothing is written before the thumb leaves where it was pressed.
    if (!drag.last_preview && *value == drag.start_value) return;
    drag.value = *value;
    if (!drag.last_preview || now - *drag.last_preview >= kPreviewInterval) {
        drag.last_preview = now;
        const AdjustField field = drag.field;
        root.set_adjustment_value(field, *value, ValueChange::Preview);
        return;
    }
    // Between previews only the slider moves; nothing is written.
    root.repaint();
}

}  // namespace mv_gui
