#pragma once

// Elements: the nodes of the tree a view builds every frame. A container
// (`div`) holds children; leaves are text (measured through a TextMeasurer),
// images and canvases (sized here, drawn by the painter). Every builder step
// takes the element and returns it, so steps chain:
//
//     div().id("title-bar").h(px(44)).flex_row().child(text("mirava"))
//
// Elements live in the current frame's arena (arena.hpp) and are never
// copied; a child is linked, not moved. `AnyElement` is the type-erased
// handle a parent takes as a child, whatever built it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "mv_ui/arena.hpp"
#include "mv_ui/focus.hpp"
#include "mv_ui/geometry.hpp"
#include "mv_ui/input_events.hpp"
#include "mv_ui/keys.hpp"
#include "mv_ui/style.hpp"

namespace mv_ui {

class Element;
class FrameContext;
class EventContext;
class ScrollHandle;
struct ScrollState;
struct OverlaySpec;

// Builds a tooltip's content when the tooltip appears; the content is then
// rendered every frame while it shows.
using TooltipContent = std::function<Element&(FrameContext&)>;
using TooltipBuilder = std::function<TooltipContent()>;

struct TooltipSpec {
    TooltipBuilder build;
    bool hoverable = false;  // the pointer may move onto it without it going
    // What the content shows (a hash of its text, say): a shown tooltip whose
    // element comes with another key is built again, so it shows the new text.
    std::uint64_t content_key = 0;
};

// A corner of a box (overlay anchoring).
enum class Corner : std::uint8_t { TopLeft, TopRight, BottomLeft, BottomRight };

// How an element transitions its colours when a frame gives it new ones
// (hover, pressed, a new state); zero: no transition.
struct ColorTransitions {
    std::chrono::nanoseconds background{0};
    std::chrono::nanoseconds border{0};
    bool reducible = false;  // shortened to 1 ms under reduced motion
};

// Marks the action being dispatched as taken by a handler (dispatch.cpp).
void mark_action_taken(EventContext& cx);

// An element id: any text, optionally with a position among repeats, as in
// ("menu-item", 3).
struct ElementId {
    std::string_view name;
    std::optional<std::uint32_t> index;

