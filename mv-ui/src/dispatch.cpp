/*
 * Routes input events to listeners on a laid-out element tree and keeps the hover, press and focus
 * state that outlives the tree. In each frame before_layout applies styles from that state, then
 * after_layout collects the listening and focusable elements and tests the pointer again. Between
 * frames, dispatch brings the pointer and hit path up to date before it runs listeners, first in a
 * capture pass and then in a bubble pass. Elements are new every frame, so what is carried over is
 * held by state key or focus id, and frame_starting must drop the element pointers before their
 * memory is reused.
 */
#include "mv_ui/dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <type_traits>
#include <variant>

#include "mv_base/log.hpp"
#include "mv_ui/overlay.hpp"
#include "mv_ui/scroll.hpp"

namespace mv_ui {

namespace {

constexpr std::string_view kLogTarget = "mv_ui::dispatch";

// The right and bottom edges are outside: with x 10 and width 20 a point at 30 misses, so of two
// boxes that share an edge only one holds a point on it.
bool inside(const Bounds& b, Point p) {
    return p.x >= b.x && p.y >= b.y && p.x < b.x + b.width && p.y < b.y + b.height;
}

bool no_modifiers(const Modifiers& m) { return m == Modifiers{}; }

// The pointer's path runs from an overlay straight to the window's root:
// the pointer over a menu is not over the trigger the menu is built in.
const Element* pointer_parent(const Element& e, const Element* root) {
    // An overlay that is itself the root ends the path; handing back root there would make the
    // callers loop forever.
    if (is_overlay(e)) return &e == root ? nullptr : root;
    return e.parent();
}

// Event types without a button give nullopt, so a listener bound to a button never matches them.
template <class E>
std::optional<MouseButton> button_of(const E& e) {
    if constexpr (requires { e.button; }) {
        return e.button;
    } else {
        return std::nullopt;
    }
}

}  // namespace

// Reads the phase and element from cx, so a loop must set both before it asks. BubbleOver goes by
// the hit path, so an element covered by something else does not pass. CaptureOutside goes by the
// element's own box alone, so a press on a child drawn beyond that box counts as outside.
bool Dispatcher::passes(const Listener& l, const EventContext& cx, std::optional<MouseButton> button) const {
    if (l.button && l.button != button) return false;
    switch (l.filter) {
        case Listener::Filter::None: return true;
        case Listener::Filter::BubbleOver: return cx.m_phase == Phase::Bubble && on_hit_path(*cx.m_element);
        case Listener::Filter::CaptureOutside:
            return cx.m_phase == Phase::Capture && !inside(cx.m_element->bounds(), m_pointer);
        case Listener::Filter::Capture: return cx.m_phase == Phase::Capture;
        case Listener::Filter::Bubble: return cx.m_phase == Phase::Bubble;
    }
    return false;
}

// ---- focus handles

FocusHandle::FocusHandle() {
    static std::atomic<FocusId> next{0};
    // Ids start at 1, which leaves 0 free to mean no focus. The dispatcher holds only a weak
    // reference to the id, so focus lapses once the last handle that shares it is gone.
    m_id = std::make_shared<const FocusId>(next.fetch_add(1, std::memory_order_relaxed) + 1);
}

// ---- builder steps of element.hpp that need the dispatch context

void mark_action_taken(EventContext& cx) { cx.m_action_taken = true; }

// Appends at the tail, so the listeners of one element run in the order they were added. The
// listener comes from the current arena, so without one this aborts.
Listener& Element::add_listener(Listener::Kind kind, Listener::Filter filter) {
    Listener& l = current_arena().make<Listener>();
    l.kind = kind;
    l.filter = filter;
    Listener** tail = &extras().listeners;
    while (*tail) tail = &(*tail)->next;
    *tail = &l;
    return l;
}

Element& Element::key_context(const KeyContext& context) {
    extras().key_context = std::make_shared<const KeyContext>(context);
    return *this;
}

Element& Element::key_context(std::string_view text) {
    // The texts are the program's own few constants, set every frame: each is
    // parsed once per thread.
    thread_local std::map<std::string, std::shared_ptr<const KeyContext>, std::less<>> parsed_texts;
    if (auto it = parsed_texts.find(text); it != parsed_texts.end()) {
        if (it->second) extras().key_context = it->second;  // null: a bad text, logged when first seen
        return *this;
    }
    // Emptying the cache does not disturb elements already built, because each one shares
    // ownership of its context.
    if (parsed_texts.size() >= 256) parsed_texts.clear();  // texts made at run time: stay bounded
    auto parsed = KeyContext::parse(text);
    if (!parsed) {
        mv_base::log::error(kLogTarget, "key context not set: {}", parsed.error());
        parsed_texts.emplace(std::string(text), nullptr);
        return *this;
    }
    auto kept = std::make_shared<const KeyContext>(std::move(parsed).value());
    parsed_texts.emplace(std::string(text), kept);
    extras().key_context = std::move(kept);
    return *this;
}

// ---- the dispatch context

Point EventContext::pointer() const { return m_dispatcher.m_pointer; }
// True for the innermost element hit and for what lies on its path outwards, so a parent stays
// hovered while the pointer is over its child.
bool EventContext::hovered() const { return m_dispatcher.on_hit_path(*m_element); }
bool EventContext::under_pointer() const { return under_point(*m_element, m_dispatcher.m_pointer); }
// Looks at the box only, so it stays true when another element covers this one.
bool EventContext::inside_bounds() const { return inside(m_element->bounds(), m_dispatcher.m_pointer); }
App& EventContext::app() { return m_dispatcher.m_app; }

// ---- the dispatcher

Dispatcher::Dispatcher(App& app) : m_app(app) {}

// Has to run before the arena that holds the old tree is reset. From here until after_layout sets
// the root again, dispatch does no more than record the pointer position.
void Dispatcher::frame_starting() {
    m_root = nullptr;
    m_listening.clear();
    m_focusables.clear();
    m_hit_path.clear();
}

// Walks the tree from the root down, gives handles to tab stops that lack one, and applies the
// hover, focus and press refinements. This happens before layout so that a refinement which
// changes a size counts in the same frame. Hover and press come from keys saved by earlier input
// or by the last hit test, as the new tree has no bounds yet.
void Dispatcher::before_layout(Element& root) {
    frame_starting();
    ++m_frames;

    // True only if focus was last set from the keyboard; a mouse press clears the flag.
    const bool visible = m_focus_visible && !m_focused.expired();
    auto visit = [&](auto& self, Element& e) -> void {
        if (Extras* x = e.extras_if_any()) {
            // The handle is kept under the element's state key, so the rebuilt element gets the
            // same focus id as before. The frame number beside it marks the handle as still in
            // use.
            if (x->tab_index >= 0 && !x->focus) {
                auto it = m_auto_handles.find(e.state_key());
                if (it == m_auto_handles.end()) it = m_auto_handles.emplace(e.state_key(), std::pair(FocusHandle(), m_frames)).first;
                it->second.second = m_frames;
                x->focus = it->second.first;
            }
            const Refinements& r = x->refinements;
            ForcedStates forced;
            // Building an id path costs a string, so it is done only when some state is forced and
            // the element has a refinement that it could switch on.
            if (!m_forced.empty() && (r.hover || r.active || r.focus_visible)) {
                const std::string path = id_path(e);
                for (const auto& [p, f] : m_forced) {
                    if (p == path) forced = f;
                }
            }
            const bool hovered = forced.hover ||
                                 std::find(m_hover_keys.begin(), m_hover_keys.end(), e.state_key()) != m_hover_keys.end();
            // The order counts where refinements set the same property: group hover, hover,
            // visible focus, then press, so the pressed look has the last word.
            if (r.group_hover && is_group_hovered(r.hover_group)) r.group_hover(e.style_mut());
            if (r.hover && hovered) r.hover(e.style_mut());
            if (r.focus_visible &&
                (forced.focus_visible || (visible && x->focus && x->focus->id() == m_focused_id))) {
                r.focus_visible(e.style_mut());
            }
            if (r.active && (forced.pressed || (!m_pressed_keys.empty() && std::find(m_pressed_keys.begin(), m_pressed_keys.end(),
                                                                                    e.state_key()) != m_pressed_keys.end()))) {
                r.active(e.style_mut());
            }
        }
        for (Element* c = e.first_child(); c; c = c->next_sibling()) self(self, *c);
    };
    visit(visit, root);
    // Drops the handles that no element used in this frame. If one of them held focus and no other
    // copy exists, m_focused expires and after_layout reports the loss.
    std::erase_if(m_auto_handles, [&](const auto& kv) { return kv.second.second != m_frames; });
}

// Both lists are filled parent before child. Dispatch relies on this, reading m_listening forwards
// to capture and backwards to bubble, and so does move_focus when tab indices are equal.
void Dispatcher::after_layout(const Element& root) {
    m_root = &root;
    auto visit = [&](auto& self, const Element& e) -> void {
        if (const Extras* x = e.extras_if_any()) {
            if (x->listeners) m_listening.push_back(&e);
            if (x->focus) m_focusables.push_back({&e, x->focus->id(), x->tab_index});
        }
        for (const Element* c = e.first_child(); c; c = c->next_sibling()) self(self, *c);
    };
    visit(visit, root);
    update_focus_path();
    // A handle that is gone (its view dropped, its tab stop no longer drawn) holds no focus.
    if (m_focused_id != 0 && m_focused.expired()) {
        const FocusId was = m_focused_id;
        // Cleared before the observers run, so the loss is told once and an observer that sets a
        // new focus is not overwritten.
        m_focused_id = 0;
        notify_focus(was, 0);
    }
    // Layout may have moved something under a resting pointer. The styles of this frame already
    // used the old keys, so a change that affects them asks for another frame.
    update_hover();
}

bool Dispatcher::on_hit_path(const Element& e) const {
    return std::find(m_hit_path.begin(), m_hit_path.end(), &e) != m_hit_path.end();
}

bool Dispatcher::is_hovered(const Element& e) const { return on_hit_path(e); }

bool Dispatcher::is_group_hovered(std::string_view group) const {
    return !group.empty() && std::find(m_hover_groups.begin(), m_hover_groups.end(), group) != m_hover_groups.end();
}

bool Dispatcher::is_pressed(const Element& e) const {
    return std::find(m_pressed_keys.begin(), m_pressed_keys.end(), e.state_key()) != m_pressed_keys.end();
}

// Rebuilds the hit path, innermost element first, and compares it with the saved keys. The cursor
// is dealt with before the early return, because the same path can carry a different cursor in a
// new frame.
void Dispatcher::update_hover() {
    m_hit_path.clear();
    if (m_root) {
        for (const Element* e = hit_test(*m_root, m_pointer); e; e = pointer_parent(*e, m_root)) m_hit_path.push_back(e);
    }
    // Compared by state key: the elements themselves are new every frame.
    bool same = m_hit_path.size() == m_hover_keys.size();
    for (std::size_t i = 0; same && i < m_hit_path.size(); ++i) same = m_hit_path[i]->state_key() == m_hover_keys[i];

    Cursor cursor = Cursor::Default;
    // The innermost element that sets a cursor other than the default decides.
    for (const Element* e : m_hit_path) {
        if (e->style().cursor != Cursor::Default) {
            cursor = e->style().cursor;
            break;
        }
    }
    if (cursor != m_cursor) {
        m_cursor = cursor;
        if (m_cursor_handler) m_cursor_handler(cursor);
    }
    if (same) return;

    bool styled = false;
    m_hover_keys.clear();
    m_hover_groups.clear();
    for (const Element* e : m_hit_path) {
        m_hover_keys.push_back(e->state_key());
        if (const Extras* x = e->extras_if_any()) {
            if (x->refinements.hover) styled = true;
            if (!x->refinements.group.empty()) {
                styled = true;
                m_hover_groups.emplace_back(x->refinements.group);
            }
        }
    }
    // The previous path counts too: when the pointer leaves a styled element, a repaint is needed
    // to take its hover style off.
    if (styled || m_hover_styled) m_app.request_repaint();
    m_hover_styled = styled;
}

// Offers the event to the listening elements of the whole tree, not just those under the pointer,
// and leaves it to the filters to narrow that down; CaptureOutside could not work otherwise.
// Returns true as soon as a handler stops the event, which also skips later listeners on the same
// element and the bubble pass.
template <class E>
bool Dispatcher::dispatch_mouse(Listener::Kind kind, const E& event) {
    EventContext cx(*this);
    // Handlers cannot build a frame, so the list stays as it is while they run.
    const std::vector<const Element*>& listening = m_listening;
    for (int pass = 0; pass < 2; ++pass) {
        cx.m_phase = pass == 0 ? Phase::Capture : Phase::Bubble;
        const std::size_t n = listening.size();
        for (std::size_t i = 0; i < n; ++i) {
            const Element* e = listening[pass == 0 ? i : n - 1 - i];
            cx.m_element = e;
            // The extras need no null check, as after_layout lists only elements that have
            // listeners.
            for (const Listener* l = e->extras_if_any()->listeners; l; l = l->next) {
                if (l->kind != kind || !passes(*l, cx, button_of(event))) continue;
                l->fn(&event, cx.m_phase, cx);
                if (cx.m_stopped) return true;
            }
        }
    }
    return false;
}

void Dispatcher::dispatch(const InputEvent& event) {
    if (!m_root) {
        // No laid-out frame (none yet, or one being built): only the pointer moves.
        std::visit(
            [this](const auto& e) {
                if constexpr (requires { e.position; }) m_pointer = e.position;
            },
            event);
        return;
    }
    std::visit(
        [this](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, MouseMove>) {
                m_pointer = e.position;
                // Listeners filtered by BubbleOver read the hit path, so it has to match the new
                // position before they run.
                update_hover();
                dispatch_mouse(Listener::Kind::MouseMove, e);
            } else if constexpr (std::is_same_v<E, MouseDown>) {
                m_pointer = e.position;
                update_hover();
                // A press with any button hides the visible focus, and a repaint is asked for only
                // if it was showing.
                if (std::exchange(m_focus_visible, false)) m_app.request_repaint();
                if (e.button == MouseButton::Left) {
                    // Keys are kept rather than elements, since frames may be built between press
                    // and release.
                    m_pressed_keys = m_hover_keys;
                    bool styled = false;
                    for (const Element* h : m_hit_path) {
                        if (const Extras* x = h->extras_if_any(); x && x->refinements.active) styled = true;
                    }
                    if (styled) m_app.request_repaint();
                }
                // A count is compared rather than the focus id, because a handler that focuses the
                // already focused element has also made a decision, and set_focus counts that as
                // well.
                const std::uint64_t focus_changes = m_focus_changes;
                const bool stopped = dispatch_mouse(Listener::Kind::MouseDown, e);
                // A handler that stopped the press or moved focus itself decides.
                if (!stopped && focus_changes == m_focus_changes && e.button == MouseButton::Left) {
                    // A press focuses the innermost focusable element under it.
                    for (const Element* h : m_hit_path) {
                        const Extras* x = h->extras_if_any();
                        if (x && x->focus) {
                            focus(*x->focus);
                            // set_focus copies m_in_key_dispatch into this flag; focus that comes
                            // from a press is not shown, whatever that holds.
                            m_focus_visible = false;
                            break;
                        }
                    }
                }
            } else if constexpr (std::is_same_v<E, MouseUp>) {
                m_pointer = e.position;
                update_hover();
                dispatch_mouse(Listener::Kind::MouseUp, e);
                if (e.button == MouseButton::Left && !m_pressed_keys.empty()) {
                    std::vector<std::uint64_t> pressed;
                    // Emptied before the click runs, so click handlers see nothing as pressed,
                    // while the MouseUp listeners above still did.
                    pressed.swap(m_pressed_keys);
                    m_app.request_repaint();
                    // The click goes to the innermost element that was under both press and
                    // release. Pressing on an icon in a button and releasing on the label beside
                    // it gives paths that share the button, so the button is clicked.
                    for (const Element* h : m_hit_path) {
                        if (std::find(pressed.begin(), pressed.end(), h->state_key()) != pressed.end()) {
                            ClickEvent click;
                            click.source = ClickEvent::Source::Pointer;
                            click.down = MouseDown{e.position, MouseButton::Left, e.click_count, e.modifiers};
                            click.up = e;
                            click.modifiers = e.modifiers;
                            dispatch_click(*h, click);
                            break;
                        }
                    }
                }
            } else if constexpr (std::is_same_v<E, ScrollWheel>) {
                m_pointer = e.position;
                update_hover();
                // Scrolling is the default action, so a listener that stops the event prevents it.
                // Deltas given in lines are turned into pixels first.
                if (!dispatch_mouse(Listener::Kind::ScrollWheel, e)) {
                    const float unit = e.lines ? kWheelLinePx : 1.0f;
                    if (scroll_for_wheel(m_hit_path, e.delta_x * unit, e.delta_y * unit)) m_app.request_repaint();
                }
            } else if constexpr (std::is_same_v<E, KeyDown>) {
                dispatch_key_down(e);
            } else if constexpr (std::is_same_v<E, KeyUp>) {
                dispatch_key_up(e);
            } else if constexpr (std::is_same_v<E, TextInput>) {
                run_path(Listener::Kind::TextInput, &e, focus_path());
            } else {
                static_assert(std::is_same_v<E, TextEditing>);
                run_path(Listener::Kind::TextEditing, &e, focus_path());
            }
        },
        event);
    // Comes last, so tooltips see the hit path and focus as the handlers left them.
    if (m_tooltips) m_tooltips->on_input(event, *this);
}

