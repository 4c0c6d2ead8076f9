#pragma once

// The headless driver: one window without a screen. It builds frames from a
// root view at a given size and scale, lays them out with a TextMeasurer
// (fixed advances unless told otherwise), keeps element state between frames,
// and lets tests find elements by id path, read their bounds and resolved
// style, and dump the laid-out tree as text for golden files. Time is a fake
// clock that only moves when told.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mv_ui/animation.hpp"
#include "mv_ui/arena.hpp"
#include "mv_ui/dispatch.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/input.hpp"
#include "mv_ui/layout.hpp"
#include "mv_ui/overlay.hpp"
#include "mv_ui/scroll.hpp"
#include "mv_ui/state.hpp"
#include "mv_ui/text.hpp"
#include "mv_ui/view.hpp"

namespace mv_ui {

class FakeClock {
public:
    Instant now() const { return m_now; }
    void advance(std::chrono::nanoseconds d) { m_now += d; }

private:
    Instant m_now{0};
};

// Builds, resolves and lays out frames; shared by the driver and the real
// window. A frame: build the tree; resolve ids and run state closures
// (springs and timed animations step here); add the tooltip; apply hover
// and pressed styles, then colour transitions; lay out; scroll areas move
// their content; overlays go to their anchors; layout callbacks; the
// dispatcher learns the frame.
class FrameRunner {
public:
    using RenderFn = std::function<Element&(FrameContext&)>;

    // Releases the last frame's tree and builds the next; returns its root.
    // With a dispatcher, its refinements apply before layout and it learns the
    // laid-out frame.
    Element& run(App& app, const RenderFn& render, std::uint64_t frame_number, Instant now, Size window,
                 float scale, TextMeasurer& measurer, Dispatcher* dispatcher = nullptr);

    Element* root() const { return m_root; }
    const ElementStateStore& states() const { return m_states; }
    FrameArena& arena() { return m_arena; }
    Animator& animator() { return m_animator; }
    Tooltips& tooltips() { return m_tooltips; }

    // Whether the last frame left an animation running: the loop should
    // draw the next frame soon rather than sleep.
    bool animations_running() const { return m_animator.running(); }
    // When the loop must draw a frame even without input or posts (a
    // tooltip's delay ending).
    std::optional<Instant> next_deadline() const { return m_tooltips.deadline(); }

private:
    Animator m_animator;
    Tooltips m_tooltips;
    FrameArena m_arena;
    ElementStateStore m_states;
    IdResolver m_ids;
    Layouter m_layouter;
    Element* m_root = nullptr;
};

struct FoundElement {
    const Element* element;
    Bounds bounds;
    const Style* style;
    const TextStyle* text_style;
};

// The laid-out tree as indented text, one element a line:
//   div #title-bar 0,0 960x44 row
//     text "mirava" 12,12.5 36x19
std::string dump_tree(const Element& root);

// An id path written as text: ids joined with "/", a repeat's position as
// "menu-item#2" (as the id ("menu-item", 2)).
std::vector<ElementId> parse_id_path(std::string_view path);

// The element whose id path (ids of the ancestors that have one, plus its
// own) is `path`; the first in tree order when it repeats.
const Element* find_by_id_path(const Element& root, const std::vector<ElementId>& path);

class HeadlessDriver {
public:
    // Without a measurer, text advances 0.5 × its size per code point.
    HeadlessDriver(App& app, Size window, float scale = 1.0f, TextMeasurer* measurer = nullptr);

    template <class T>
    void set_root(View<T> root) {
        m_render = [root](FrameContext& cx) -> Element& { return root->render(cx); };
    }
    void set_root(FrameRunner::RenderFn render) { m_render = std::move(render); }

    // One frame: the counter advances, the tree is built, ids and state are
    // resolved, the tree is laid out and the layout callbacks run.
    void frame();
    // Frames while a repaint was asked for, at most `limit`.
    int run_until_idle(int limit = 10);

    std::uint64_t frame_number() const { return m_frame; }
    FakeClock& clock() { return m_clock; }
    void resize(Size window) { m_window = window; }
    Size window_size() const { return m_window; }
    float scale() const { return m_scale; }
    App& app() { return m_app; }

    // Input: dispatched over the last frame by the driver's dispatcher, then
    // handed to the input handler, if one is set, in order. The pointer
    // position follows the mouse events.
    using InputHandler = std::function<void(const InputEvent&, HeadlessDriver&)>;
    void set_input_handler(InputHandler handler) { m_input = std::move(handler); }
    void inject(const InputEvent& event);
    void move_pointer(Point p) { inject(MouseMove{p, m_left_down, {}}); }
    // A left press and release at the centre of the element at `path`;
    // false when no element has that path.
    bool click(std::string_view path, int click_count = 1);
    // The centre of the element at `path`.
    std::optional<Point> centre_of(std::string_view path) const;
    // A key going down and up, written as a keystroke ("shift-tab"); false
    // when the text is no keystroke.
    bool press_key(std::string_view keystroke);
    Dispatcher& dispatcher() { return m_dispatcher; }
    Point pointer() const { return m_pointer; }
    // The topmost element under `p` in the last frame.
    const Element* element_at(Point p) const;

    std::optional<FoundElement> find(std::string_view path) const;
    std::optional<Bounds> bounds_of(std::string_view path) const;
    std::string dump() const;
    const Element* root() const { return m_runner.root(); }
    std::size_t state_count() const { return m_runner.states().size(); }
    FrameRunner& runner() { return m_runner; }
    Animator& animator() { return m_runner.animator(); }
    // Hover, pressed and keyboard-focus looks forced on the element at `path`.
    void force_states(std::string_view path, ForcedStates states) { m_dispatcher.force_states(path, states); }
    // Frames `step` apart on the fake clock until no animation runs, at most
    // `limit`; returns the number drawn.
    int run_animations(std::chrono::nanoseconds step, int limit = 10000);

private:
    App& m_app;
    Size m_window;
    float m_scale;
    std::unique_ptr<TextMeasurer> m_own_measurer;
    TextMeasurer* m_measurer;
    FakeClock m_clock;
    FrameRunner::RenderFn m_render;
    FrameRunner m_runner;
    std::uint64_t m_frame = 0;
    InputHandler m_input;
    Dispatcher m_dispatcher{m_app};
    Point m_pointer{-1, -1};
    bool m_left_down = false;
};

}  // namespace mv_ui
