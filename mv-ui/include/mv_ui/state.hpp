#pragma once

// State kept for an element from frame to frame, keyed by its id path: the
// ids of its ancestors that have one, plus its own. An element without an id
// is keyed by its place under the nearest ancestor with one, and a repeat of
// an id path within one frame by its order of appearance, so no two elements
// ever share state. An entry is created on first use, kept while its element
// is built each frame, and dropped after a frame that did not build it.
// What must outlive its element (focus, scroll, text being edited) belongs in
// handles that views own, not here.

#include <chrono>
#include <cstdint>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "mv_ui/element.hpp"
#include "mv_ui/geometry.hpp"

namespace mv_ui {

class App;
class Animator;

class ElementStateStore {
public:
    ElementStateStore() = default;
    ElementStateStore(const ElementStateStore&) = delete;
    ElementStateStore& operator=(const ElementStateStore&) = delete;
    ~ElementStateStore();

    void* use(std::uint64_t key, const StateHookBase& hook, std::uint64_t frame);
    // Drops every entry not used in `frame`.
    void end_frame(std::uint64_t frame);
    std::size_t size() const { return m_entries.size(); }

private:
    struct Entry {
        std::type_index type;
        void* value;
        StateHookBase::Destroy destroy;
        std::uint64_t last_frame;
    };
    std::unordered_map<std::uint64_t, Entry> m_entries;
};

using Instant = std::chrono::nanoseconds;  // since an arbitrary start

// What a view's render and a state closure see of the frame being built.
class FrameContext {
public:
    FrameContext(App& app, std::uint64_t frame_number, Instant now, Size window, float scale)
        : m_app(app), m_frame(frame_number), m_now(now), m_window(window), m_scale(scale) {}

    App& app() { return m_app; }
    std::uint64_t frame_number() const { return m_frame; }
    Instant now() const { return m_now; }
    Size window_size() const { return m_window; }
    float scale() const { return m_scale; }

    // The window's animations (animation.hpp); null only for frames built
    // without a FrameRunner.
    Animator* animator() { return m_animator; }
    void set_animator(Animator* animator) { m_animator = animator; }

    // Renders another view into this frame's tree.
    template <class V>
    Element& render(const V& view) {
        return view->render(*this);
    }

private:
    App& m_app;
    std::uint64_t m_frame;
    Instant m_now;
    Size m_window;
    float m_scale;
    Animator* m_animator = nullptr;
};

// Gives every element of a built tree its state key and runs the state
// closures, parents first.
class IdResolver {
public:
    void run(Element& root, FrameContext& cx, ElementStateStore& store);
    // Resolves `child`, linked under the root after `run` (a tooltip), in
    // the same frame.
    void run_added(Element& root, Element& child, FrameContext& cx, ElementStateStore& store);

private:
    void visit(Element& e, std::uint64_t scope, FrameContext& cx, ElementStateStore& store);
    std::uint64_t claim(std::uint64_t key);

    // Keys used this frame: open addressing, kept between frames.
    std::vector<std::uint64_t> m_used;
    std::size_t m_count = 0;
};

std::uint64_t hash_text(std::string_view text, std::uint64_t seed);
std::uint64_t mix_key(std::uint64_t a, std::uint64_t b);

}  // namespace mv_ui