// Replaces what was forced for this id path, and passing no state simply removes the entry. Forced
// states affect only the styles applied in before_layout; the hit path, is_pressed and the real
// focus stay as they are.
void Dispatcher::force_states(std::string_view path, ForcedStates states) {
    std::erase_if(m_forced, [&](const auto& f) { return f.first == path; });
    if (states.hover || states.pressed || states.focus_visible) m_forced.emplace_back(std::string(path), states);
    m_app.request_repaint();
}

// A pointer click goes from an overlay straight to the root, so clicking a menu item does not also
// click the trigger around it. A keyboard click follows the real parents. Either way the path is
// turned round, because run_path wants the root first.
void Dispatcher::dispatch_click(const Element& target, const ClickEvent& click) {
    std::vector<const Element*> path;
    if (click.is_keyboard()) {
        for (const Element* e = &target; e; e = e->parent()) path.push_back(e);
    } else {
        for (const Element* e = &target; e; e = pointer_parent(*e, m_root)) path.push_back(e);
    }
    std::reverse(path.begin(), path.end());
    run_path(Listener::Kind::Click, &click, path);
}

// Lists the elements from the root down to the focused one. With no focus, or a focused handle
// that is not in the tree, it holds just the root, so keys and text still reach listeners there.
std::vector<const Element*> Dispatcher::focus_path() const {
    std::vector<const Element*> path;
    const Element* focused = focused_element();
    if (!focused) focused = m_root;
    for (const Element* e = focused; e; e = e->parent()) path.push_back(e);
    std::reverse(path.begin(), path.end());
    return path;
}

