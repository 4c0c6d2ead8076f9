#pragma once

// The value slider of the tuner and of the rule cards: its look, built fresh
// every frame from the value and the field it edits, and the fixed range of
// each field. What a drag does to the value is `SliderDrag`'s
// (slider_drag.hpp), what a step key does the key handlers'
// (adjust_handlers.hpp); the slider only carries their listeners.

#include <memory>
#include <string>
#include <string_view>

#include "mv_gui/root_state.hpp"
#include "mv_gui/shell_rows.hpp"
#include "mv_ui/element.hpp"

namespace mv_gui {

// The lowest and highest value of a field, its step and its neutral value
// (×1 for a multiplier, +0 for a bias).
struct SliderRange {
    double minimum = 0.0;
    double maximum = 0.0;
    double step = 0.0;
    double neutral = 0.0;
    // The number of steps in one unit (100 for 0.01, 200 for 0.005): values
    // are written as a whole count divided by this, so that they print as
    // short decimals.
    double steps_per_unit = 0.0;
};

inline constexpr SliderRange kMultiplierRange{0.0, 3.0, 0.01, 1.0, 100.0};
inline constexpr SliderRange kBiasRange{-0.5, 0.5, 0.005, 0.0, 200.0};

constexpr const SliderRange& slider_range(AdjustField::Kind kind) {
    return kind == AdjustField::Kind::TunerMultiplier || kind == AdjustField::Kind::RuleMultiplier
               ? kMultiplierRange
               : kBiasRange;
}

// Where a value sits along the track, 0 at the left end and 1 at the right;
// out-of-range values sit at an end and a NaN at the left.
float slider_fraction(double value, const SliderRange& range);

// Where the neutral tick sits along the track.
float slider_neutral_fraction(const SliderRange& range);

// What a slider's listeners capture when it is drawn.
struct SliderHandle {
    AdjustField field;
    std::shared_ptr<const std::string> element_id;  // "slider:" + id
    double value = 0.0;                             // as drawn
    float fraction = 0.0f;                          // the thumb's place on the track
};

// "slider:" followed by the caller's id: the element id, the hover group and
// the key of the slider's recorded bounds.
std::string slider_element_id(std::string_view id);

// The slider for `field` at `value`: 22 px high, growing to fill its row, a
// keyboard focus stop. It records its bounds every frame under its element
// id; the knob shows the drag look while `root.sliders.drag` holds this slider.
mv_ui::Element& slider(const Root& root, std::string_view id, double value, const AdjustField& field,
                       const RootHandle& view);

}  // namespace mv_gui
