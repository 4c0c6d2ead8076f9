#pragma once

// How the window changes adjustments: the slider's arithmetic and its key
// handlers (its drag is `SliderDrag`, slider_drag.hpp); the tuner's buttons
// and the press outside it; the Live page's expression rows and controls;
// and the three rule operations (a new rule, forgetting learned ranges, and
// the value a slider sets, which is `Root::set_adjustment_value`).
//
// A drag or a run of step keys previews every step on the running system
// and becomes one undo step and one save when the gesture ends. The views
// that draw these controls attach the handlers through the `on_*` steps
// below; every handler runs in an update of the root view and does nothing
// once the view is gone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mv_gui/root_state.hpp"
#include "mv_gui/shell_rows.hpp"
#include "mv_gui/slider.hpp"
#include "mv_gui/slider_drag.hpp"
#include "mv_core/adjust.hpp"
#include "mv_core/tracking.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_ui/dispatch.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/geometry.hpp"
#include "mv_ui/input_events.hpp"
#include "mv_ui/view.hpp"

namespace mv_gui {

// ---- slider arithmetic

// The limits of a field are the slider's (`slider_range`, slider.hpp).

// The multiple of `step` nearest to `value`, halves away from zero, as the
// double nearest to that decimal (1.03, not 1.0300000000000002). A step of
// zero or less, or a value that is not finite, comes back unchanged.
double snap_to_step(double value, double step);

// The value after a step key: "up"/"right" add a step, "left"/"down" take
// one away, "home" gives neutral; rounded to the step, then held to the
// range. Nothing for every other key.
std::optional<double> slider_key_value(const SliderRange& range, double current, std::string_view key);

// How far right of the thumb's centre a press landed, kept when at most
// 10 px away; otherwise (and without bounds) 0, so the thumb jumps to the
// pointer.
float slider_grab_offset(const std::optional<mv_ui::Bounds>& bounds, float fraction, float pointer_x);

// The value under the pointer: the fraction of the track held to 0–1, the
// value rounded to the step, exactly neutral within 3 px of the neutral
// point. Nothing for a track of width 0 or less (or not finite).
std::optional<double> slider_drag_value(const SliderRange& range, const mv_ui::Bounds& track, float pointer_x,
                                        float grab_offset);

// What a slider shows: while it is dragged, the drag's latest value; else
// `value`.
double slider_shown_value(const Root& root, std::string_view element_id, double value);

// ---- slider keys

// A key down on a focused slider: a step key previews the next value of the
// key run and stops the event; other keys pass on.
void slider_key_step(Root& root, const SliderHandle& slider, const mv_ui::KeyDown& key, mv_ui::EventContext& cx);
// A key up on the slider: the key run becomes one undo step and one save.
void finish_slider_key_edit(Root& root);
// At the start of a render: a key run whose slider lost focus, or was not
// drawn in the last frame, is finished as a key release would. `events` may
// be null (no window): then only the drawing counts.
void finish_unfocused_key_step(Root& root, const mv_ui::Dispatcher* events);

// Attaches the press (`SliderDrag::begin`), key-down and key-up handlers to
// a slider element.
mv_ui::Element& on_slider_events(mv_ui::Element& slider, const RootHandle& view, SliderHandle handle);

// ---- the tuner

enum class TunerButton : uint8_t { Close, Both, Observed, Undo, ResetRanges, All };
// The element ids "tuner-close", "tuner-both", "tuner-observed",
// "tuner-undo", "tuner-reset-ranges", "tuner-all".
std::string_view tuner_button_id(TunerButton button);
// Close, flip both sides or the stretch (dropping what Reset kept, then
// saving the tuner's rule), Undo reset, forget the learned ranges, or go to
// the Adjustments page.
void tuner_button_click(Root& root, TunerButton button, mv_ui::Context<Root>& cx);
// A click (pointer or keyboard) runs `tuner_button_click`.
mv_ui::Element& on_tuner_button_click(mv_ui::Element& button, const RootHandle& view, TunerButton which);

inline constexpr std::string_view kTunerInfoTip =
    "Consumers get value \xC3\x97 multiplier + bias. Changes run as you drag and save when you let go.";

// The rows a press outside the tuner leaves alone: the tuned channel's and
// its mirror's ("row:" + channel name).
struct TunerRows {
    std::string row;
    std::optional<std::string> mirror_row;
};
TunerRows tuner_rows(mv_core::AdjustChannel channel);
// A press of any button outside the popover: ignored on either row (as laid
// out this or last frame) and during a drag; else the tuner closes.
void tuner_press_outside(Root& root, const TunerRows& rows, mv_ui::Point position);
// Attaches that to the popover (capture, outside its bounds).
mv_ui::Element& on_tuner_press_outside(mv_ui::Element& popover, const RootHandle& view, TunerRows rows);

// ---- expression rows

// The one or two channels a Live row shows; the tuner opens on the first.
struct RowChannels {
    std::array<mv_core::AdjustChannel, 2> channels{};
    uint8_t count = 1;

    mv_core::AdjustChannel first() const { return channels[0]; }
    bool holds(mv_core::AdjustChannel channel) const;
};
// "row:" + the channel's name; a row's id is its first channel's.
std::string expression_row_id(mv_core::AdjustChannel channel);
std::string expression_row_id(const RowChannels& row);

// A left press: closes the tuner when it is on one of the row's channels,
// else opens it on the first one at the pointer's x (automatic both-sides
// mode). The press goes on to enclosing elements.
void expression_row_press(Root& root, const RowChannels& row, mv_ui::Point position);
// A click made with the keyboard: opens the tuner with anchor 0.
void expression_row_keyboard_click(Root& root, const RowChannels& row);
// Attaches both.
mv_ui::Element& on_expression_row(mv_ui::Element& row_element, const RootHandle& view, const RowChannels& row);

// ---- the Live page's controls

enum class LiveControl : uint8_t { FilterClear, ShowAll, ShowMoving, ChipEyes, ChipCamera, EmptyAdd };
// "filter-clear", "show-all", "show-moving", "chip-eyes", "chip-camera",
// "empty-add".
std::string_view live_control_id(LiveControl control);
void live_control_click(Root& root, LiveControl control, mv_ui::Context<Root>& cx);
mv_ui::Element& on_live_control_click(mv_ui::Element& control, const RootHandle& view, LiveControl which);

inline constexpr std::string_view kFilterTip = "A name, a pattern like *Left or MouthCornerPull*, or a group like @jaw";
inline constexpr std::string_view kMovingTip = "Only values that are moving, and adjusted ones";

// ---- grouping for the Live page

// Indices of the group's expressions, in index order.
std::vector<size_t> collect_group_expressions(mv_core::ExpressionGroup group);
// The same, keeping those for which `visible(index)` holds (the Live
// filter's test).
std::vector<size_t> collect_visible_group_expressions(mv_core::ExpressionGroup group,
                                                      const std::function<bool(size_t)>& visible);

// ---- rule operations

// "adjustment" when free, else the first free "adjustment_" + n from 2:
// free both among the edited values' `adjustments` and among the rules of
// `effective` (a rule given only by an override counts as taken).
std::string new_rule_name(const mv_formats::TomlTable& values, const std::map<std::string, mv_runtime::AdjustmentRule>* effective);
// "new-rule": adds the rule as "Added <name>" and opens its card in rename
// mode.
void create_rule(Root& root);
// "Forget ranges": fusion drops every learned range. Nothing is saved, no
// undo step, the status line stays.
void forget_seen_ranges(Root& root);

}  // namespace mv_gui