    bool empty() const { return name.empty() && !index; }
    friend bool operator==(const ElementId&, const ElementId&) = default;
};

using LayoutCallback = std::function<void(const Bounds& bounds, std::uint64_t frame_number)>;
using StyleStep = std::function<void(Style&)>;

// Style refinements for interaction states; stored here, applied by the
// event layer while the state holds.
struct Refinements {
    StyleStep hover, active, focus_visible;
    std::string_view group;        // this element names a hover group
    std::string_view hover_group;  // group_hover refers to this group
    StyleStep group_hover;
};

// A closure that runs, once per frame, with state kept for the element
// between frames. It runs after the tree is built and before layout, so it
// may change the element's style (an animated offset, say).
struct StateHookBase {
    StateHookBase* next = nullptr;
    virtual ~StateHookBase() = default;
    virtual const std::type_info& type() const = 0;
    virtual void run(Element& self, FrameContext& cx, void* state) = 0;
    virtual void* create() const = 0;
    using Destroy = void (*)(void*);
    virtual Destroy destroyer() const = 0;
};

template <class T>
struct StateHook final : StateHookBase {
    std::function<void(T&, Element&, FrameContext&)> fn;
    const std::type_info& type() const override { return typeid(T); }
    void run(Element& self, FrameContext& cx, void* state) override {
        fn(*static_cast<T*>(state), self, cx);
    }
    void* create() const override { return new T(); }
    Destroy destroyer() const override {
        return [](void* state) { delete static_cast<T*>(state); };
    }
};

// Fill stretches the image over the box; Contain shows all of it, centred,
// keeping its shape; Cover fills the box, keeping its shape, and crops.
enum class ImageFit : std::uint8_t { Fill, Contain, Cover };

// What the window's title-bar hit test makes of an element's box: a place to
// drag the window by, or one of the window buttons.
enum class WindowControl : std::uint8_t { None, Drag, Minimize, Maximize, Close };

// One listener of an element, kept in the frame's arena. `fn` receives the
// event (of the type its kind names), the phase and the dispatch context; the
// builder steps below wrap typed handlers and their filters into it.
struct Listener {
    enum class Kind : std::uint8_t {
        MouseDown, MouseUp, MouseMove, ScrollWheel, KeyDown, KeyUp, Click, Action, TextInput, TextEditing
    };
    // When the dispatcher calls `fn`: None, always (the handler filters);
    // BubbleOver, in bubble with the pointer over the element (nothing on
    // top); CaptureOutside, in capture with the pointer outside its bounds;
    // Capture and Bubble, in that phase.
    enum class Filter : std::uint8_t { None, BubbleOver, CaptureOutside, Capture, Bubble };
    Listener* next = nullptr;
    Kind kind = Kind::Click;
    Filter filter = Filter::None;
    std::optional<MouseButton> button;  // only presses and releases of this button
    std::string_view action;            // Kind::Action: the action's name
    std::function<void(const void* event, Phase phase, EventContext& cx)> fn;
};

struct Extras {
    LayoutCallback on_layout;
    Refinements refinements;
    StateHookBase* state_hooks = nullptr;
    std::function<void(const Bounds&)> paint;  // canvas
    Listener* listeners = nullptr;
    std::shared_ptr<const KeyContext> key_context;
    std::optional<FocusHandle> focus;         // tracked, or kept by the dispatcher for a tab stop
    int tab_index = -1;                       // a tab stop when >= 0
    ColorTransitions transitions;
    std::shared_ptr<ScrollState> scroll;      // a scroll area's state, owned by its view's handle
    OverlaySpec* overlay = nullptr;           // deferred: drawn after the main tree (overlay.hpp)
    TooltipSpec* tooltip = nullptr;
    WindowControl window_control = WindowControl::None;
    bool hit_transparent = false;             // hit testing looks through it and its subtree
};

class AnyElement {
public:
    AnyElement(Element& e) : m_element(&e) {}
    Element& get() const { return *m_element; }

private:
    Element* m_element;
};

class Element {
public:
    enum class Kind : std::uint8_t { Container, Text, Image, Canvas };

    explicit Element(Kind kind) : m_kind(kind) {}
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

    // ---- identity
    Element& id(std::string_view name);
    Element& id(std::string_view name, std::uint32_t index);
    Element& apply(const std::function<Element&(Element&)>& step) { return step(*this); }

    // ---- sizes
    Element& w(Length l) { m_style.width = l; return *this; }
    Element& h(Length l) { m_style.height = l; return *this; }
    Element& size(Length l) { m_style.width = l; m_style.height = l; return *this; }
    Element& w_full() { return w(pct(100)); }
    Element& h_full() { return h(pct(100)); }
    Element& min_w(Length l) { m_style.min_width = l; return *this; }
    Element& min_h(Length l) { m_style.min_height = l; return *this; }
    Element& max_w(Length l) { m_style.max_width = l; return *this; }
    Element& max_h(Length l) { m_style.max_height = l; return *this; }

    // ---- padding, margin, gaps
    Element& p(Length l) { m_style.padding = Edges<Length>::all(l); return *this; }
    Element& pad_x(Length l) { m_style.padding.left = m_style.padding.right = l; return *this; }
    Element& pad_y(Length l) { m_style.padding.top = m_style.padding.bottom = l; return *this; }
    Element& pt(Length l) { m_style.padding.top = l; return *this; }
    Element& pr(Length l) { m_style.padding.right = l; return *this; }
    Element& pb(Length l) { m_style.padding.bottom = l; return *this; }
    Element& pl(Length l) { m_style.padding.left = l; return *this; }
    Element& m(Length l) { m_style.margin = Edges<Length>::all(l); return *this; }
    Element& mx(Length l) { m_style.margin.left = m_style.margin.right = l; return *this; }
    Element& my(Length l) { m_style.margin.top = m_style.margin.bottom = l; return *this; }
    Element& mt(Length l) { m_style.margin.top = l; return *this; }
    Element& mr(Length l) { m_style.margin.right = l; return *this; }
    Element& mb(Length l) { m_style.margin.bottom = l; return *this; }
    Element& ml(Length l) { m_style.margin.left = l; return *this; }
    Element& gap(Length l) { m_style.row_gap = m_style.column_gap = l; return *this; }
    // Space between items of a row (or between columns of tiles).
    Element& gap_x(Length l) { m_style.column_gap = l; return *this; }
    // Space between items of a column (or between wrapped lines of a row).
    Element& gap_y(Length l) { m_style.row_gap = l; return *this; }

