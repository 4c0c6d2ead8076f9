#pragma once

// The clickable widgets: chips, icon buttons, push buttons in four looks,
// switches and segmented controls, and two small text widgets. Each builder
// returns a finished element of fixed size in its row and keeps nothing; the
// caller attaches its own handlers. What lasts between frames (hover,
// transitions, springs) is kept by the kit under the element ids given.

#include <cstdint>
#include <string>
#include <string_view>

#include "mv_gui/widgets/style_steps.hpp"
#include "mv_ui/animation.hpp"
#include "mv_ui/element.hpp"

namespace mv_gui {

using mv_ui::ElementId;

enum class ButtonKind : std::uint8_t { Primary = 0, Secondary = 1, Subtle = 2, Danger = 3 };

// The switch knob's and the segment highlight's spring: just under
// critically damped, so it settles without visible overshoot.
inline constexpr mv_ui::SpringConfig knob_spring{630, 50, 1.0f, 0.001f};

Element& chip(std::string_view id, std::string_view label, bool on, bool enabled);
Element& icon_button(std::string_view id, std::string_view glyph, bool danger);
Element& icon_button_with_id(const ElementId& id, std::string_view glyph, bool danger);
Element& muted_text(std::string_view text);
// No id, no focus, no hover look; the text's alpha is kept within 0..1.
Element& badge(std::string_view text, Rgba fill, Rgba border, Rgba text_color);
Element& button(std::string_view id, std::string_view label, ButtonKind kind);
Element& button_with_id(const ElementId& id, std::string_view label, ButtonKind kind);
Element& button_with_label(std::string_view id, std::string label, ButtonKind kind);
// The track (38 × 22) with its knob on the spring "<id>-knob".
Element& toggle_switch(std::string_view id, bool on);
Element& toggle_switch_with_id(std::string id, bool on);
Element& segment_option(std::string_view id, std::string_view label, float width, bool selected);
Element& segment_option_with_id(const ElementId& id, std::string_view label, float width, bool selected);
// The track (count × width + 6 by 30) with its highlight on the spring
// "<id>-seg"; the caller appends the options. The track carries no id.
Element& segmented_control(std::string_view id, std::uint32_t count, float width, std::uint32_t selected);
Element& segmented_control_with_id(std::string id, std::uint32_t count, float width, std::uint32_t selected);

// Where the knob and the highlight sit for an animated value v.
constexpr float switch_knob_offset(float v) { return 2.0f + 16.0f * v; }
constexpr float segment_highlight_offset(float width, float v) { return 2.0f + width * v; }
// A popover coming in (the open menu, the tuner) at progress t: it fades in
// while sliding the last 4 px down into place.
constexpr float popover_entrance_margin(float t) { return -4.0f * (1.0f - t); }
Element& popover_entrance(Element& e, float t);

}  // namespace mv_gui
