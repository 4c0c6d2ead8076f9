// The slider's look: track, fill from the neutral tick to the value, tick and
// knob, with its recorded bounds and its focus stop.

#include "mv_gui/slider.hpp"

#include "mv_gui/adjust_handlers.hpp"

#include <algorithm>
#include <cmath>

#include "mv_gui/widgets/style_steps.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_ui/arena.hpp"

namespace mv_gui {

using mv_ui::BoxShadow;
using mv_ui::pct;
using mv_ui::px;
using mv_ui::rgb;
using mv_ui::rgba;

namespace {

// Builds the element tree of one slider for the current frame. slider() turns the value and the
// neutral point into fractions of the field's range and lays out the parts in percent of the
// slider's width. The id from slider_element_id ties the pieces together: it names the hover
// group, keys the recorded bounds and tells whether a running drag belongs to this slider.
constexpr mv_ui::Rgba kTrack = white_alpha(15);
constexpr mv_ui::Rgba kFillMoved = rgb(195, 200, 210);
constexpr mv_ui::Rgba kFillNeutral = rgb(95, 102, 118);
constexpr BoxShadow kKnobShadow{rgba(0, 0, 0, 0.4f), 0, 1, 2, 0, false};
constexpr BoxShadow kDragRing{rgba(230, 232, 237, 0.24f), 0, 0, 0, 5, false};

// std::clamp hands a NaN back unchanged, so a result such as 0/0 from a range without width is
// turned into 0 here.
float clamp01(float t) { return std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f); }

}  // namespace

float slider_fraction(double value, const SliderRange& range) {
    return clamp01(static_cast<float>((value - range.minimum) / (range.maximum - range.minimum)));
}

float slider_neutral_fraction(const SliderRange& range) {
    // The argument order matters: std::min returns its first argument when that is NaN, so an
    // undefined neutral point reaches slider(), which tests for it. With 1.0f first it would
    // become 1.
    return std::min(static_cast<float>((range.neutral - range.minimum) / (range.maximum - range.minimum)), 1.0f);
}

std::string slider_element_id(std::string_view id) {
    std::string out("slider:");
    out.append(id);
    return out;
}

mv_ui::Element& slider(const Root& root, std::string_view id, double value, const AdjustField& field,
                       const RootHandle& view) {
    const SliderRange& range = slider_range(field.kind);
    auto element_id = std::make_shared<const std::string>(slider_element_id(id));
    // While held, the slider shows the gesture's latest value.
    value = slider_shown_value(root, *element_id, value);
    const float t_value = slider_fraction(value, range);
    const float t_neutral = slider_neutral_fraction(range);
    // The fill runs between value and neutral whichever is larger: 0.25 with neutral at 0.5 gives
    // left 25% and width 25%. An undefined neutral makes both ends equal, so the fill has no
    // width.
    const float low = std::isnan(t_neutral) ? t_value : std::min(t_value, t_neutral);
    const float high = std::isnan(t_neutral) ? t_value : std::max(t_value, t_neutral);

    // Compares the text, not the pointers: element_id is allocated anew in each call, while the
    // drag keeps the one from its press.
    const bool dragged = root.sliders.drag && root.sliders.drag->slider_id && *root.sliders.drag->slider_id == *element_id;
    const bool moved = std::abs(value - range.neutral) > 1e-9;

    // The margin of -9 is half the knob's width and centres it on the value; 2 px above and 2 px
    // below fill the height of 22.
    mv_ui::Element& knob = mv_ui::div()
                               .absolute()
                               .top(px(2))
                               .left(pct(t_value * 100.0f))
                               .ml(px(-9))
                               .w(px(18))
                               .h(px(18))
                               .rounded_full()
                               .bg(rgb(255, 255, 255));
    if (dragged)
        knob.shadows({kKnobShadow, kDragRing});
    else
        div_slider_thumb_group_hover(knob.shadows({kKnobShadow}), *element_id);

    mv_ui::Element& e = mv_ui::div()
                            .id(*element_id)
                            .group(*element_id)
                            .relative()
                            .grow(1)
                            .shrink(1)
                            .basis(px(0))
                            .h(px(22))
                            .cursor(mv_ui::Cursor::Pointer);
    focus_ring(e);
    // The drag looks these bounds up under the same id to turn a pointer position into a value.
    e.child(record_frame_state(root.frame_states, root.frame_number, element_id))
        .child(mv_ui::div().absolute().top(px(9)).left(px(0)).right(px(0)).h(px(4)).rounded_full().bg(kTrack))
        .child(mv_ui::div()
                   .absolute()
                   .top(px(9))
                   .left(pct(low * 100.0f))
                   .w(pct((high - low) * 100.0f))
                   .h(px(4))
                   .rounded_full()
                   .bg(moved ? kFillMoved : kFillNeutral))
        .child(mv_ui::div()
                   .absolute()
                   .top(px(6))
                   .left(pct(t_neutral * 100.0f))
                   .w(px(1))
                   .h(px(10))
                   .bg(kDimText))
        .child(knob);
    return on_slider_events(e, view, SliderHandle{field, std::move(element_id), value, t_value});
}

}  // namespace mv_gui
