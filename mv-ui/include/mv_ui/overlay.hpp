#pragma once

// Overlays and tooltips.
//
// An element marked `deferred(priority)` is an overlay: it leaves its
// parent's flow (placed like an absolute child), is moved after layout to
// its anchor and pushed back inside the window, and is drawn after the main
// tree. Paint order: the main tree in tree order without its overlays, then
// the overlays by rising priority, equal priorities in tree order, each one
// in tree order without the overlays inside it (those are overlays of their
// own). Hit testing walks that order backwards: the topmost overlay first.
// An overlay is built where its owner is (so its id path and state keys
// follow the owner), and escapes the clips of the tree it is built in.
//
// Tooltips: an element with `tooltip(build)` gets one once the pointer has
// rested on it for the delay; `build` runs then, and its content renders
// every frame while it shows, as an overlay near the pointer (priority
// `kTooltipPriority`). It goes when the pointer leaves the element (and the
// tooltip, if hoverable), on a press, on the wheel, and when the element is
// no longer built; after a press or the wheel it returns only once the
// pointer has left the element.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "mv_ui/element.hpp"
#include "mv_ui/geometry.hpp"
#include "mv_ui/input_events.hpp"
#include "mv_ui/state.hpp"

namespace mv_ui {

class Dispatcher;

inline constexpr int kTooltipPriority = 1000;

struct OverlaySpec {
    enum class Target : std::uint8_t { None, Point, Bounds, Parent };
    int priority = 0;
    bool hit_transparent = false;  // hit testing looks through it (tooltips that cannot be hovered)
    bool tooltip = false;
    Target target = Target::None;
    Corner corner = Corner::TopLeft;  // of the overlay
    Corner at = Corner::BottomLeft;   // of the target bounds
    Point point;                      // Target::Point, or the offset from the target's corner
    Bounds bounds;                    // Target::Bounds; after placement, the target's bounds
    std::optional<float> margin;      // kept inside the window this far from its edges
    bool flip = false;                // may go to the other side of its target to fit
};

// Overlays of the laid-out tree in paint order.
void collect_overlays(const Element& root, std::vector<const Element*>& out);
inline bool is_overlay(const Element& e) { return e.extras_if_any() && e.extras_if_any()->overlay; }

// After layout and scrolling: moves each overlay to its anchor, inside the
// window, parents before the overlays inside them.
void place_overlays(Element& root, Size window);

class Tooltips {
public:
    explicit Tooltips(std::chrono::nanoseconds delay = std::chrono::milliseconds(500)) : m_delay(delay) {}
    void set_delay(std::chrono::nanoseconds delay) { m_delay = delay; }

    // After the tree is built and resolved: shows, keeps or drops the
    // tooltip, linking its content under the root.
    void build(Element& root, FrameContext& cx, IdResolver& ids, ElementStateStore& store);
    // After the dispatcher has the new layout, and after every input event.
    void observe(const Dispatcher& dispatcher);
    void on_input(const InputEvent& event, Dispatcher& dispatcher);

    bool showing() const { return m_content != nullptr; }
    // When a frame is due for a tooltip that waits for its delay.
    std::optional<Instant> deadline() const;

private:
    void hide();

    std::chrono::nanoseconds m_delay;
    std::uint64_t m_source = 0;       // state key of the element under the pointer with a tooltip
    std::uint64_t m_suppressed = 0;   // pressed or scrolled over: no tooltip until the pointer leaves
    std::optional<Instant> m_since;   // the frame the pointer came to rest on the source
    Point m_pointer;
    Point m_anchor;
    bool m_hoverable = false;
    std::uint64_t m_content_key = 0;  // of the content shown
    std::unique_ptr<TooltipContent> m_content;
};

}  // namespace mv_ui