// Walks a root-first path forwards to capture and backwards to bubble, and returns true once a
// handler stops the event. The event is untyped, so kind must agree with what the pointer really
// refers to. No button is passed on, so a listener bound to one is skipped here.
bool Dispatcher::run_path(Listener::Kind kind, const void* event, const std::vector<const Element*>& path) {
    EventContext cx(*this);
    for (int pass = 0; pass < 2; ++pass) {
        cx.m_phase = pass == 0 ? Phase::Capture : Phase::Bubble;
        const std::size_t n = path.size();
        for (std::size_t i = 0; i < n; ++i) {
            const Element* e = path[pass == 0 ? i : n - 1 - i];
            const Extras* x = e->extras_if_any();
            cx.m_element = e;
            for (const Listener* l = x ? x->listeners : nullptr; l; l = l->next) {
                if (l->kind != kind || !passes(*l, cx, std::nullopt)) continue;
                l->fn(event, cx.m_phase, cx);
                if (cx.m_stopped) return true;
            }
        }
    }
    return false;
}

// Works like run_path but picks listeners by action name, and also ends when a handler has claimed
// the action through mark_action_taken. True tells the key code that the key is used up.
bool Dispatcher::dispatch_action(const Action& action, const std::vector<const Element*>& path) {
    EventContext cx(*this);
    for (int pass = 0; pass < 2; ++pass) {
        cx.m_phase = pass == 0 ? Phase::Capture : Phase::Bubble;
        const std::size_t n = path.size();
        for (std::size_t i = 0; i < n; ++i) {
            const Element* e = path[pass == 0 ? i : n - 1 - i];
            const Extras* x = e->extras_if_any();
            cx.m_element = e;
            for (const Listener* l = x ? x->listeners : nullptr; l; l = l->next) {
                if (l->kind != Listener::Kind::Action || l->action != action.name() || !passes(*l, cx, std::nullopt)) {
                    continue;
                }
                // Cleared for each handler, so the test below speaks of this one alone.
                cx.m_action_taken = false;
                l->fn(&action, cx.m_phase, cx);
                if (cx.m_action_taken || cx.m_stopped) return true;
            }
        }
    }
    return false;
}

