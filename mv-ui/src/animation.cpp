/*
 * Computes the values to draw in a frame while their targets change: springs, timed progress and
 * colour fades. Animator keeps one entry per key between frames; begin_frame fixes the instant
 * that its values are computed from, and end_frame drops the entries that were not asked for
 * since. An animation still under way sets a running flag, which end_frame keeps as the finished
 * frame's answer. apply_transitions walks an element tree and overwrites target colours with the
 * ones to show now, so it belongs between those two calls.
 */
#include "mv_ui/animation.hpp"

#include <algorithm>
#include <cmath>

namespace mv_ui {

float ease_linear(float t) { return std::clamp(t, 0.0f, 1.0f); }

// Fast at first, then slowing: t = 0.5 gives 1 - 0.5^5 = 0.96875.
float ease_out_quint(float t) {
    const float u = 1.0f - std::clamp(t, 0.0f, 1.0f);
    return 1.0f - u * u * u * u * u;
}

// Returns true once at rest. Time short of a whole step stays in `time` for the next call, so the
// path does not depend on the frame rate.
bool SpringMotion::advance(const SpringConfig& config, Instant now) {
    if (settled) {
        time = now;
        return true;
    }
    const float h = std::chrono::duration<float>(kSpringStep).count();
    const float mass = config.mass > 0 ? config.mass : 1.0f;
    // A frame after a long pause (a hidden window) settles at once rather
    // than integrating minutes of steps.
    if (now - time > std::chrono::seconds(10)) time = now - std::chrono::seconds(10);
    while (time + kSpringStep <= now) {
        // Semi-implicit Euler: stable for these stiffnesses at 1 ms.
        const float force = -config.stiffness * (position - target) - config.damping * velocity;
        // Velocity goes first, and the position then uses the new one; this order is what makes
        // the method semi-implicit.
        velocity += force / mass * h;
        position += velocity * h;
        time += kSpringStep;
        // Both must be small: a spring crossing its target is near it but fast, and one at its
        // turning point is slow but far away.
        if (std::abs(position - target) < config.rest && std::abs(velocity) < config.rest) {
            position = target;
            velocity = 0;
            settled = true;
            time = now;
            return true;
        }
        // NaN fails every comparison above, so without this the spring would never settle.
        if (!std::isfinite(position) || !std::isfinite(velocity)) {
            position = target;
            velocity = 0;
            settled = true;
            time = now;
            return true;
        }
    }
    return false;
}

// Weights colours by alpha, so a transparent end adds no tint: from clear black to opaque red, t =
// 0.5 gives full red at alpha 0.5.
Rgba mix_premultiplied(Rgba from, Rgba to, float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    const float a = from.a + (to.a - from.a) * t;
    if (a <= 0) return {to.r, to.g, to.b, 0};
    auto ch = [&](float f, float g) { return (f * from.a + (g * to.a - f * from.a) * t) / a; };
    return {ch(from.r, to.r), ch(from.g, to.g), ch(from.b, to.b), a};
}

void Animator::begin_frame(std::uint64_t frame, Instant now) {
    m_frame = frame;
    m_now = now;
    m_running = false;
}

void Animator::end_frame() {
    std::erase_if(m_entries, [&](const auto& kv) { return kv.second.last_frame != m_frame; });
    m_running_last = m_running;
}

// An entry last used in frame 5 carries on in frame 6 but starts over in frame 7, or when its kind
// changes.
Animator::Entry& Animator::use(std::uint64_t key, Entry::Kind kind, bool& fresh) {
    auto [it, inserted] = m_entries.try_emplace(key);
    Entry& e = it->second;
    fresh = inserted || e.kind != kind || e.last_frame + 1 < m_frame;
    if (fresh) e = Entry{kind, m_frame, {}, m_now, {}, {}};
    e.last_frame = m_frame;
    return e;
}

float Animator::spring(std::uint64_t key, const SpringConfig& config, float target) {
    bool fresh;
    Entry& e = use(key, Entry::Kind::Spring, fresh);
    SpringMotion& m = e.spring;
    if (fresh) {
        m = SpringMotion{target, 0, target, m_now, true};
        return target;
    }
    // A moving spring keeps its velocity on a new target. A settled one restarts its clock, or the
    // time since the previous frame would count as motion.
    if (m.target != target) {
        m.target = target;
        if (m.settled) m.time = m_now;
        m.settled = false;
    }
    if (!m.advance(config, m_now)) m_running = true;
    return m.position;
}

float Animator::spring(std::string_view key, const SpringConfig& config, float target) {
    // The seed differs from that of `progress`: a key shared by two kinds would restart both at
    // each use.
    return spring(hash_text(key, 0x5971), config, target);
}

float Animator::progress(std::uint64_t key, const Timing& timing) {
    bool fresh;
    Entry& e = use(key, Entry::Kind::Timed, fresh);
    const auto duration = effective(timing.duration, timing.reducible);
    // Also keeps the division below from a zero duration.
    if (duration.count() <= 0) return timing.easing(1.0f);
    const auto elapsed = m_now - e.start;
    if (elapsed < duration) m_running = true;
    const float t = std::chrono::duration<float>(elapsed) / std::chrono::duration<float>(duration);
    return timing.easing(std::clamp(t, 0.0f, 1.0f));
}

float Animator::progress(std::string_view key, const Timing& timing) {
    return progress(hash_text(key, 0x7173), timing);
}

Rgba Animator::transition(std::uint64_t key, Rgba target, std::chrono::nanoseconds duration, bool reducible) {
    bool fresh;
    Entry& e = use(key, Entry::Kind::Color, fresh);
    duration = effective(duration, reducible);
    auto at = [&](const Entry& x) {
        if (duration.count() <= 0) return x.to;
        const float t = std::chrono::duration<float>(m_now - x.start) / std::chrono::duration<float>(duration);
        return t >= 1 ? x.to : mix_premultiplied(x.from, x.to, t);
    };
    if (fresh) {
        // The first colour appears without a fade.
        e.from = e.to = target;
        return target;
    }
    if (!(e.to == target)) {
        // A change mid-way starts again from the colour shown now.
        e.from = at(e);
        // Set after `from`, because at() reads the old `to` and `start`.
        e.to = target;
        e.start = m_now;
    }
    if (m_now - e.start < duration) m_running = true;
    return at(e);
}

void Animator::apply_transitions(Element& root) {
    auto visit = [&](auto& self, Element& e) -> void {
        if (const Extras* x = e.extras_if_any()) {
            const ColorTransitions& t = x->transitions;
            Style& s = e.style_mut();
            if (t.background.count() > 0 &&
                (s.background.kind == Fill::Kind::Solid || s.background.kind == Fill::Kind::None)) {
                // No fill counts as transparent, so a background can fade in and out.
                const Rgba target = s.background.kind == Fill::Kind::Solid ? s.background.color : kTransparent;
                const Rgba shown = transition(mix_key(e.state_key(), 1), target, t.background, t.reducible);
                if (!(shown == target) || s.background.kind == Fill::Kind::Solid) s.background = solid(shown);
            }
            if (t.border.count() > 0) {
                Rgba* sides[4] = {&s.border_colors.top, &s.border_colors.right, &s.border_colors.bottom,
                                  &s.border_colors.left};
                // Keys 2 to 5 let each side fade alone, apart from the background's key 1.
                for (std::uint64_t i = 0; i < 4; ++i) {
                    *sides[i] = transition(mix_key(e.state_key(), 2 + i), *sides[i], t.border, t.reducible);
                }
            }
        }
        for (Element* c = e.first_child(); c; c = c->next_sibling()) self(self, *c);
    };
    visit(visit, root);
}

// A duration of zero leaves that colour without a transition.
Element& Element::transition_colors(std::chrono::nanoseconds background, std::chrono::nanoseconds border) {
    ColorTransitions& t = extras().transitions;
    t.background = background;
    t.border = border;
    return *this;
}

// Appends, so hooks keep the order they were added in. The hook is linked, not copied: it must
// outlive the list, and adding it twice would make the list circular.
Element& Element::with_state_hook(StateHookBase& hook) {
    Extras& x = extras();
    StateHookBase** tail = &x.state_hooks;
    while (*tail) tail = &(*tail)->next;
    *tail = &hook;
    return *this;
}

}  // namespace mv_ui