    // ---- flex
    Element& flex_row() { m_style.direction = Direction::Row; return *this; }
    Element& flex_col() { m_style.direction = Direction::Column; return *this; }
    Element& flex_wrap() { m_style.wrap = true; return *this; }
    Element& grow(float g = 1) { m_style.grow = g; return *this; }
    Element& shrink(float s = 1) { m_style.shrink = s; return *this; }
    Element& basis(Length l) { m_style.basis = l; return *this; }
    // grow 1, shrink 1, basis 0 %: takes an equal share of the free space.
    Element& flex_1() { m_style.grow = 1; m_style.shrink = 1; m_style.basis = pct(0); return *this; }
    Element& flex_none() { m_style.grow = 0; m_style.shrink = 0; return *this; }
    Element& items(Align a) { m_style.align_items = a; return *this; }
    Element& items_center() { return items(Align::Center); }
    Element& align_self(Align a) { m_style.align_self = a; return *this; }
    Element& justify(Justify j) { m_style.justify = j; return *this; }
    Element& justify_center() { return justify(Justify::Center); }
    Element& justify_between() { return justify(Justify::SpaceBetween); }

    // ---- placement
    Element& relative() { m_style.position = Position::Relative; return *this; }
    Element& absolute() { m_style.position = Position::Absolute; return *this; }
    Element& top(Length l) { m_style.inset.top = l; return *this; }
    Element& right(Length l) { m_style.inset.right = l; return *this; }
    Element& bottom(Length l) { m_style.inset.bottom = l; return *this; }
    Element& left(Length l) { m_style.inset.left = l; return *this; }
    Element& overflow(Overflow o) { m_style.overflow_x = m_style.overflow_y = o; return *this; }
    Element& overflow_hidden() { return overflow(Overflow::Hidden); }
    Element& overflow_y_scroll() { m_style.overflow_y = Overflow::Scroll; return *this; }
    Element& overflow_x_scroll() { m_style.overflow_x = Overflow::Scroll; return *this; }

    // ---- paint
    Element& bg(Rgba c) { m_style.background = solid(c); return *this; }
    Element& bg(const Fill& f) { m_style.background = f; return *this; }
    Element& border(float width, Rgba color);
    Element& border_t(float width, Rgba color) { m_style.border_widths.top = width; m_style.border_colors.top = color; return *this; }
    Element& border_r(float width, Rgba color) { m_style.border_widths.right = width; m_style.border_colors.right = color; return *this; }
    Element& border_b(float width, Rgba color) { m_style.border_widths.bottom = width; m_style.border_colors.bottom = color; return *this; }
    Element& border_l(float width, Rgba color) { m_style.border_widths.left = width; m_style.border_colors.left = color; return *this; }
    Element& rounded(float r) { m_style.radii = {r, r, r, r}; return *this; }
    Element& rounded(Corners c) { m_style.radii = c; return *this; }
    // 9999: a pill whatever the height.
    Element& rounded_full() { return rounded(9999); }
    Element& corner_smoothing(float s) { m_style.corner_smoothing = s; return *this; }
    Element& shadows(std::initializer_list<BoxShadow> list);
    Element& opacity(float o) { m_style.opacity = o; return *this; }
    Element& cursor(Cursor c) { m_style.cursor = c; return *this; }
    // Marks the box as the window's drag area or one of its buttons.
    Element& window_control(WindowControl area) { extras().window_control = area; return *this; }
    // Drawn only: the pointer reaches what lies under it (fades, markers).
    Element& hit_transparent() { extras().hit_transparent = true; return *this; }

