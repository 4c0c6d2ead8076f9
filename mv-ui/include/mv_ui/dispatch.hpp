#pragma once

// The event layer of one window: it dispatches input over the last laid-out
// frame and keeps what input changes between frames (hover, pressed, focus).
//
// Mouse events: the hit test of the last frame finds the topmost element
// under the pointer; the hit path is it and its ancestors. Every mouse
// listener of the frame runs, capture first (the root down, in tree order),
// then bubble (the reverse); each listener's filter decides from the context
// (hovered, outside, anywhere) whether its handler runs. Stopping propagation
// ends both phases. So a press-outside listener (capture) runs before any
// element's own press listener (bubble), and "anywhere" move and release
// listeners follow a drag outside their element and the window.
//
// Clicks: a left press and release on one element clicks the innermost
// element that was on the hit path at both; the click bubbles from it. Enter
// or Space going down on a focused element that has a click listener, with
// no action taking the key and no key listener stopping it, clicks it the
// same way, marked as a keyboard click. A left press that no handler stops
// and during which no handler moved focus focuses the innermost element
// under the pointer that has a focus handle.
//
// Keys: the focus path runs from the root to the focused element (only the
// root when nothing holds focus). The keymap's actions for the keystroke are
// tried in order, the deepest key context first; an action whose dispatch
// along the focus path finds a handler that takes it ends the key. Otherwise
// the key listeners run in capture and bubble along the focus path.
//
// Hover (the hit path), pressed (the hit path of a left press, until its
// release), group hover (the groups named on the hit path) and focus-visible
// (the focused element, when the keyboard moved focus last) resolve the
// elements' refinements in the next frame; a change asks for a repaint.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mv_ui/element.hpp"
#include "mv_ui/focus.hpp"
#include "mv_ui/input.hpp"
#include "mv_ui/keys.hpp"
#include "mv_ui/view.hpp"

namespace mv_ui {

class Dispatcher;
class Tooltips;

// Interaction states forced on an element for screenshots and tests, as if
// the pointer hovered or pressed it or the keyboard had focused it.
struct ForcedStates {
    bool hover = false;
    bool pressed = false;
    bool focus_visible = false;
};

// What a listener sees beside its event.
class EventContext {
public:
    const Element& element() const { return *m_element; }
    Phase phase() const { return m_phase; }
    Point pointer() const;
    // The pointer is over the element with nothing on top of it there.
    bool hovered() const;
    // The element's box is under the pointer, covered or not.
    bool under_pointer() const;
    // The pointer lies inside the element's bounds.
    bool inside_bounds() const;

    // No further listener of this dispatch runs, in either phase.
    void stop_propagation() { m_stopped = true; }
    bool propagation_stopped() const { return m_stopped; }
    // An action handler that does not take its action: the action goes on
    // to further handlers, and then to the next binding of the keystroke.
    void propagate() { m_action_taken = false; }

    Dispatcher& dispatcher() { return m_dispatcher; }
    App& app();

private:
    friend class Dispatcher;
    friend void mark_action_taken(EventContext& cx);
    explicit EventContext(Dispatcher& d) : m_dispatcher(d) {}
    Dispatcher& m_dispatcher;
    const Element* m_element = nullptr;
    Phase m_phase = Phase::Capture;
    bool m_stopped = false;
    bool m_action_taken = false;
};

class Dispatcher {
public:
    explicit Dispatcher(App& app);
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    App& app() { return m_app; }

    // ---- frame hooks (FrameRunner calls them)
    // Before the last frame's tree is released: nothing of it is touched
    // until the next one is laid out.
    void frame_starting();
    // After ids are resolved, before layout: forgets the last frame and
    // applies hover, pressed, group-hover and focus-visible refinements.
    void before_layout(Element& root);
    // After layout: records the frame's listeners and tab stops and updates
    // hover for the pointer's place in the new layout.
    void after_layout(const Element& root);

    // ---- input
    void dispatch(const InputEvent& event);
    Point pointer() const { return m_pointer; }
    // The innermost element under the pointer and its ancestors, last frame.
    const std::vector<const Element*>& hit_path() const { return m_hit_path; }
    // The window's tooltips learn of every event (FrameRunner sets this).
    void set_tooltips(Tooltips* tooltips) { m_tooltips = tooltips; }
    // Refinements of the element at `id_path` ("menu/item#2") apply as the
    // states say, from the next frame on; all false removes the entry.
    void force_states(std::string_view id_path, ForcedStates states);

