#pragma once

// Animation on the frame's clock (FrameContext::now, a fake clock in the
// headless driver): springs, timed animations through an easing, and colour
// transitions, each kept by key in the window's `Animator` while a frame
// uses it and dropped after a frame that does not.
//
// Springs integrate in fixed 1 ms sub-steps from the time they started, so
// the value at a given instant is the same at 30 or 144 frames a second.
// Colours move linearly in time, in premultiplied straight sRGB (as CSS
// transitions do): a fade to transparent keeps its hue.
//
// While any animation runs, a frame asks for the next; once all have
// settled the loop may sleep (`Animator::running`).

#include <chrono>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "mv_ui/element.hpp"
#include "mv_ui/state.hpp"
#include "mv_ui/style.hpp"

namespace mv_ui {

using Easing = float (*)(float);
float ease_linear(float t);
// 1 − (1 − t)^5
float ease_out_quint(float t);

struct SpringConfig {
    float stiffness = 630;
    float damping = 50;
    float mass = 1;
    float rest = 0.001f;  // settled once within this of the target, and this slow
};

inline constexpr std::chrono::nanoseconds kSpringStep = std::chrono::milliseconds(1);
inline constexpr std::chrono::nanoseconds kReducedDuration = std::chrono::milliseconds(1);

// A spring's motion: position and velocity at `time`, moved forward in
// fixed steps only.
struct SpringMotion {
    float position = 0;
    float velocity = 0;
    float target = 0;
    Instant time{0};
    bool settled = true;

    // Integrates up to `now` (whole steps); true once settled on the target.
    bool advance(const SpringConfig& config, Instant now);
};

struct Timing {
    std::chrono::nanoseconds duration{0};
    Easing easing = ease_linear;
    bool reducible = false;  // 1 ms under reduced motion
};

class Animator {
public:
    // Read once at start-up from the system's preference.
    void set_reduced_motion(bool reduced) { m_reduced = reduced; }
    bool reduced_motion() const { return m_reduced; }

    void begin_frame(std::uint64_t frame, Instant now);
    // Drops what this frame did not use and notes whether anything still moves.
    void end_frame();

    // The spring's value this frame. A new key starts at rest on its target;
    // a new target is approached from where the spring is, at its speed.
    float spring(std::uint64_t key, const SpringConfig& config, float target);
    float spring(std::string_view key, const SpringConfig& config, float target);
    // Eased progress 0..1 of an animation that started the first frame this
    // key was used.
    float progress(std::uint64_t key, const Timing& timing);
    float progress(std::string_view key, const Timing& timing);
    // The colour this frame of a transition towards `target`; the first
    // frame of a key shows the target at once.
    Rgba transition(std::uint64_t key, Rgba target, std::chrono::nanoseconds duration, bool reducible);

    // Applies every element's colour transitions; runs after hover and
    // pressed styles are applied, before layout.
    void apply_transitions(Element& root);

    // Whether the last frame had an animation that has not finished.
    bool running() const { return m_running_last; }
    std::size_t size() const { return m_entries.size(); }
    Instant now() const { return m_now; }

private:
    struct Entry {
        enum class Kind : std::uint8_t { Spring, Timed, Color } kind;
        std::uint64_t last_frame;
        SpringMotion spring;
        Instant start{0};
        Rgba from, to;
    };
    Entry& use(std::uint64_t key, Entry::Kind kind, bool& fresh);
    std::chrono::nanoseconds effective(std::chrono::nanoseconds d, bool reducible) const {
        return m_reduced && reducible && d > kReducedDuration ? kReducedDuration : d;
    }

    std::unordered_map<std::uint64_t, Entry> m_entries;
    std::uint64_t m_frame = 0;
    Instant m_now{0};
    bool m_reduced = false;
    bool m_running = false;
    bool m_running_last = false;
};

// Feeds the spring keyed `key` (towards `target`) to `apply(element, value)`
// every frame before layout: a switch knob's offset. The hook lives in the
// frame's arena.
template <class F>
Element& with_spring(Element& e, std::string_view key, const SpringConfig& config, float target, F apply) {
    struct Hook final : StateHookBase {
        std::string_view key;
        SpringConfig config;
        float target;
        F apply;
        Hook(std::string_view k, const SpringConfig& c, float t, F a)
            : key(k), config(c), target(t), apply(std::move(a)) {}
        const std::type_info& type() const override { return typeid(Hook); }
        void run(Element& self, FrameContext& cx, void*) override {
            float v = target;
            if (Animator* a = cx.animator()) v = a->spring(key, config, target);
            apply(self, v);
        }
        void* create() const override { return nullptr; }
        Destroy destroyer() const override { return [](void*) {}; }
    };
    FrameArena& arena = current_arena();
    return e.with_state_hook(arena.make<Hook>(arena.copy(key), config, target, std::move(apply)));
}

// The same for a timed animation: `apply(element, eased progress)`.
template <class F>
Element& with_animation(Element& e, std::string_view key, const Timing& timing, F apply) {
    struct Hook final : StateHookBase {
        std::string_view key;
        Timing timing;
        F apply;
        Hook(std::string_view k, const Timing& t, F a) : key(k), timing(t), apply(std::move(a)) {}
        const std::type_info& type() const override { return typeid(Hook); }
        void run(Element& self, FrameContext& cx, void*) override {
            apply(self, cx.animator() ? cx.animator()->progress(key, timing) : 1.0f);
        }
        void* create() const override { return nullptr; }
        Destroy destroyer() const override { return [](void*) {}; }
    };
    FrameArena& arena = current_arena();
    return e.with_state_hook(arena.make<Hook>(arena.copy(key), timing, std::move(apply)));
}

Rgba mix_premultiplied(Rgba from, Rgba to, float t);

}  // namespace mv_ui
