/*
 * Builds the clickable controls and small labels as element trees for one frame. Most public
 * builders make a `div`, give it an id and pass it to a shared helper, which sets size and resting
 * look and then adds the focus ring, colour transition, hover look and pressed look. Nothing here
 * listens for clicks or keeps state: the caller attaches the listeners and passes the current `on`
 * or `selected` value each time it builds. Only the switch knob and the segment highlight move,
 * through springs keyed by an id made from the control's own id.
 */
#include "mv_gui/widgets/controls.hpp"

#include <algorithm>
#include <array>

#include "mv_gui/widgets/surfaces.hpp"
#include "mv_ui/arena.hpp"

namespace mv_gui {

using namespace mv_ui;

namespace {

// The highlight of a segmented control and the options over it use this same value and the same 6
// px radius, so their outlines match.
constexpr float kSmoothing = 0.6f;

// The test is whether an index is present, not its value, so index 0 still gives an indexed id.
// Controls that share a name can be told apart by their index.
Element& with_id(Element& e, const ElementId& id) {
    return id.index ? e.id(id.name, *id.index) : e.id(id.name);
}

// Grow 0, shrink 0, basis auto: keeps its own size whatever its row does.
Element& fixed_in_row(Element& e) { return e.grow(0).shrink(0).basis(kAuto); }

// Expects an element that already carries its id. The glyph is drawn in its parent's colour, so
// the text colour set here, and the one the hover step sets, is what recolours the icon.
Element& icon_button_on(Element& e, std::string_view glyph, bool danger) {
    fixed_in_row(e)
        .size(px(28))
        .flex_row()
        .items_center()
        .justify_center()
        .cursor(Cursor::Pointer)
        .rounded(6)
        .corner_smoothing(kSmoothing)
        .text_color(kMutedText);
    focus_ring(e);
    div_fill_transition(e);
    div_icon_button_hover(e, danger);
    div_icon_button_active(e, danger);
    return e.child(icon_glyph(glyph));
}

// Shared by the button builders, which differ only in how they set the id and hand over the label.
// Everything that affects size is set before the switch, and the switch adds a 1 px border in each
// case, so changing the kind cannot shift a row of buttons.
Element& button_on(Element& e, std::string_view label, ButtonKind kind) {
    fixed_in_row(e)
        .flex_row()
        .items_center()
        .justify_center()
        .gap_x(rem(0.25f))
        .h(px(30))
        .pad_x(rem(0.75f))
        .rounded(8)
        .corner_smoothing(kSmoothing)
        .text_size(13)
        .font_weight(500)
        .cursor(Cursor::Pointer);
    focus_ring(e);
    // The border fades as well as the fill because the Secondary hover look changes both.
    div_fill_border_transition(e);
    e.child(label);
    // Subtle and Danger keep a transparent border: all four kinds measure alike.
    constexpr Rgba kNoBorder = with_alpha(kLightText, 0);
    switch (kind) {
        case ButtonKind::Primary:
            e.bg(kLightAccent).border(1, kLightAccent).text_color(kDarkText);
            div_hover_fill_white(e);
            div_active_fill_light(e);
            break;
        case ButtonKind::Secondary:
            e.bg(kRaisedFill).border(1, kHairlineStrong).text_color(kLightText);
            div_hover_fill_raised_border(e);
            div_active_fill_dark(e);
            break;
        // Subtle and Danger have no resting fill; their fill appears only through the hover and
        // pressed steps.
        case ButtonKind::Subtle:
            e.border(1, kNoBorder).text_color(kMutedText);
            div_hover_fill_and_text(e);
            div_active_fill_and_text(e);
            break;
        case ButtonKind::Danger:
            e.border(1, kNoBorder).text_color(kDanger);
            div_hover_danger_fill(e);
            div_active_danger_fill(e);
            break;
    }
    return e;
}

// Draws no fill of its own for the selected state: that is the sliding highlight of
// `segmented_control`, which is 24 px high like this option. `width` must equal the width given to
// that control, or labels and highlight drift apart from one option to the next.
Element& segment_option_on(Element& e, std::string_view label, float width, bool selected) {
    fixed_in_row(e)
        .w(px(width))
        .h(px(24))
        .flex_row()
        .items_center()
        .justify_center()
        .cursor(Cursor::Pointer)
        .text_size(13)
        .rounded(6)
        .corner_smoothing(kSmoothing);
    focus_ring(e);
    // The selected option gets no hover or pressed look, since its text already has the light
    // colour.
    if (selected) {
        e.text_color(kLightText).font_weight(500);
    } else {
        e.text_color(kMutedText);
        div_hover_text_light(e);
        div_active_text_dimmed(e);
    }
    return e.child(label);
}

}  // namespace

Element& chip(std::string_view id, std::string_view label, bool on, bool enabled) {
    Element& e = fixed_in_row(div().id(id))
                     .h(px(30))
                     .pad_x(rem(0.75f))
                     .flex_row()
                     .items_center()
                     .rounded(8)
                     .corner_smoothing(kSmoothing)
                     .border(1, kHairlineStrong)
                     .text_size(13);
    focus_ring(e);
    div_fill_transition(e);
    if (on) {
        e.bg(kHoverRaisedFill).text_color(kLightText);
    } else {
        e.text_color(kMutedText);
    }
    // A disabled chip keeps its on or off colours under the 45% opacity, so its state can still be
    // read, but it gets no hover or pressed look.
    if (enabled) {
        e.cursor(Cursor::Pointer);
        // An on chip rests on an opaque raised fill, so it hovers and presses to other opaque
        // fills. An off chip has no fill and takes the translucent white ones, with lighter text
        // on hover.
        if (on) {
            div_hover_fill_chip(e);
            div_active_fill_dark(e);
        } else {
            div_hover_fill_and_text(e);
            div_active_fill(e);
        }
    } else {
        e.opacity(0.45f).cursor(Cursor::Default);
    }
    return e.child(label);
}

Element& icon_button(std::string_view id, std::string_view glyph, bool danger) {
    return icon_button_on(div().id(id), glyph, danger);
}

Element& icon_button_with_id(const ElementId& id, std::string_view glyph, bool danger) {
    return icon_button_on(with_id(div(), id), glyph, danger);
}

Element& muted_text(std::string_view text) { return div().text_size(13).text_color(kMutedText).child(text); }

Element& badge(std::string_view text, Rgba fill, Rgba border, Rgba text_color) {
    // Only the text alpha is limited here, so a computed 1.2 becomes 1 and -0.1 becomes 0; the
    // fill and border colours pass through as given.
    text_color.a = std::clamp(text_color.a, 0.0f, 1.0f);
    return fixed_in_row(div())
        .h(px(20))
        .pad_x(rem(0.5f))
        .flex_row()
        .items_center()
        .rounded_full()
        .bg(fill)
        .border(1, border)
        .text_size(11)
        .text_color(text_color)
        .child(text);
}

Element& button(std::string_view id, std::string_view label, ButtonKind kind) {
    return button_on(div().id(id), label, kind);
}

Element& button_with_id(const ElementId& id, std::string_view label, ButtonKind kind) {
    return button_on(with_id(div(), id), label, kind);
}

Element& button_with_label(std::string_view id, std::string label, ButtonKind kind) {
    return button_on(div().id(id), label, kind);
}

// The knob is placed absolutely inside the relative track: 2 px from the top plus 18 px of knob
// leaves 2 px below in the 22 px track. Its horizontal place comes only from the spring.
Element& toggle_switch(std::string_view id, bool on) {
    // Static because a style holds its shadows as a span; arrays local to the call would be gone
    // by the time the element is painted.
    static constexpr std::array<BoxShadow, 1> kKnobShadow = {BoxShadow{rgba(0, 0, 0, 0.4f), 0, 1, 2, 0, false}};
    static constexpr std::array<BoxShadow, 1> kOffRing = {BoxShadow{kHairlineStrong, 0, 0, 0, 1, true}};

    // The joined id lives in the frame's arena, so the view stays valid after this function
    // returns. It names both the knob and its spring.
    const std::string_view knob_id = current_arena().concat(id, "-knob");
    Element& knob = div().id(knob_id).absolute().top(px(2)).size(px(18)).rounded_full().bg(on ? kDarkText : kMutedText);
    knob.style_mut().shadows = kKnobShadow;
    // The spring heads for 1 when on and 0 when off, and the callback turns each value on the way
    // into a left offset.
    with_spring(knob, knob_id, knob_spring, on ? 1.0f : 0.0f,
                [](Element& k, float v) { k.left(px(switch_knob_offset(v))); });

    Element& track = fixed_in_row(div().id(id)).relative().w(px(38)).h(px(22)).rounded_full().cursor(Cursor::Pointer);
    focus_ring(track);
    div_switch_fill_transition(track);
    if (on) {
        track.bg(kLightAccent);
        div_hover_fill_white(track);
        div_active_fill_light(track);
    } else {
        track.bg(rgb(42, 44, 51));
        // The outline of an off switch is an inset shadow rather than a border, so it takes no
        // room and the knob offsets are the same in both states. The focus ring is added to it
        // rather than replacing it.
        track.style_mut().shadows = kOffRing;
        div_hover_fill_switch(track);
        div_active_fill_dark(track);
    }
    return track.child(boxed_widget_element(knob));
}

Element& toggle_switch_with_id(std::string id, bool on) { return toggle_switch(id, on); }

Element& segment_option(std::string_view id, std::string_view label, float width, bool selected) {
    return segment_option_on(div().id(id), label, width, selected);
}

Element& segment_option_with_id(const ElementId& id, std::string_view label, float width, bool selected) {
    return segment_option_on(with_id(div(), id), label, width, selected);
}

// Returns the track holding only the highlight; the caller appends `count` options of the same
// `width` after it. `selected` counts from 0 and is expected to be below `count`.
Element& segmented_control(std::string_view id, std::uint32_t count, float width, std::uint32_t selected) {
    // The kit paints absolutely placed children above in-flow ones, which
    // would cover the selected option's label. The highlight stays in the
    // flow instead, first, with margins that take no room in the row: at
    // left margin m it sits at 2 + m from inside the track's border.
    struct Place {
        float width;
        void operator()(Element& h, float v) const {
            // The two margins and the width add up to zero. With a width of 80 and an offset of
            // 82, m is 80 and the right margin is -160, so 80 + 80 - 160 = 0 and the first option
            // still starts at the track's left padding.
            const float m = segment_highlight_offset(width, v) - 2;
            h.ml(px(m)).mr(px(-m - width));
        }
    };
    const std::string_view seg_id = current_arena().concat(id, "-seg");
    Element& highlight = fixed_in_row(div().id(seg_id))
                             .h(px(24))
                             .w(px(width))
                             .rounded(6)
                             .corner_smoothing(kSmoothing)
                             .bg(kHoverRaisedFill)
                             .border(1, kHairlineStrong);
    // The spring runs over the option index as a float, so a move from option 0 to option 2 passes
    // through fractional values and the highlight slides across option 1.
    with_spring(highlight, seg_id, knob_spring, float(selected), Place{width});

    // Three options of 80 px give a track of 246 px. Of the 6 px added, 4 are the padding of 2 px
    // on each side.
    Element& track = fixed_in_row(inset_panel()).relative().flex_row().p(px(2)).w(px(float(count) * width + 6));
    return track.child(boxed_widget_element(highlight));
}

Element& segmented_control_with_id(std::string id, std::uint32_t count, float width, std::uint32_t selected) {
    return segmented_control(id, count, width, selected);
}

// `t` is the progress of the entrance and is used directly as opacity: invisible at 0, fully
// opaque at 1, while the top margin follows the same value.
Element& popover_entrance(Element& e, float t) { return e.opacity(t).mt(px(popover_entrance_margin(t))); }

}  // namespace mv_gui
