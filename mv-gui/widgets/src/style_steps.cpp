/*
 * Implements the style steps as thin wrappers that each change one element and return it. The
 * hover, pressed, group-hover and focus steps register a callback that edits a `Style` when that
 * state applies, touching only the fields it names, so the rest of the resting look stays. Because
 * these callbacks run after the builder has returned, what they use is captured by value, static,
 * or held in the frame's arena. Builders pair a hover step with a matching pressed step.
 */
#include "mv_gui/widgets/style_steps.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <utility>

#include "mv_gui/widgets/tip.hpp"
#include "mv_ui/arena.hpp"

namespace mv_gui {

using namespace mv_ui;
using namespace std::chrono_literals;

namespace {

// Text properties are a refinement: the flag marks the colour as set beside its value. Or-ing it
// in keeps flags that are already set, so size and weight are left alone.
void set_text_color(Style& s, Rgba c) {
    s.text.set |= TextRefinement::kColor;
    s.text.values.color = c;
}

void set_border_color(Style& s, Rgba c) { s.border_colors = Edges<Rgba>::all(c); }

}  // namespace

// The first duration is for the fill and the second for the border; 0 makes the border change at
// once.
Element& div_fill_transition(Element& e) { return e.transition_colors(100ms, 0ns); }
Element& div_fill_border_transition(Element& e) { return e.transition_colors(100ms, 100ms); }
Element& div_switch_fill_transition(Element& e) { return e.transition_colors(140ms, 0ns); }

Element& div_hover_fill_and_text(Element& e) {
    return e.hover([](Style& s) {
        s.background = solid(kHoverFill);
        set_text_color(s, kLightText);
    });
}
Element& div_hover_text_light(Element& e) {
    return e.hover([](Style& s) { set_text_color(s, kLightText); });
}
Element& div_hover_fill(Element& e) {
    return e.hover([](Style& s) { s.background = solid(kHoverFill); });
}
Element& div_hover_fill_raised(Element& e) {
    return e.hover([](Style& s) { s.background = solid(kHoverRaisedFill); });
}
// The border goes from the resting alpha of 31/255 on a Secondary button to 42/255, so the edge
// brightens together with the fill.
Element& div_hover_fill_raised_border(Element& e) {
    return e.hover([](Style& s) {
        s.background = solid(kHoverRaisedFill);
        set_border_color(s, white_alpha(42));
    });
}
Element& div_hover_danger_fill(Element& e) {
    return e.hover([](Style& s) { s.background = solid(rgba(240, 86, 91, 0.12f)); });
}
Element& div_hover_fill_white(Element& e) {
    return e.hover([](Style& s) { s.background = solid(kWhite); });
}
Element& div_hover_fill_chip(Element& e) {
    return e.hover([](Style& s) { s.background = solid(rgb(43, 45, 52)); });
}
Element& div_hover_fill_switch(Element& e) {
    return e.hover([](Style& s) { s.background = solid(rgb(51, 54, 62)); });
}
// `danger` picks both colours of the pair, so a red glyph is never combined with the neutral fill.
Element& div_icon_button_hover(Element& e, bool danger) {
    return e.hover([danger](Style& s) {
        s.background = solid(danger ? rgba(240, 86, 91, 0.10f) : kHoverFill);
        set_text_color(s, danger ? kDanger : kLightText);
    });
}
Element& div_window_button_hover(Element& e, bool close) {
    return e.hover([close](Style& s) {
        s.background = solid(close ? kCloseRed : kHoverFill);
        set_text_color(s, close ? kWhite : kLightText);
    });
}

// The translucent pressed fills are fainter than their hover fills: white drops from 13/255 to
// 6/255, and the danger red of buttons from 0.12 to 0.06.
Element& div_active_fill(Element& e) {
    return e.active([](Style& s) { s.background = solid(kPressedFill); });
}
Element& div_active_fill_dark(Element& e) {
    return e.active([](Style& s) { s.background = solid(kPressedDarkFill); });
}
Element& div_active_fill_light(Element& e) {
    return e.active([](Style& s) { s.background = solid(rgb(197, 201, 210)); });
}
// Sets the light text itself, so the pressed look does not depend on the hover look for it.
Element& div_active_fill_and_text(Element& e) {
    return e.active([](Style& s) {
        s.background = solid(kPressedFill);
        set_text_color(s, kLightText);
    });
}
Element& div_active_danger_fill(Element& e) {
    return e.active([](Style& s) { s.background = solid(rgba(240, 86, 91, 0.06f)); });
}
Element& div_icon_button_active(Element& e, bool danger) {
    return e.active([danger](Style& s) { s.background = solid(danger ? rgba(240, 86, 91, 0.06f) : kPressedFill); });
}
Element& div_active_text_dimmed(Element& e) {
    return e.active([](Style& s) {
        set_text_color(s, kLightText);
        s.opacity = 0.8f;
    });
}

Element& div_tooltip_text(Element& e, std::shared_ptr<const std::string> text) {
    // Keyed by its text, so a tooltip shown while its text changes shows the new one.
    const std::uint64_t key = text ? std::hash<std::string>()(*text) : 0;
    // The key has to be computed before this call, because the capture moves `text` out. A null
    // text gets key 0.
    return e.tooltip(
        [text = std::move(text)]() -> TooltipContent {
            // Each call makes a new `Tip` that shares the string, so the tooltip can be built more
            // than once from the same element.
            return [tip = Tip{text}](FrameContext& cx) -> Element& { return tip.render(cx); };
        },
        /*hoverable=*/false, key);
}
Element& div_tooltip_label(Element& e, std::shared_ptr<const std::string> text) {
    return div_tooltip_text(e, std::move(text));
}

Element& div_text_color_rgba(Element& e, Rgba color) {
    // Channels outside 0..1 would reach the painter as they are.
    auto clamp01 = [](float v) { return v < 0 ? 0.0f : v > 1 ? 1.0f : v; };
    // Alpha is limited along with the colours: 1.2 becomes 1 and -0.1 becomes 0.
    return e.text_color({clamp01(color.r), clamp01(color.g), clamp01(color.b), clamp01(color.a)});
}

Element& div_group_hover_opaque(Element& e, std::string_view group) {
    // The group name is copied into the arena because the callback is matched after this call,
    // when the caller's text may be gone.
    return e.group_hover(current_arena().copy(group), [](Style& s) { s.opacity = 1; });
}

Element& div_slider_thumb_group_hover(Element& e, std::string_view group) {
    // The list replaces the thumb's own shadows, so the drop shadow is included here beside the
    // halo; with the halo alone it would vanish on hover.
    static constexpr std::array<BoxShadow, 2> kThumb = {
        BoxShadow{rgba(0, 0, 0, 0.4f), 0, 1, 2, 0, false},
        BoxShadow{rgba(230, 232, 237, 0.16f), 0, 0, 0, 4, false},
    };
    return e.group_hover(current_arena().copy(group), [](Style& s) { s.shadows = kThumb; });
}

Element& focus_ring(Element& e) {
    // Static because the style may keep a span pointing straight at it.
    static constexpr BoxShadow kRing{kFocusRing, 0, 0, 0, 2, true};
    return e.tab_index(0).focus_visible([](Style& s) {
        // Added to the element's own shadows (a switch's inset ring, a glow).
        if (s.shadows.empty() || !has_current_arena()) {
            // With no shadows to keep, or no arena to hold a joined list, the ring alone becomes
            // the shadow list.
            s.shadows = std::span<const BoxShadow>(&kRing, 1);
            return;
        }
        std::array<BoxShadow, 8> all{};
        // One of the eight places is reserved for the ring, so it always fits: one own shadow
        // gives a list of two, while ten are cut to the first seven plus the ring.
        const std::size_t n = std::min(s.shadows.size(), all.size() - 1);
        std::copy_n(s.shadows.begin(), n, all.begin());
        all[n] = kRing;
        // The joined list is copied to the arena because `all` ends with this callback while the
        // style keeps only a span.
        s.shadows = current_arena().copy_span<BoxShadow>(std::span<const BoxShadow>(all.data(), n + 1));
    });
}

Element& div_key_context(Element& e, std::string_view text) { return e.key_context(text); }

// Wraps the child in the type-erased handle first; the other child helpers pass on what they are
// given.
Element& div_child_element(Element& e, Element& child) { return e.child(boxed_widget_element(child)); }
Element& div_child_any(Element& e, AnyElement child) { return e.child(child); }
Element& div_child_string(Element& e, std::string text) { return e.child(std::string_view(text)); }
Element& div_child_str(Element& e, std::string_view text) { return e.child(text); }

}  // namespace mv_gui
