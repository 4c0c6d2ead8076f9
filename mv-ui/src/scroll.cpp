/*
 * Measures scrolling areas, moves their content and decides which area a wheel event turns. The
 * scroll state belongs to a handle outside the tree; apply_scrolling reads its offset after
 * layout, records viewport and content size in it, clamps it and shifts the children's bounds.
 * Wheel handling then works from those recorded sizes, so an area must have been through
 * apply_scrolling before it can react.
 */
#include "mv_ui/scroll.hpp"

#include <algorithm>
#include <cmath>

#include "mv_ui/overlay.hpp"

namespace mv_ui {

namespace {

// Pixels for one edge: 5 percent of a basis of 200 is 10. Auto and non-finite values count as 0,
// so one bad length cannot spoil the content size.
float edge_px(Length l, float basis) {
    switch (l.kind) {
        case Length::Kind::Px: return std::isfinite(l.value) ? l.value : 0.0f;
        case Length::Kind::Rem: return std::isfinite(l.value) ? l.value * kRemPx : 0.0f;
        case Length::Kind::Percent: return std::isfinite(l.value) ? l.value / 100.0f * basis : 0.0f;
        case Length::Kind::Auto: return 0.0f;
    }
    return 0.0f;
}

bool clips(const Style& s) { return s.overflow_x != Overflow::Visible || s.overflow_y != Overflow::Visible; }

// The box inside the borders. Borders wider than the element give a size of 0, not a negative one.
Bounds padding_box(const Element& e) {
    const Bounds& b = e.bounds();
    const Edges<float>& w = e.style().border_widths;
    return {b.x + w.left, b.y + w.top, std::max(0.0f, b.width - w.left - w.right),
            std::max(0.0f, b.height - w.top - w.bottom)};
}

std::optional<Bounds> intersect(const Bounds& a, const Bounds& b) {
    const float x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const float x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    // Boxes that merely touch, such as 0 to 10 and 10 to 20, do not intersect, so a returned box
    // has a positive size.
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return Bounds{x0, y0, x1 - x0, y1 - y0};
}

// The far right and bottom edges of what the children of `e` draw, cut at
// inner clips; overlays do not count.
void extent(const Element& e, float& right, float& bottom) {
    for (const Element* c = e.first_child(); c; c = c->next_sibling()) {
        if (is_overlay(*c)) continue;
        const Bounds& b = c->bounds();
        right = std::max(right, b.x + b.width);
        bottom = std::max(bottom, b.y + b.height);
        // A clipping child counts by its own box alone; whatever sticks out of it cannot be seen
        // and must not lengthen the outer area.
        if (!clips(c->style())) extent(*c, right, bottom);
    }
}

bool can_scroll(const ScrollState& s, Overflow o, float max) { return o == Overflow::Scroll && s.measured && max > 0; }

}  // namespace

void ScrollState::clamp() {
    const Point m = max_offset();
    // Also pulls the offset back when content shrinks: 300 with a new maximum of 120 becomes 120.
    // NaN is handled first because std::clamp would pass it through.
    auto fix = [](float v, float hi) { return std::isfinite(v) ? std::clamp(v, 0.0f, hi) : 0.0f; };
    offset = {fix(offset.x, m.x), fix(offset.y, m.y)};
}

void ScrollHandle::scroll_to(Point offset) {
    m_state->offset = offset;
    if (m_state->measured) {
        m_state->clamp();
    } else {
        // Not laid out yet: keep the wish, dropping only what no layout can use.
        m_state->offset.x = std::isfinite(offset.x) ? std::max(0.0f, offset.x) : 0.0f;
        m_state->offset.y = std::isfinite(offset.y) ? std::max(0.0f, offset.y) : 0.0f;
    }
}

std::optional<Bounds> content_clip(const Element& e) {
    const Style& s = e.style();
    if (!clips(s)) return std::nullopt;
    // Both axes, as hit testing does: an area that scrolls one way also
    // cuts what sticks out the other way.
    return padding_box(e);
}

// The part of `e` left after its ancestors' clips, or nothing if it is empty or fully cut off.
std::optional<Bounds> visible_rect(const Element& e) {
    std::optional<Bounds> r = e.bounds();
    if (r->width <= 0 || r->height <= 0) return std::nullopt;
    // An overlay is not cut by the areas it sits in.
    if (is_overlay(e)) return r;
    for (const Element* a = e.parent(); a && r; a = a->parent()) {
        if (auto c = content_clip(*a)) r = intersect(*r, *c);
        // The check comes after the clip: an overlay's own clip still cuts its content, while
        // clips further out do not.
        if (is_overlay(*a)) break;
    }
    return r;
}

// Expects bounds fresh from layout, since shifts add up: a second run on the same bounds would
// move the content twice. Areas are measured before their own shift, or the offset would shorten
// the content.
void apply_scrolling(Element& root) {
    auto visit = [](auto& self, Element& e) -> void {
        if (Extras* x = e.extras_if_any(); x && x->scroll) {
            ScrollState& s = *x->scroll;
            const Bounds vp = padding_box(e);
            const Edges<Length>& pad = e.style().padding;
            // Starting at the viewport's own corner gives an area without children an extent of 0,
            // which is then raised to the viewport's size.
            float right = vp.x, bottom = vp.y;
            extent(e, right, bottom);
            right += edge_px(pad.right, vp.width);
            // The width is the basis for the bottom padding too, as percentage padding works in
            // CSS.
            bottom += edge_px(pad.bottom, vp.width);
            s.viewport = {vp.width, vp.height};
            // Children ending 500 below the top of a viewport 200 high, with 10 of padding, make
            // the content 510 high.
            s.content = {std::max(vp.width, right - vp.x), std::max(vp.height, bottom - vp.y)};
            s.measured = true;
            s.clamp();
            if (s.offset.x != 0 || s.offset.y != 0) {
                for (Element* c = e.first_child(); c; c = c->next_sibling()) c->offset_subtree(-s.offset.x, -s.offset.y);
            }
        }
        for (Element* c = e.first_child(); c; c = c->next_sibling()) self(self, *c);
    };
    visit(visit, root);
}

// True when an area moved. At most one does per call: the first in the path that can still go in
// the wheel's direction.
bool scroll_for_wheel(const std::vector<const Element*>& hit_path, float dx, float dy) {
    for (const Element* e : hit_path) {
        const Extras* x = e->extras_if_any();
        if (!x || !x->scroll) continue;
        ScrollState& s = *x->scroll;
        const Point max = s.max_offset();
        const bool sx = dx != 0 && can_scroll(s, e->style().overflow_x, max.x);
        const bool sy = dy != 0 && can_scroll(s, e->style().overflow_y, max.y);
        if (!sx && !sy) continue;
        const Point was = s.offset;
        // Wheel deltas run against the offset: a dy of -40 takes an offset of 100 to 140.
        if (sx) s.offset.x -= dx;
        if (sy) s.offset.y -= dy;
        s.clamp();
        // At its end along the wheel's axis, an inner area lets the outer one move.
        if (s.offset == was) continue;
        return true;
    }
    return false;
}

Element& Element::track_scroll(const ScrollHandle& handle) {
    // The element refers to the handle's state, so an offset set through the handle is the one
    // apply_scrolling reads.
    extras().scroll = handle.state();
    return *this;
}

void Element::offset_subtree(float dx, float dy) {
    m_bounds.x += dx;
    m_bounds.y += dy;
    for (Element* c = m_first_child; c; c = c->m_next_sibling) c->offset_subtree(dx, dy);
}

}  // namespace mv_ui