    // ---- text style, inherited by the subtree
    Element& font_family(std::string_view family);
    Element& text_size(float s) { return set_text(TextRefinement::kSize, [&](TextStyle& t) { t.size = s; }); }
    Element& font_weight(std::uint16_t w) { return set_text(TextRefinement::kWeight, [&](TextStyle& t) { t.weight = w; }); }
    Element& text_color(Rgba c) { return set_text(TextRefinement::kColor, [&](TextStyle& t) { t.color = c; }); }
    Element& line_height(float h) { return set_text(TextRefinement::kLineHeight, [&](TextStyle& t) { t.line_height = h; }); }
    Element& tabular_figures() { return set_text(TextRefinement::kTabular, [](TextStyle& t) { t.tabular_figures = true; }); }
    Element& text_align(TextAlign a) { return set_text(TextRefinement::kAlign, [&](TextStyle& t) { t.align = a; }); }
    Element& whitespace_nowrap() { return set_text(TextRefinement::kWhiteSpace, [](TextStyle& t) { t.white_space = WhiteSpace::NoWrap; }); }
    Element& underline() { return set_text(TextRefinement::kUnderline, [](TextStyle& t) { t.underline = true; }); }
    // One line, cut with "…" where it does not fit.
    Element& truncate();

    // ---- interaction refinements (applied by the event layer)
    Element& hover(StyleStep step) { extras().refinements.hover = std::move(step); return *this; }
    Element& active(StyleStep step) { extras().refinements.active = std::move(step); return *this; }
    Element& focus_visible(StyleStep step) { extras().refinements.focus_visible = std::move(step); return *this; }
    Element& group(std::string_view name);
    Element& group_hover(std::string_view group, StyleStep step);

