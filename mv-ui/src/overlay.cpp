/*
 * Lifts chosen elements out of normal flow into overlays, and shows tooltips as one kind of them.
 * Builder steps fill an overlay spec held in the element's extras; once layout has given bounds,
 * place_overlays turns that spec into a shift of the whole subtree, and collect_overlays lists the
 * overlays from low to high priority. Tooltips works across frames: on_input and observe track
 * which element under the pointer has a tooltip, and build, given the frame's tree, waits out the
 * delay and then attaches the content as an ordinary overlay.
 */
#include "mv_ui/overlay.hpp"

#include <algorithm>
#include <cmath>

#include "mv_ui/dispatch.hpp"

namespace mv_ui {

namespace {

// Half-open on both axes: with x 10 and width 5, 10 is inside and 15 is not, so a point on the
// edge shared by two adjacent boxes belongs to one of them.
bool inside(const Bounds& b, Point p) {
    return p.x >= b.x && p.y >= b.y && p.x < b.x + b.width && p.y < b.y + b.height;
}

Point corner_of(const Bounds& b, Corner c) {
    const bool right = c == Corner::TopRight || c == Corner::BottomRight;
    const bool bottom = c == Corner::BottomLeft || c == Corner::BottomRight;
    return {right ? b.x + b.width : b.x, bottom ? b.y + b.height : b.y};
}

bool is_bottom(Corner c) { return c == Corner::BottomLeft || c == Corner::BottomRight; }

// The top of an overlay of `height` placed at `y0` against its target, or,
// when it sticks out past `low` (or above `high`) there and the target's
// other side has more room, the top it gets on that side: its corner and
// the target's corner mirrored top for bottom, the offset's y reversed.
float flipped_top(const OverlaySpec& o, float height, float y0, float low, float high) {
    if (y0 + height <= low && y0 >= high) return y0;
    // Only an overlay hung from the target's bottom by its own top, or the reverse, has a mirrored
    // place. A top-to-top pairing, for one, lies beside or over the target, so it keeps y0.
    const bool below = is_bottom(o.at) && !is_bottom(o.corner);
    const bool above = !is_bottom(o.at) && is_bottom(o.corner);
    if (!below && !above) return y0;
    const float target_top = o.bounds.y, target_bottom = o.bounds.y + o.bounds.height;
    if (below) {
        // Example: limits 8 and 592, target from 500 to 530, offset 4, height 100. Below there are
        // 592 - 534 = 58, above 496 - 8 = 488, so the overlay flips to 500 - 4 - 100 = 396. When
        // neither side is large enough the roomier one wins, and a tie stays put.
        const float room_below = low - (target_bottom + o.point.y);
        const float room_above = (target_top - o.point.y) - high;
        if (height <= room_below || room_above <= room_below) return y0;
        return target_top - o.point.y - height;
    }
    // The same test upside down. The offset's y is usually negative here: -4 leaves a gap of 4
    // above the target, and subtracting it from the target's bottom leaves the same gap below.
    const float room_above = (target_top + o.point.y) - high;
    const float room_below = low - (target_bottom - o.point.y);
    if (height <= room_above || room_below <= room_above) return y0;
    return target_bottom - o.point.y;
}

// Where the tooltip's top-left corner goes, from the pointer.
constexpr Point kTooltipOffset{0, 20};
constexpr float kTooltipMargin = 8;

}  // namespace

// The root is never listed, even if it carries a spec. `out` is the caller's and keeps its
// capacity between calls. The walk puts a parent ahead of its children, which is the order that
// equal priorities keep.
void collect_overlays(const Element& root, std::vector<const Element*>& out) {
    out.clear();
    auto visit = [&](auto& self, const Element& e) -> void {
        if (&e != &root && is_overlay(e)) out.push_back(&e);
        for (const Element* c = e.first_child(); c; c = c->next_sibling()) self(self, *c);
    };
    visit(visit, root);
    // Stable, in place: a window has a handful of overlays, and hit tests on
    // every pointer move must not allocate (std::stable_sort may).
    auto prio = [](const Element* e) { return e->extras_if_any()->overlay->priority; };
    for (std::size_t i = 1; i < out.size(); ++i) {
        // The comparison is strict, so equal neighbours never swap: priorities 5, 0, 5 become 0,
        // 5, 5 with the first 5 still ahead of the second.
        for (std::size_t j = i; j > 0 && prio(out[j - 1]) > prio(out[j]); --j) std::swap(out[j - 1], out[j]);
    }
}

// Needs laid-out bounds. Parents are handled before their children, so an overlay nested in
// another one is placed against a box that has already moved.
void place_overlays(Element& root, Size window) {
    auto visit = [&](auto& self, Element& e) -> void {
        if (Extras* x = e.extras_if_any(); x && x->overlay && &e != &root) {
            OverlaySpec& o = *x->overlay;
            const Bounds b = e.bounds();
            std::optional<Point> target;
            switch (o.target) {
                case OverlaySpec::Target::None: break;
                case OverlaySpec::Target::Point: target = o.point; break;
                case OverlaySpec::Target::Bounds: {
                    const Point c = corner_of(o.bounds, o.at);
                    target = Point{c.x + o.point.x, c.y + o.point.y};
                    break;
                }
                case OverlaySpec::Target::Parent:
                    if (e.parent()) {
                        // Written back into the spec, not just used here: flipped_top reads the
                        // target from it, and so does press_on_anchor.
                        o.bounds = e.parent()->bounds();
                        const Point c = corner_of(o.bounds, o.at);
                        target = Point{c.x + o.point.x, c.y + o.point.y};
                    }
                    break;
            }
            // With no target the laid-out position stands, and the margin below can still move it.
            float x0 = b.x, y0 = b.y;
            if (target) {
                const bool right = o.corner == Corner::TopRight || o.corner == Corner::BottomRight;
                const bool bottom = o.corner == Corner::BottomLeft || o.corner == Corner::BottomRight;
                // The overlay's own corner lands on the target: a width of 100 with a right corner
                // at x 300 starts at 200.
                x0 = right ? target->x - b.width : target->x;
                y0 = bottom ? target->y - b.height : target->y;
            }
            // Flipping needs a box with two sides, which a bare point lacks, and a margin, which
            // supplies the limits to test against.
            if (target && o.margin && o.flip &&
                (o.target == OverlaySpec::Target::Bounds || o.target == OverlaySpec::Target::Parent)) {
                y0 = flipped_top(o, b.height, y0, window.height - *o.margin, *o.margin);
            }
            if (o.margin) {
                // A window of 400, a margin of 8 and an overlay of 500 give x0 = 400 - 8 - 500 =
                // -108, which the next check raises to 8; the overflow then falls on the right.
                const float m = *o.margin;
                // The far edge first, so an overlay wider than the window keeps its start in view.
                if (x0 + b.width > window.width - m) x0 = window.width - m - b.width;
                if (x0 < m) x0 = m;
                if (y0 + b.height > window.height - m) y0 = window.height - m - b.height;
                if (y0 < m) y0 = m;
            }
            // Target, margin and window size are plain floats from outside. A NaN or infinity
            // would be added to the bounds of the whole subtree, so such a result leaves the
            // overlay where layout put it.
            if (std::isfinite(x0) && std::isfinite(y0)) e.offset_subtree(x0 - b.x, y0 - b.y);
        }
        for (Element* c = e.first_child(); c; c = c->next_sibling()) self(self, *c);
    };
    visit(visit, root);
}

// ---- builder steps

namespace {
// The first overlay step on an element creates the spec and makes the element absolute; later
// steps reuse it. They can therefore be chained in any order, and of several anchor calls the last
// one decides the target. The spec lives in the current arena, not in the element.
OverlaySpec& overlay_of(Element& e, Extras& x) {
    if (!x.overlay) {
        x.overlay = &current_arena().make<OverlaySpec>();
        e.absolute();
    }
    return *x.overlay;
}
}  // namespace

Element& Element::deferred(int priority) {
    overlay_of(*this, extras()).priority = priority;
    return *this;
}

// Here `point` is the position itself; the other two anchor forms use the same field as an offset
// from the target's corner.
Element& Element::anchor(Corner corner, Point point) {
    OverlaySpec& o = overlay_of(*this, extras());
    o.target = OverlaySpec::Target::Point;
    o.corner = corner;
    o.point = point;
    return *this;
}

Element& Element::anchor(Corner corner, const Bounds& target, Corner at, Point offset) {
    OverlaySpec& o = overlay_of(*this, extras());
    o.target = OverlaySpec::Target::Bounds;
    o.corner = corner;
    // Fixed at this call: place_overlays refreshes the stored box for a parent target, not for
    // this one.
    o.bounds = target;
    o.at = at;
    o.point = offset;
    return *this;
}

// The parent's box is not read yet. It is looked up in place_overlays, after layout; an element
// without a parent then counts as having no target.
Element& Element::anchor_to_parent(Corner corner, Corner at, Point offset) {
    OverlaySpec& o = overlay_of(*this, extras());
    o.target = OverlaySpec::Target::Parent;
    o.corner = corner;
    o.at = at;
    o.point = offset;
    return *this;
}

// Has no effect by itself: place_overlays also wants a margin from keep_inside_window and a box or
// parent target.
Element& Element::flip_to_fit() {
    overlay_of(*this, extras()).flip = true;
    return *this;
}

Element& Element::keep_inside_window(float margin) {
    // Setting the margin is what switches the clamping on, so a negative or non-finite value still
    // clamps, with a margin of 0.
    overlay_of(*this, extras()).margin = std::isfinite(margin) ? std::max(0.0f, margin) : 0.0f;
    return *this;
}

// True when `p` lies in the box this event's overlay hangs from, so a handler can tell a press on
// the anchor from one elsewhere. For a parent target the answer depends on the box place_overlays
// stored; point targets and missing ones give false.
bool Element::press_on_anchor(EventContext& cx, Point p) {
    const Extras* x = cx.element().extras_if_any();
    if (!x || !x->overlay) return false;
    const OverlaySpec& o = *x->overlay;
    return (o.target == OverlaySpec::Target::Bounds || o.target == OverlaySpec::Target::Parent) && inside(o.bounds, p);
}

// `content_key` stands for what the builder would produce. Tooltips::build compares it with the
// key it last built from, so content that changes under the same key is not rebuilt while shown.
Element& Element::tooltip(TooltipBuilder build, bool hoverable, std::uint64_t content_key) {
    TooltipSpec& t = current_arena().make<TooltipSpec>();
    t.build = std::move(build);
    t.hoverable = hoverable;
    t.content_key = content_key;
    extras().tooltip = &t;
    return *this;
}

// ---- tooltips

void Tooltips::hide() {
    // The source is kept. With the start time gone, the next build begins a full new delay for it.
    m_content.reset();
    m_since.reset();
}

// The moment a frame is needed to show the tooltip. Empty when there is nothing to wait for: no
// source, content already up, source suppressed, or no frame yet to stamp the start.
std::optional<Instant> Tooltips::deadline() const {
    if (m_source == 0 || m_content || m_source == m_suppressed || !m_since) return std::nullopt;
    return *m_since + m_delay;
}

void Tooltips::build(Element& root, FrameContext& cx, IdResolver& ids, ElementStateStore& store) {
    if (m_source == 0 || m_source == m_suppressed) {
        hide();
        return;
    }
    // The delay runs from the first frame that sees the source, not from the pointer event.
    if (!m_since) m_since = cx.now();
    // The source must be in this frame's tree: it may be gone.
    const Element* source = nullptr;
    auto find = [&](auto& self, const Element& e) -> void {
        if (e.state_key() == m_source && e.extras_if_any() && e.extras_if_any()->tooltip) source = &e;
        for (const Element* c = e.first_child(); c && !source; c = c->next_sibling()) self(self, *c);
    };
    find(find, root);
    if (!source) {
        hide();
        // Forgetting the source lets observe treat the same element as a new one if it comes back
        // under the pointer.
        m_source = 0;
        return;
    }
    const TooltipSpec& spec = *source->extras_if_any()->tooltip;
    // Start time, anchor and hoverable flag stay as they were, so changed text neither waits again
    // nor jumps to the pointer.
    if (m_content && spec.content_key != m_content_key) {
        // Shown already, with other text now: built again where it stands.
        if (!spec.build) return hide();
        m_content = std::make_unique<TooltipContent>(spec.build());
        m_content_key = spec.content_key;
        if (!*m_content) return hide();
    }
    if (!m_content) {
        if (cx.now() - *m_since < m_delay) return;
        if (!spec.build) return;
        m_content = std::make_unique<TooltipContent>(spec.build());
        m_content_key = spec.content_key;
        m_hoverable = spec.hoverable;
        // Frozen when the tooltip appears; later pointer moves within the source do not drag it
        // along.
        m_anchor = m_pointer;
        // A builder may return nothing to show. Hiding resets the start time, so it is asked again
        // after another full delay and not on the next frame.
        if (!*m_content) {
            hide();
            return;
        }
    }
    // The wrapper is built anew on each call with content up; what persists between frames is
    // m_content.
    Element& wrapper = div().id("tooltip").deferred(kTooltipPriority).keep_inside_window(kTooltipMargin);
    wrapper.anchor(Corner::TopLeft, Point{m_anchor.x + kTooltipOffset.x, m_anchor.y + kTooltipOffset.y});
    OverlaySpec& o = *wrapper.extras_if_any()->overlay;
    // This mark is how observe recognises the tooltip in the hit path. A tooltip that is not
    // hoverable lets hits through to what lies beneath it.
    o.tooltip = true;
    o.hit_transparent = !m_hoverable;
    wrapper.child((*m_content)(cx));
    root.child(wrapper);
    // The wrapper joins the tree late, so its keys and state hooks are handled here. The content
    // must already be attached, or its own elements would be missed.
    ids.run_added(root, wrapper, cx, store);
}

void Tooltips::observe(const Dispatcher& dispatcher) {
    m_pointer = dispatcher.pointer();
    std::uint64_t source = 0;
    bool over_tooltip = false;
    // The first match ends the walk, so an element met earlier in the path wins over one met later
    // that also has a tooltip.
    for (const Element* e : dispatcher.hit_path()) {
        const Extras* x = e->extras_if_any();
        if (!x) continue;
        if (x->overlay && x->overlay->tooltip) {
            over_tooltip = true;
            break;
        }
        if (x->tooltip) {
            source = e->state_key();
            break;
        }
    }
    if (over_tooltip && m_content && m_hoverable) return;  // a hoverable tooltip keeps itself
    if (source != m_source) {
        hide();
        m_source = source;
        // Suppression lasts until the pointer leaves: after a press on A, moving to B or to empty
        // space lifts it, and returning to A can show the tooltip again. It holds if the source
        // was merely lost and found again.
        if (m_suppressed != source) m_suppressed = 0;
    }
}

void Tooltips::on_input(const InputEvent& event, Dispatcher& dispatcher) {
    const bool shown = m_content != nullptr;
    if (std::holds_alternative<MouseDown>(event) || std::holds_alternative<ScrollWheel>(event)) {
        // Observing first makes the suppressed source the one under the pointer now, not the one
        // from the last move. Hiding follows explicitly because observe leaves an unchanged
        // source's tooltip up.
        observe(dispatcher);
        hide();
        m_suppressed = m_source;
    } else if (std::holds_alternative<MouseMove>(event)) {
        const std::uint64_t was = m_source;
        observe(dispatcher);
        // A frame starts the wait (frames carry the clock).
        if (m_source != was && m_source != 0) dispatcher.app().request_repaint();
    }
    // Covers both branches: a tooltip that has just gone is still on screen until another frame is
    // drawn.
    if (shown && !m_content) dispatcher.app().request_repaint();
}

}  // namespace mv_ui
