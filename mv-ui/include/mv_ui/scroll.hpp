#pragma once

// Scroll areas. A view owns a `ScrollHandle` and gives it to the element
// that scrolls (`Element::track_scroll`), so the offset outlives frames in
// which the area is not drawn (another page shown). After layout the frame
// measures the area's content, updates the handle (viewport, content size,
// maximum offset, the offset clamped to it) and moves the content by the
// offset; the area clips its content to its padding box (`content_clip`).
//
// The wheel scrolls the nearest area under the pointer that can move along
// the wheel's axis; positive deltas move the content down or right (towards
// the start), as SDL reports them. Parts read the state to draw their own
// fades and thumbs.

#include <memory>
#include <optional>

#include "mv_ui/element.hpp"
#include "mv_ui/geometry.hpp"

namespace mv_ui {

// One wheel line in logical pixels (the window turns a notch into lines).
inline constexpr float kWheelLinePx = 20.0f;

struct ScrollState {
    Point offset;        // how far the content is moved up and left, >= 0
    Size viewport;       // the padding box
    Size content;        // at least the viewport
    bool measured = false;

    Point max_offset() const {
        return {std::max(0.0f, content.width - viewport.width), std::max(0.0f, content.height - viewport.height)};
    }
    void clamp();
};

class ScrollHandle {
public:
    ScrollHandle() : m_state(std::make_shared<ScrollState>()) {}

    Point offset() const { return m_state->offset; }
    Size viewport() const { return m_state->viewport; }
    Size content_size() const { return m_state->content; }
    Point max_offset() const { return m_state->max_offset(); }

    // Programmatic scrolling; clamped to what the last layout allows (and
    // again at the next layout).
    void scroll_to(Point offset);
    void scroll_by(float dx, float dy) { scroll_to({offset().x + dx, offset().y + dy}); }
    void scroll_to_top() { scroll_to({offset().x, 0}); }
    void scroll_to_bottom() { scroll_to({offset().x, max_offset().y}); }

    const std::shared_ptr<ScrollState>& state() const { return m_state; }
    friend bool operator==(const ScrollHandle& a, const ScrollHandle& b) { return a.m_state == b.m_state; }

private:
    std::shared_ptr<ScrollState> m_state;
};

// The rectangle an element clips its children to (its padding box), when
// its overflow is not visible on either axis (then both axes are cut).
std::optional<Bounds> content_clip(const Element& e);

// The visible part of `e`: its bounds cut by every clipping ancestor up to
// its overlay (overlays escape the clips of the tree they are built in);
// empty when nothing of it shows.
std::optional<Bounds> visible_rect(const Element& e);

// After layout: measures every scroll area of the tree, updates its handle
// and moves its content by the offset, outer areas first.
void apply_scrolling(Element& root);

// The wheel over the last frame's hit path (innermost first): scrolls the
// nearest area that can move; true when one moved.
bool scroll_for_wheel(const std::vector<const Element*>& hit_path, float dx, float dy);

}  // namespace mv_ui