    // ---- listeners (dispatch.hpp runs them)
    // Handlers are stored as given, wrapped once: a handler that captures
    // two pointers or less costs no heap allocation per frame.
    //
    // Every mouse event of type E, in both phases, wherever the pointer is;
    // `fn(event, phase, cx)` filters for itself.
    template <class E, class F>
    Element& on_mouse_event(F fn) {
        return listen<E, true>(listener_kind<E>(), Listener::Filter::None, std::move(fn));
    }
    // A press of `button` over the element (nothing on top of it there),
    // bubble. `fn(const MouseDown&, EventContext&)`, as below for each event.
    template <class F>
    Element& on_mouse_down(MouseButton button, F fn) {
        return listen<MouseDown>(Listener::Kind::MouseDown, Listener::Filter::BubbleOver, std::move(fn), button);
    }
    // A release of `button` over the element, bubble.
    template <class F>
    Element& on_mouse_up(MouseButton button, F fn) {
        return listen<MouseUp>(Listener::Kind::MouseUp, Listener::Filter::BubbleOver, std::move(fn), button);
    }
    // A press of any button outside the element's bounds, in capture: before
    // any element handles the press.
    template <class F>
    Element& on_mouse_down_out(F fn) {
        return listen<MouseDown>(Listener::Kind::MouseDown, Listener::Filter::CaptureOutside, std::move(fn));
    }
    // A pointer move over the element, bubble.
    template <class F>
    Element& on_mouse_move(F fn) {
        return listen<MouseMove>(Listener::Kind::MouseMove, Listener::Filter::BubbleOver, std::move(fn));
    }
    // Every move and every release, in capture, wherever the pointer is (also
    // outside the window while a button is held): drags.
    template <class F>
    Element& capture_any_mouse_move(F fn) {
        return listen<MouseMove>(Listener::Kind::MouseMove, Listener::Filter::Capture, std::move(fn));
    }
    template <class F>
    Element& capture_any_mouse_up(F fn) {
        return listen<MouseUp>(Listener::Kind::MouseUp, Listener::Filter::Capture, std::move(fn));
    }
    // The wheel over the element, bubble.
    template <class F>
    Element& on_scroll_wheel(F fn) {
        return listen<ScrollWheel>(Listener::Kind::ScrollWheel, Listener::Filter::BubbleOver, std::move(fn));
    }
    // Keys while focus is inside the element, bubble (capture for the
    // capture_ form).
    template <class F>
    Element& on_key_down(F fn) {
        return listen<KeyDown>(Listener::Kind::KeyDown, Listener::Filter::Bubble, std::move(fn));
    }
    template <class F>
    Element& capture_key_down(F fn) {
        return listen<KeyDown>(Listener::Kind::KeyDown, Listener::Filter::Capture, std::move(fn));
    }
    template <class F>
    Element& on_key_up(F fn) {
        return listen<KeyUp>(Listener::Kind::KeyUp, Listener::Filter::Bubble, std::move(fn));
    }
    // Committed text and IME compositions while focus is inside the
    // element, bubble.
    template <class F>
    Element& on_text_input(F fn) {
        return listen<TextInput>(Listener::Kind::TextInput, Listener::Filter::Bubble, std::move(fn));
    }
    template <class F>
    Element& on_text_editing(F fn) {
        return listen<TextEditing>(Listener::Kind::TextEditing, Listener::Filter::Bubble, std::move(fn));
    }
    // A pointer click (left press and release on this element or a
    // descendant) or a keyboard click (Enter or Space while this element, or
    // a clickable descendant, holds focus), bubble.
    template <class F>
    Element& on_click(F fn) {
        return listen<ClickEvent>(Listener::Kind::Click, Listener::Filter::Bubble, std::move(fn));
    }
    // The action `A` dispatched along the focus path, bubble (capture for the
    // capture_ form). A handler takes the action unless it calls
    // `cx.propagate()`.
    template <class A, class F>
    Element& on_action(F fn) {
        return add_action_listener<A>(Listener::Filter::Bubble, std::move(fn));
    }
    template <class A, class F>
    Element& capture_action(F fn) {
        return add_action_listener<A>(Listener::Filter::Capture, std::move(fn));
    }

    // ---- focus and key contexts
    // The element stands for `handle`: focusing the handle focuses it.
    Element& track_focus(const FocusHandle& handle) { extras().focus = handle; return *this; }
    // A tab stop, in order of tab index (0 first), then of the tree. An
    // element that tracks no handle gets one kept for it by element id.
    Element& tab_index(int index) { extras().tab_index = index < 0 ? -1 : index; return *this; }
    Element& focusable() { return tab_index(0); }
    Element& key_context(const KeyContext& context);
    // Parses `text`; when it does not parse, logs the error (once per text)
    // and keeps the element's previous key context.
    Element& key_context(std::string_view text);
    const KeyContext* key_context_if_any() const { return m_extras ? m_extras->key_context.get() : nullptr; }

    // ---- children
    Element& child(AnyElement c);
    Element& child(Element& c) { return child(AnyElement(c)); }
    Element& child(std::string_view text);
    Element& child(const char* text) { return child(std::string_view(text)); }
    template <class Range>
    Element& children(Range&& range) {
        for (auto&& c : range) child(c);
        return *this;
    }

    // ---- callbacks and state
    Element& on_layout(LayoutCallback cb) { extras().on_layout = std::move(cb); return *this; }
    template <class T, class F>
    Element& with_state(F&& fn) {
        auto& hook = current_arena().make<StateHook<T>>();
        hook.fn = std::forward<F>(fn);
        Extras& x = extras();
        StateHookBase** tail = &x.state_hooks;
        while (*tail) tail = &(*tail)->next;
        *tail = &hook;
        return *this;
    }