void Dispatcher::dispatch_key_down(const KeyDown& key) {
    if (!m_root) return;
    // Puts the old value back on every way out, so a key dispatch nested in another leaves the
    // flag set for the outer one. While it is set, set_focus treats a focus change as coming from
    // the keyboard.
    struct InKey {
        bool& flag;
        bool was;
        ~InKey() { flag = was; }
    } in_key{m_in_key_dispatch, std::exchange(m_in_key_dispatch, true)};

    // Taken once, so actions and KeyDown listeners follow the path as it was when the key arrived,
    // even if a handler moves focus.
    const std::vector<const Element*> path = focus_path();
    if (const Keymap* keymap = m_app.global<Keymap>()) {
        // Holds one entry for each element of the path, root first, with null where an element has
        // no context.
        std::vector<const KeyContext*> contexts;
        contexts.reserve(path.size());
        for (const Element* e : path) contexts.push_back(e->key_context_if_any());
        // Matches are tried in the keymap's order until one is used up. KeyDown listeners
        // therefore see only keys that no action claimed.
        for (const auto& action : keymap->match(key.key, key.modifiers, contexts)) {
            if (dispatch_action(*action, path)) return;
        }
    }
    if (run_path(Listener::Kind::KeyDown, &key, path)) return;

    // Only an element that takes clicks itself is activated: Space typed in a
    // field inside a clickable card is no click on the card.
    const Element* focused = focused_element();
    const Extras* fx = focused ? focused->extras_if_any() : nullptr;
    bool clickable = false;
    for (const Listener* l = fx ? fx->listeners : nullptr; l && !clickable; l = l->next) {
        clickable = l->kind == Listener::Kind::Click;
    }
    // Holding the key down repeats KeyDown, so repeats are ignored to get one click per press. Any
    // modifier rules the click out as well: shift with enter does not activate.
    if (clickable && !key.repeat && no_modifiers(key.modifiers) && (key.key == "enter" || key.key == "space")) {
        ClickEvent click;
        click.source = ClickEvent::Source::Keyboard;
        dispatch_click(*focused, click);
    }
}

