#pragma once

// A slider held with the pointer, from press to release, as one gesture.
// `begin` is the slider's left press: it keeps the configuration as it was
// in a `DragEdit` of the root view. `move` is every pointer move in the
// window while the drag lasts: the value follows the pointer and is only
// previewed on the running system (nothing saved, no undo step). `end` is
// the release anywhere in the window, run by the root's capture listener:
// `Root::finish_slider_drag` turns the whole drag into one undo step and one
// save, however many previews it sent.

#include "mv_gui/root_state.hpp"
#include "mv_gui/shell_rows.hpp"
#include "mv_gui/slider.hpp"
#include "mv_ui/dispatch.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/geometry.hpp"
#include "mv_ui/input_events.hpp"

namespace mv_gui {

struct SliderDrag {
    // Stops the press and takes keyboard focus. Without a runtime nothing
    // more. A double click drops any drag and commits neutral; any other
    // press starts a `DragEdit` and previews at the pointer at once.
    static void begin(Root& root, const SliderHandle& slider, const mv_ui::MouseDown& press,
                      mv_ui::EventContext& cx);
    // With the left button held, previews at the pointer; without it the
    // drag ends (its release was lost).
    static void move(Root& root, const mv_ui::MouseMove& move);
    // The drag's value follows `pointer_x` and is previewed at most once
    // per 8 ms (`now` on the controller's clock); between previews only the
    // slider moves. Nothing before the thumb leaves where it was pressed.
    static void preview_at(Root& root, float pointer_x, mv_ui::Instant now);
    // The release: `Root::finish_slider_drag`.
    static void end(Root& root) { root.finish_slider_drag(); }
};

// Hands every pointer move and every release in the window, wherever the
// pointer is, to the drag in progress: the capture listeners of the root
// element (and of the test fixtures that stand in for it).
mv_ui::Element& carry_slider_drag(mv_ui::Element& root_element, const RootHandle& view);

// The controller's clock as the handlers' time.
mv_ui::Instant handler_now(const Root& root);

}  // namespace mv_gui