    // ---- motion (animation.hpp)
    // Fill and border colours move linearly in time to the colours each frame
    // gives them (after hover and pressed styles), keyed by id path and
    // property; text colour never transitions.
    Element& transition_colors(std::chrono::nanoseconds duration) { return transition_colors(duration, duration); }
    Element& transition_colors(std::chrono::nanoseconds background, std::chrono::nanoseconds border);
    // Also shortens these transitions to 1 ms when the window asks for reduced motion.
    Element& reducible_motion() { extras().transitions.reducible = true; return *this; }
    // Runs `hook` with its state once per frame, like `with_state`, for hooks
    // made elsewhere (in the arena, by the animation wrappers).
    Element& with_state_hook(StateHookBase& hook);

    // ---- scrolling and overlays (scroll.hpp, overlay.hpp)
    // The element scrolls its content by the handle's offset and clips it;
    // pair with overflow_y_scroll / overflow_x_scroll for the axes the wheel moves.
    Element& track_scroll(const ScrollHandle& handle);
    // Drawn after the main tree, above it, in order of priority (higher on
    // top); hit testing sees it first. It leaves the flow of its parent.
    Element& deferred(int priority);
    // The overlay's `corner` at `point` (window pixels).
    Element& anchor(Corner corner, Point point);
    // The overlay's `corner` at the corner `at` of `target` (bounds from this
    // frame's or the last one's layout), moved by `offset`.
    Element& anchor(Corner corner, const Bounds& target, Corner at, Point offset = {});
    // As above, against the bounds of the element it is built in, this frame.
    Element& anchor_to_parent(Corner corner, Corner at, Point offset = {});
    // Pushed back inside the window, `margin` px from its edges.
    Element& keep_inside_window(float margin);
    // Anchored to bounds and kept inside the window: when it does not fit on
    // its side of the target (below it, say) and the other side has more
    // room, it goes there instead, mirrored, rather than being pushed over
    // what it is anchored to.
    Element& flip_to_fit();
    // A press outside the overlay and outside what it is anchored to, in
    // capture (a press on a menu's trigger is left to the trigger).
    template <class F>
    Element& on_press_outside(F fn) {
        return listen<MouseDown>(Listener::Kind::MouseDown, Listener::Filter::CaptureOutside,
                                 [f = std::move(fn)](const MouseDown& e, EventContext& cx) mutable {
                                     if (!press_on_anchor(cx, e.position)) f(e, cx);
                                 });
    }
    // A tooltip built by `build` after the pointer has rested on the element
    // for the window's tooltip delay.
    // `content_key` names what it shows; see TooltipSpec.
    Element& tooltip(TooltipBuilder build, bool hoverable = false, std::uint64_t content_key = 0);

    // ---- after layout: scrolling and overlay placement move a laid-out subtree.
    void offset_subtree(float dx, float dy);

    // ---- reading
    Kind kind() const { return m_kind; }
    // The key of the element's state, the same every frame while its id path is.
    std::uint64_t state_key() const { return m_id_key; }
    const ElementId& element_id() const { return m_id; }
    const Style& style() const { return m_style; }
    Style& style_mut() { return m_style; }
    std::string_view text() const { return m_text; }
    const Extras* extras_if_any() const { return m_extras; }
    Extras* extras_if_any() { return m_extras; }
    Element* parent() const { return m_parent; }
    Element* first_child() const { return m_first_child; }
    Element* next_sibling() const { return m_next_sibling; }

    // Set by layout.
    const Bounds& bounds() const { return m_bounds; }
    const TextStyle& text_style() const { return m_text_style; }
    // The text as drawn: cut with "…" when it did not fit.
    std::string_view shown_text() const { return m_shown_text; }
    // Image and canvas leaves.
    Size intrinsic_size() const { return m_intrinsic; }
    ImageFit image_fit() const { return m_fit; }
    std::string_view image_key() const { return m_text; }

private:
    friend Element& text(std::string_view);
    friend Element& image(std::string_view, Size, ImageFit);
    friend Element& canvas(std::function<void(const Bounds&)>);
    friend class LayoutEngine;
    friend class IdResolver;

