#pragma once

// Listener adapters: each appends one listener with a fixed phase and filter
// and, when the filter passes, runs the builder's handler inside an update of
// the view it was given through a weak handle. Once that view is gone a
// listener does nothing. The adapters are generic over the view type (the
// root view of the window) and over what the builder captured.
//
// Handlers of adapters that capture state: `fn(view, captured, event, cx)`;
// of those that capture nothing: `fn(view, event, cx)`.
//
// What a listener captures is kept in the frame's arena and the listener
// holds one pointer to it, so a listener costs no heap allocation per frame;
// the adapters are therefore called while a frame is built, like every
// other builder step.

#include <string>
#include <string_view>
#include <utility>

#include "mv_ui/arena.hpp"
#include "mv_ui/dispatch.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/focus.hpp"
#include "mv_ui/geometry.hpp"
#include "mv_ui/view.hpp"

namespace mv_gui {

namespace listener_detail {

struct Nothing {};

template <class T, class S, class F>
struct Bound {
    mv_ui::WeakView<T> view;
    S captured;
    F handler;

    template <class E>
    void run(const E& event, mv_ui::EventContext& cx) {
        auto strong = view.upgrade();
        if (!strong) return;
        cx.app().update(*strong, [&](T& v, mv_ui::Context<T>&) {
            if constexpr (std::is_same_v<S, Nothing>) {
                handler(v, event, cx);
            } else {
                handler(v, std::as_const(captured), event, cx);
            }
        });
    }
};

template <class T, class S, class F>
Bound<T, S, F>* bind(mv_ui::WeakView<T> view, S captured, F handler) {
    return &mv_ui::current_arena().make<Bound<T, S, F>>(
        Bound<T, S, F>{std::move(view), std::move(captured), std::move(handler)});
}

// A press of any button outside the element's bounds, in the capture phase.
template <class T, class S, class F>
mv_ui::Element& press_outside(mv_ui::Element& e, mv_ui::WeakView<T> view, S captured, F handler) {
    auto* b = bind(std::move(view), std::move(captured), std::move(handler));
    return e.on_mouse_down_out([b](const mv_ui::MouseDown& ev, mv_ui::EventContext& cx) { b->run(ev, cx); });
}

}  // namespace listener_detail

// The glue behind every click handler: `fn(view, event, cx)` inside an update
// of the view while it lives; nothing at all once it is gone. The returned
// callable takes (event, cx), as the kit's listener steps do.
template <class E, class T, class F>
auto root_listener(mv_ui::WeakView<T> view, F handler) {
    auto* b = listener_detail::bind(std::move(view), listener_detail::Nothing{}, std::move(handler));
    return [b](const E& event, mv_ui::EventContext& cx) { b->run(event, cx); };
}

// A click from the pointer or the keyboard runs `fn(view, cx)` with a
// context on the view, so the handler can start tasks or repaint.
template <class T, class F>
mv_ui::Element& on_view_click(mv_ui::Element& e, mv_ui::WeakView<T> view, F fn) {
    return e.on_click(root_listener<mv_ui::ClickEvent>(
        view, [view, fn = std::move(fn)](T& target, const mv_ui::ClickEvent&, mv_ui::EventContext& ecx) {
            mv_ui::Context<T> cx(ecx.app(), view);
            fn(target, cx);
        }));
}

// ---- left presses over the element, bubble
// One adapter for every left press: `fn(view, captured, press, cx)`, where
// `captured` is what the builder handed over (a menu item's value text, a
// `Selection`, an expression row, a slider's handle, a `MenuState`).
struct LeftPressListener {
    template <class T, class S, class F>
    mv_ui::Element& operator()(mv_ui::Element& e, mv_ui::WeakView<T> view, S captured, F fn) const {
        auto* b = listener_detail::bind(std::move(view), std::move(captured), std::move(fn));
        return e.on_mouse_down(mv_ui::MouseButton::Left,
                               [b](const mv_ui::MouseDown& ev, mv_ui::EventContext& cx) { b->run(ev, cx); });
    }
};
// Its names at the places that use it.
inline constexpr LeftPressListener div_on_menu_item_mouse_down{};
inline constexpr LeftPressListener div_on_sidebar_entry_mouse_down{};
inline constexpr LeftPressListener div_on_nav_mouse_down{};
inline constexpr LeftPressListener div_on_expression_row_mouse_down{};
inline constexpr LeftPressListener div_on_slider_press{};
inline constexpr LeftPressListener div_on_dropdown_mouse_down{};

// ---- clicks made with the keyboard (the focused element activated by a key),
// bubble; a mouse click is left to the element's press listener, so one
// physical click acts once.
template <class T, class S, class F>
mv_ui::Element& div_on_keyboard_click(mv_ui::Element& e, mv_ui::WeakView<T> view, S captured, F fn) {
    auto* b = listener_detail::bind(std::move(view), std::move(captured), std::move(fn));
    return e.on_click([b](const mv_ui::ClickEvent& ev, mv_ui::EventContext& cx) {
        if (ev.is_keyboard()) b->run(ev, cx);
    });
}

// A left press over a text input moves keyboard focus to it; no view changes.
mv_ui::Element& div_on_text_input_mouse_down(mv_ui::Element& e, const mv_ui::FocusHandle& focus);

// ---- presses outside the element's bounds, any button, capture
// `tuner`: what names the popover's recorded bounds; the handler decides
// whether the press closes it (inside those bounds or during a drag it does not).
template <class T, class Tuner, class F>
mv_ui::Element& div_on_tuner_mouse_down_out(mv_ui::Element& e, mv_ui::WeakView<T> view, Tuner tuner, F fn) {
    return listener_detail::press_outside(e, std::move(view), std::move(tuner), std::move(fn));
}
template <class T, class F>
mv_ui::Element& div_on_mouse_down_out_root(mv_ui::Element& e, mv_ui::WeakView<T> view, F fn) {
    return listener_detail::press_outside(e, std::move(view), listener_detail::Nothing{}, std::move(fn));
}

// ---- anywhere in the window, capture
template <class T, class F>
mv_ui::Element& div_capture_mouse_up_root(mv_ui::Element& e, mv_ui::WeakView<T> view, F fn) {
    return e.capture_any_mouse_up(root_listener<mv_ui::MouseUp>(std::move(view), std::move(fn)));
}
template <class T, class F>
mv_ui::Element& div_capture_mouse_move_root(mv_ui::Element& e, mv_ui::WeakView<T> view, F fn) {
    return e.capture_any_mouse_move(root_listener<mv_ui::MouseMove>(std::move(view), std::move(fn)));
}

// ---- the wheel while the element is anywhere under the pointer (covered
// or not), bubble
template <class T, class F>
mv_ui::Element& div_on_scroll_wheel_root(mv_ui::Element& e, mv_ui::WeakView<T> view, std::string id, F fn) {
    auto* b = listener_detail::bind(std::move(view), std::move(id), std::move(fn));
    return e.on_mouse_event<mv_ui::ScrollWheel>(
        [b](const mv_ui::ScrollWheel& ev, mv_ui::Phase phase, mv_ui::EventContext& cx) {
            if (phase == mv_ui::Phase::Bubble && cx.under_pointer()) b->run(ev, cx);
        });
}

// ---- keys along the focus path, bubble
template <class T, class Slider, class F>
mv_ui::Element& div_on_slider_event(mv_ui::Element& e, mv_ui::WeakView<T> view, Slider slider, F fn) {
    auto* b = listener_detail::bind(std::move(view), std::move(slider), std::move(fn));
    return e.on_key_down([b](const mv_ui::KeyDown& ev, mv_ui::EventContext& cx) { b->run(ev, cx); });
}
template <class T, class F>
mv_ui::Element& div_on_slider_key_release(mv_ui::Element& e, mv_ui::WeakView<T> view, F fn) {
    return e.on_key_up(root_listener<mv_ui::KeyUp>(std::move(view), std::move(fn)));
}
// "down" moves focus to the next tab stop, "up" to the previous, whatever
// the modifiers; other keys go on bubbling.
mv_ui::Element& arrow_key_focus_step(mv_ui::Element& e);

// ---- glue for the eye canvas
struct EyeCentres {
    mv_ui::Point left, right;
};
// Both eyes 52 px below the canvas top, at a quarter and three quarters of its width.
constexpr EyeCentres eye_centres(const mv_ui::Bounds& canvas) {
    return {{canvas.x + 0.25f * canvas.width, canvas.y + 52}, {canvas.x + 0.75f * canvas.width, canvas.y + 52}};
}
// Calls `paint(drawing, centre, canvas)` for the left eye, then the right.
template <class Drawing, class Paint>
void paint_eye_pair(const Drawing& left, const Drawing& right, const mv_ui::Bounds& canvas, Paint&& paint) {
    const EyeCentres c = eye_centres(canvas);
    paint(left, c.left, canvas);
    paint(right, c.right, canvas);
}

}  // namespace mv_gui