void Dispatcher::dispatch_key_up(const KeyUp& key) {
    if (!m_root) return;
    run_path(Listener::Kind::KeyUp, &key, focus_path());
}

// ---- focus

void Dispatcher::focus(const FocusHandle& handle) { set_focus(handle.m_id); }

void Dispatcher::blur() { set_focus(nullptr); }

// Focus, blur and tab moves all come through here. The fields are complete before observers are
// told, so an observer may ask about focus or move it again. An expired handle counts as no focus,
// and its old id is not reported as the one left.
void Dispatcher::set_focus(const std::shared_ptr<const FocusId>& id) {
    const FocusId was = m_focused.expired() ? 0 : m_focused_id;
    const FocusId now = id ? *id : 0;
    m_focused = id;
    m_focused_id = now;
    ++m_focus_changes;
    update_focus_path();
    const bool visible_was = m_focus_visible;
    m_focus_visible = m_in_key_dispatch;
    // Focusing the same handle again notifies no one, but it can still change whether the focus is
    // shown, as when a key follows a press.
    if (was == now) {
        if (visible_was != m_focus_visible) m_app.request_repaint();
        return;
    }
    m_app.request_repaint();
    notify_focus(was, now);
}

void Dispatcher::notify_focus(FocusId from, FocusId to) {
    // An observer may subscribe or end subscriptions while it runs.
    const std::vector<FocusObserver> list = m_focus_observers;
    for (const FocusObserver& o : list) {
        if (*o.alive) o.fn(from, to);
    }
    // Observers whose subscription has ended are removed only here, after the round, and are
    // skipped until then.
    std::erase_if(m_focus_observers, [](const FocusObserver& o) { return !*o.alive; });
}