    Extras& extras();
    static bool press_on_anchor(EventContext& cx, Point p);
    Listener& add_listener(Listener::Kind kind, Listener::Filter filter);
    // `WithPhase`: the handler takes (event, phase, cx), else (event, cx).
    template <class E, bool WithPhase = false, class F>
    Element& listen(Listener::Kind kind, Listener::Filter filter, F fn,
                    std::optional<MouseButton> button = std::nullopt) {
        Listener& l = add_listener(kind, filter);
        l.button = button;
        if constexpr (WithPhase) {
            l.fn = [f = std::move(fn)](const void* ev, Phase ph, EventContext& cx) mutable {
                f(*static_cast<const E*>(ev), ph, cx);
            };
        } else {
            l.fn = [f = std::move(fn)](const void* ev, Phase, EventContext& cx) mutable { f(*static_cast<const E*>(ev), cx); };
        }
        return *this;
    }
    template <class E>
    static constexpr Listener::Kind listener_kind() {
        if constexpr (std::is_same_v<E, MouseDown>) return Listener::Kind::MouseDown;
        else if constexpr (std::is_same_v<E, MouseUp>) return Listener::Kind::MouseUp;
        else if constexpr (std::is_same_v<E, MouseMove>) return Listener::Kind::MouseMove;
        else if constexpr (std::is_same_v<E, ScrollWheel>) return Listener::Kind::ScrollWheel;
        else static_assert(std::is_same_v<E, MouseDown>, "a mouse event type");
    }
    template <class A, class F>
    Element& add_action_listener(Listener::Filter filter, F fn) {
        Listener& l = add_listener(Listener::Kind::Action, filter);
        l.action = A::kName;  // a static name
        l.fn = [f = std::move(fn)](const void* ev, Phase, EventContext& cx) mutable {
            if (const A* a = dynamic_cast<const A*>(static_cast<const Action*>(ev))) {
                mark_action_taken(cx);
                f(*a, cx);
            }
        };
        return *this;
    }
    template <class F>
    Element& set_text(std::uint16_t field, F&& f) {
        m_style.text.set |= field;
        f(m_style.text.values);
        return *this;
    }

    Kind m_kind;
    ElementId m_id;
    Style m_style;
    std::string_view m_text;
    Extras* m_extras = nullptr;
    Element* m_parent = nullptr;
    Element* m_first_child = nullptr;
    Element* m_last_child = nullptr;
    Element* m_next_sibling = nullptr;
    Size m_intrinsic;
    ImageFit m_fit = ImageFit::Fill;

    // Layout results and scratch.
    Bounds m_bounds;          // window pixels
    float m_x = 0, m_y = 0;   // border-box position in the parent's border box
    float m_w = 0, m_h = 0;
    TextStyle m_text_style;
    std::string_view m_shown_text;
    std::uint64_t m_id_key = 0;  // state key of the id path (or of the place in the tree)
    std::uint8_t m_cache_next = 0;
    // Whether the room offered in width (height) can change this subtree's
    // size: only wrapping rows and texts that wrap, cut or align inside
    // (wrapping columns) lay out differently for it.
    bool m_uses_avail_w = true;
    bool m_uses_avail_h = true;
    struct CacheEntry {
        float known_w, known_h, avail_w, avail_h, pct_w, pct_h;
        float out_w, out_h;
        bool content_w, content_h, definite_h;
        bool valid = false;
    };
    CacheEntry m_cache[4];
};

Element& div();
Element& text(std::string_view text);
// An image leaf of the given natural size; `key` names the pixels for the painter.
Element& image(std::string_view key, Size natural, ImageFit fit = ImageFit::Contain);
// A canvas leaf: sized like a container without children, painted by `paint`.
Element& canvas(std::function<void(const Bounds&)> paint);

// Moves nothing: an element already lives in the frame's arena; this only
// gives the type-erased handle a parent takes.
inline AnyElement boxed_element(Element& e) { return AnyElement(e); }

}  // namespace mv_ui