    // ---- hover and cursor
    bool is_hovered(const Element& e) const;
    // Whether a group of that name is on the hit path.
    bool is_group_hovered(std::string_view group) const;
    bool is_pressed(const Element& e) const;
    // The cursor of the innermost element on the hit path that sets one.
    Cursor cursor() const { return m_cursor; }
    void set_cursor_handler(std::function<void(Cursor)> handler) { m_cursor_handler = std::move(handler); }

    // ---- focus
    void focus(const FocusHandle& handle);
    void blur();
    // The next (previous) tab stop of the last frame after the focused
    // element, wrapping around; the first (last) when nothing holds focus.
    void focus_next();
    void focus_prev();
    std::optional<FocusHandle> focused() const;
    bool is_focused(const FocusHandle& handle) const;
    // The element tracking `handle`, or one of its descendants, holds focus
    // (as the last frame placed them; also while the next one is built).
    bool contains_focus(const FocusHandle& handle) const;
    // The element of the last frame that holds focus, if drawn; null while
    // a frame is being built.
    const Element* focused_element() const;
    // Focus came from the keyboard (Tab, arrows, any focus move made while a
    // key was dispatched) last, not from the pointer or the program.
    bool focus_visible() const { return m_focus_visible; }
    // Runs `fn(from, to)` after every change of the focused handle (0: none),
    // until the subscription is dropped.
    [[nodiscard]] Subscription on_focus_change(std::function<void(FocusId from, FocusId to)> fn);

private:
    friend class EventContext;
    struct FocusStop {
        const Element* element;
        FocusId id;
        int tab_index;
    };
    struct FocusObserver {
        std::shared_ptr<bool> alive;
        std::function<void(FocusId, FocusId)> fn;
    };

    void update_hover();
    void update_focus_path();
    void set_focus(const std::shared_ptr<const FocusId>& id);
    void notify_focus(FocusId from, FocusId to);
    void move_focus(int step);
    std::vector<const Element*> focus_path() const;
    const Element* element_for(FocusId id) const;
    bool on_hit_path(const Element& e) const;
    bool passes(const Listener& l, const EventContext& cx, std::optional<MouseButton> button) const;

    template <class E>
    bool dispatch_mouse(Listener::Kind kind, const E& event);
    void dispatch_click(const Element& target, const ClickEvent& click);
    void dispatch_key_down(const KeyDown& key);
    void dispatch_key_up(const KeyUp& key);
    bool dispatch_action(const Action& action, const std::vector<const Element*>& path);
    bool run_path(Listener::Kind kind, const void* event, const std::vector<const Element*>& path);

    App& m_app;
    const Element* m_root = nullptr;              // the last laid-out frame; null while one is built
    std::vector<const Element*> m_listening;       // elements with listeners, tree order
    std::vector<FocusStop> m_focusables;           // elements with a focus handle, tree order

    Point m_pointer{-1, -1};
    std::vector<const Element*> m_hit_path;        // innermost first
    std::vector<std::uint64_t> m_hover_keys;       // state keys of the hit path
    std::vector<std::string> m_hover_groups;
    bool m_hover_styled = false;                   // the hit path has hover or group refinements
    std::vector<std::uint64_t> m_pressed_keys;     // hit path of the left press being held
    Cursor m_cursor = Cursor::Default;
    std::function<void(Cursor)> m_cursor_handler;

    std::weak_ptr<const FocusId> m_focused;
    FocusId m_focused_id = 0;
    std::vector<FocusId> m_focus_path_ids;         // handles from the focused element up to the root
    bool m_focus_visible = false;
    std::uint64_t m_focus_changes = 0;             // calls that set focus
    bool m_in_key_dispatch = false;
    std::vector<FocusObserver> m_focus_observers;
    // Handles of tab stops that track none, by state key, with the frame that last drew them.
    std::unordered_map<std::uint64_t, std::pair<FocusHandle, std::uint64_t>> m_auto_handles;
    std::uint64_t m_frames = 0;
    Tooltips* m_tooltips = nullptr;
    std::vector<std::pair<std::string, ForcedStates>> m_forced;
};

}  // namespace mv_ui