// The flag is shared with the Subscription; once it turns false, notify_focus no longer calls the
// observer and then erases it.
Subscription Dispatcher::on_focus_change(std::function<void(FocusId, FocusId)> fn) {
    auto alive = std::make_shared<bool>(true);
    m_focus_observers.push_back({alive, std::move(fn)});
    return Subscription(std::move(alive));
}

std::optional<FocusHandle> Dispatcher::focused() const {
    auto id = m_focused.lock();
    if (!id) return std::nullopt;
    // Making a handle uses up a fresh id, which the locked one replaces at once.
    FocusHandle h;
    h.m_id = std::move(id);
    return h;
}

bool Dispatcher::is_focused(const FocusHandle& handle) const {
    return !m_focused.expired() && handle.id() == m_focused_id;
}

const Element* Dispatcher::element_for(FocusId id) const {
    if (id == 0) return nullptr;
    // If several elements share one handle, the first in tree order stands for it.
    for (const FocusStop& s : m_focusables) {
        if (s.id == id) return s.element;
    }
    return nullptr;
}

const Element* Dispatcher::focused_element() const {
    return m_focused.expired() ? nullptr : element_for(m_focused_id);
}

// Keeps the focus ids from the focused element up to the root for contains_focus. It has to run
// again after each layout and each focus change.
void Dispatcher::update_focus_path() {
    m_focus_path_ids.clear();
    if (m_focused_id == 0 || m_focused.expired()) return;
    const Element* focused = focused_element();
    if (!focused) {
        m_focus_path_ids.push_back(m_focused_id);  // not drawn (yet): only itself
        return;
    }
    // Follows the real parents, so focus inside an overlay also counts for the element that the
    // overlay is built in. A field with id 7 in a panel with id 3 gives 7, 3, and contains_focus
    // is true for both.
    for (const Element* e = focused; e; e = e->parent()) {
        if (const Extras* x = e->extras_if_any(); x && x->focus) m_focus_path_ids.push_back(x->focus->id());
    }
}

