#pragma once

// The small style steps every page applies to its containers: the colours the
// window is drawn in, hover and pressed looks, colour transitions, tooltips,
// the keyboard focus ring, the key context and the child helpers. Each step
// takes the element and returns it, so steps chain (`e.apply(focus_ring)`).

#include <memory>
#include <string>
#include <string_view>

#include "mv_ui/element.hpp"
#include "mv_ui/style.hpp"

namespace mv_gui {

using mv_ui::AnyElement;
using mv_ui::Element;
using mv_ui::Rgba;

// White with an alpha chosen in 8-bit steps.
constexpr Rgba white_alpha(int n) { return {1, 1, 1, float(n) / 255.0f}; }

inline constexpr Rgba kLightText = mv_ui::rgb(236, 238, 243);
inline constexpr Rgba kMutedText = mv_ui::rgb(149, 156, 170);
inline constexpr Rgba kDimText = mv_ui::rgb(122, 129, 144);
inline constexpr Rgba kLightAccent = mv_ui::rgb(230, 232, 237);
inline constexpr Rgba kDarkText = mv_ui::rgb(11, 12, 15);
inline constexpr Rgba kInsetFill = mv_ui::rgb(8, 9, 11);
inline constexpr Rgba kRaisedFill = mv_ui::rgb(28, 29, 34);
inline constexpr Rgba kHoverRaisedFill = mv_ui::rgb(36, 38, 44);
inline constexpr Rgba kPressedDarkFill = mv_ui::rgb(20, 21, 25);
inline constexpr Rgba kDanger = mv_ui::rgb(240, 86, 91);
inline constexpr Rgba kCloseRed = mv_ui::rgb(196, 43, 28);
inline constexpr Rgba kHoverFill = white_alpha(13);
inline constexpr Rgba kPressedFill = white_alpha(6);
inline constexpr Rgba kHairline = white_alpha(18);
inline constexpr Rgba kHairlineStrong = white_alpha(31);
inline constexpr Rgba kFocusRing = mv_ui::rgba(230, 232, 237, 0.8f);

// ---- colour transitions (linear; text colour always changes at once)
Element& div_fill_transition(Element& e);         // fill, 100 ms
Element& div_fill_border_transition(Element& e);  // fill and border, 100 ms
Element& div_switch_fill_transition(Element& e);  // fill, 140 ms

// ---- hover looks
Element& div_hover_fill_and_text(Element& e);
Element& div_hover_text_light(Element& e);
Element& div_hover_fill(Element& e);
Element& div_hover_fill_raised(Element& e);
Element& div_hover_fill_raised_border(Element& e);
Element& div_hover_danger_fill(Element& e);
Element& div_hover_fill_white(Element& e);
Element& div_hover_fill_chip(Element& e);
Element& div_hover_fill_switch(Element& e);
Element& div_icon_button_hover(Element& e, bool danger);
Element& div_window_button_hover(Element& e, bool close);

// ---- pressed looks
Element& div_active_fill(Element& e);
Element& div_active_fill_dark(Element& e);
Element& div_active_fill_light(Element& e);
Element& div_active_fill_and_text(Element& e);
Element& div_active_danger_fill(Element& e);
Element& div_icon_button_active(Element& e, bool danger);
Element& div_active_text_dimmed(Element& e);

// ---- other looks
// A tooltip showing a `Tip` with the text; it goes as the pointer leaves the
// element (it cannot be hovered). The two serve different builders alike.
Element& div_tooltip_text(Element& e, std::shared_ptr<const std::string> text);
Element& div_tooltip_label(Element& e, std::shared_ptr<const std::string> text);
Element& div_text_color_rgba(Element& e, Rgba color);
// Fully opaque while any element of `group` is hovered.
Element& div_group_hover_opaque(Element& e, std::string_view group);
// The slider thumb's shadow and halo while `group` (the slider) is hovered.
Element& div_slider_thumb_group_hover(Element& e, std::string_view group);
// A tab stop (index 0) with an inset 2 px ring shown only while focus came
// from the keyboard.
Element& focus_ring(Element& e);
// Parses `text` as the element's key context; a text that does not parse is
// logged and the previous context stays.
Element& div_key_context(Element& e, std::string_view text);

// ---- children
// Built elements already live in the frame's storage: this only gives the
// type-erased handle a parent takes.
inline AnyElement boxed_widget_element(Element& e) { return mv_ui::boxed_element(e); }
Element& div_child_element(Element& e, Element& child);
Element& div_child_any(Element& e, AnyElement child);
Element& div_child_string(Element& e, std::string text);
Element& div_child_str(Element& e, std::string_view text);

}  // namespace mv_gui