bool Dispatcher::contains_focus(const FocusHandle& handle) const {
    if (m_focused.expired()) return false;
    return std::find(m_focus_path_ids.begin(), m_focus_path_ids.end(), handle.id()) != m_focus_path_ids.end();
}

void Dispatcher::focus_next() { move_focus(1); }
void Dispatcher::focus_prev() { move_focus(-1); }

void Dispatcher::move_focus(int step) {
    // Tab stops by tab index, then tree order; m_focusables is in tree order.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < m_focusables.size(); ++i) {
        if (m_focusables[i].tab_index >= 0) order.push_back(i);
    }
    if (order.empty()) return;
    // The sort must be stable to keep tree order among equal indices: tab indices 0, 1, 0 give the
    // order 0, 2, 1.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return m_focusables[a].tab_index < m_focusables[b].tab_index;
    });
    const FocusId current = m_focused.expired() ? 0 : m_focused_id;
    std::size_t pos = order.size();  // not among the tab stops
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (m_focusables[order[i]].id == current) pos = i;
    }
    std::size_t next;
    if (pos == order.size()) {
        // From an element that is no tab stop (the root's own handle), the
        // first stop after it in the tree; from nowhere, the first or last.
        std::size_t tree_index = m_focusables.size();
        for (std::size_t i = 0; i < m_focusables.size(); ++i) {
            if (current != 0 && m_focusables[i].id == current) tree_index = i;
        }
        if (tree_index == m_focusables.size()) {
            next = step > 0 ? 0 : order.size() - 1;
        } else {
            // Used if no stop lies in that direction, so the move wraps round to the other end.
            next = step > 0 ? 0 : order.size() - 1;
            for (std::size_t i = 0; i < order.size(); ++i) {
                const std::size_t k = step > 0 ? i : order.size() - 1 - i;
                // The entries of order are places in m_focusables, so they compare directly with
                // tree_index. With stops at 2 and 5 and the focus at 3, a step forward finds 5 and
                // a step back finds 2.
                if (step > 0 ? order[k] > tree_index : order[k] < tree_index) {
                    next = k;
                    break;
                }
            }
        }
    } else {
        // Stepping back adds size - 1 instead of subtracting, which keeps the unsigned sum from
        // going below zero: with 4 stops, from 0, (0 + 4 + 3) % 4 = 3.
        next = (pos + order.size() + std::size_t(step > 0 ? 1 : order.size() - 1)) % order.size();
    }
    // Neither pointer needs a check, as after_layout lists only elements that have a focus handle.
    const Extras* x = m_focusables[order[next]].element->extras_if_any();
    focus(*x->focus);
    // Must follow the call to focus, because set_focus overwrites the flag.
    m_focus_visible = true;  // focus moves by tab order are the keyboard's
}

}  // namespace mv_ui
