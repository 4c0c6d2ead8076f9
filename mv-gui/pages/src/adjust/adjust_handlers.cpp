/*
 * Turns presses, drags and keys on the adjustment controls into changes of Root, and holds the
 * arithmetic that maps a pointer or key to a slider value. A run of key steps previews values
 * through Root and is closed as one gesture, on key release, on a step on another slider, or when
 * the slider loses focus or is no longer drawn. The tuner is open while its range is set, so
 * handlers close it by resetting that field. Hit tests and the check for a drawn slider read the
 * bounds recorded for the current frame number. The rest serves the Live page's filters and
 * grouping and the creation of rules.
 */
#include "mv_gui/adjust_handlers.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "mv_gui/root_view.hpp"
#include "mv_gui/slider_drag.hpp"
#include "mv_gui/text_commit.hpp"
#include "mv_gui/tuner_state.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_ui/text_input.hpp"

namespace mv_gui {

using namespace mv_runtime;

namespace {

// A press this close to the thumb's centre keeps the thumb under the pointer.
constexpr float kGrabReach = 10.0f;
// A drag this close to the neutral point gives exactly neutral.
constexpr float kNeutralSnap = 3.0f;

// Needs minimum no greater than maximum, as std::clamp does.
double hold(const SliderRange& range, double value) { return std::clamp(value, range.minimum, range.maximum); }

}  // namespace

// ---- slider arithmetic

double snap_to_step(double value, double step) {
    // Written as a negation so that a NaN step is caught along with zero and negative ones. In
    // each of these cases the value comes back unchanged.
    if (!(step > 0.0) || !std::isfinite(step) || !std::isfinite(value)) return value;
    // The step as a whole number of 10^-decimals, so that the result can be
    // formed as an exact integer divided by an exact power of ten: the double
    // nearest to the decimal multiple.
    int decimals = 0;
    double scale = 1.0;
    // Looks for the fewest decimals that make the step whole. A step of 0.05 fails at scale 1 and
    // 10 and stops at 100, giving units of 5. A value of 0.37 is then 0.37 * 100 / 5 = 7.4 steps,
    // rounds to 7 and returns 7 * 5 / 100 = 0.35.
    while (decimals < 9 && std::abs(step * scale - std::round(step * scale)) > 1e-7) {
        ++decimals;
        scale *= 10.0;
    }
    const double units = std::round(step * scale);
    // A step such as 1/3 is not whole within nine decimals and falls back to plain division. The
    // test for positive units matters for a step like 1e-8, which passes the loop at once but
    // rounds to zero units and would be divided by.
    const bool exact = units > 0.0 && std::abs(step * scale - units) <= 1e-7;
    const double steps = exact ? value * scale / units : value / step;
    // At this size neighbouring doubles are about an eighth of a step apart, so the value is left
    // alone.
    if (std::abs(steps) > 1e15) return value;
    double n = std::round(steps);
    // A half that binary arithmetic put a hair off .5 still goes away from zero.
    const double whole = std::trunc(steps);
    // With a step of 0.01, 1.005 * 100 gives 100.49999999999999, which std::round takes down to
    // 100. The distance to .5 is below 1e-7, so n becomes 101 and the result 1.01.
    if (std::abs(std::abs(steps - whole) - 0.5) < 1e-7) n = whole + (steps < 0 ? -1.0 : 1.0);
    const double result = exact ? n * units / scale : n * step;
    return result == 0.0 ? 0.0 : result;  // never -0
}

std::optional<double> slider_key_value(const SliderRange& range, double current, std::string_view key) {
    // A NaN would pass through every addition below, so the step starts from neutral instead.
    if (std::isnan(current)) current = range.neutral;
    double next;
    if (key == "up" || key == "right")
        next = current + range.step;
    else if (key == "left" || key == "down")
        next = current - range.step;
    else if (key == "home")
        next = range.neutral;
    else
        return std::nullopt;
    // Snapping comes before clamping, since the nearest step may lie past an end of the range. A
    // current value off the grid joins it here: 0.37 plus a step of 0.05 is 0.42, which snaps to
    // 0.40.
    return hold(range, snap_to_step(next, range.step));
}

float slider_grab_offset(const std::optional<mv_ui::Bounds>& bounds, float fraction, float pointer_x) {
    if (!bounds) return 0.0f;
    // The thumb's centre lies at the given fraction of the width. With x 100, width 200 and
    // fraction 0.5 it is at 200: a press at 206 keeps an offset of 6, and a press at 215 gives 0,
    // so the thumb's centre goes to the pointer.
    const float offset = pointer_x - (bounds->x + fraction * bounds->width);
    return std::abs(offset) <= kGrabReach ? offset : 0.0f;  // false for NaN too
}

std::optional<double> slider_drag_value(const SliderRange& range, const mv_ui::Bounds& track, float pointer_x,
                                        float grab_offset) {
    // With no usable width or position there is nothing to divide by, and the caller gets no value
    // rather than a wrong one.
    if (!(track.width > 0.0f) || !std::isfinite(track.width) || !std::isfinite(track.x)) return std::nullopt;
    const float x = pointer_x - grab_offset;
    if (!std::isfinite(x)) return std::nullopt;
    const double span = range.maximum - range.minimum;
    if (span > 0.0) {
        const float neutral_x =
            track.x + track.width * static_cast<float>((range.neutral - range.minimum) / span);
        // For a range of 0 to 2 with neutral 1 on a track at 100 that is 200 wide, neutral_x is
        // 200. A pointer at 202 would otherwise give 1.02 before snapping; here it gives exactly
        // 1. Neutral is returned as it is, even if it is not on the step grid.
        if (std::abs(x - neutral_x) < kNeutralSnap) return range.neutral;
    }
    // The clamp pins a drag beyond either end of the track to that end of the range. If the span
    // is zero, t has no effect and the result starts from the minimum.
    const double t = std::clamp(static_cast<double>(x - track.x) / track.width, 0.0, 1.0);
    return hold(range, snap_to_step(range.minimum + span * t, range.step));
}

double slider_shown_value(const Root& root, std::string_view element_id, double value) {
    // An edit in progress wins over the value passed in, the drag before the key run. Ids are
    // compared by text, so the caller must pass the element id the slider itself uses.
    if (root.sliders.drag && root.sliders.drag->slider_id && *root.sliders.drag->slider_id == element_id) return root.sliders.drag->value;
    if (root.sliders.key_step && root.sliders.key_step->slider_id && *root.sliders.key_step->slider_id == element_id)
        return root.sliders.key_step->value;
    return value;
}

// ---- slider keys

void slider_key_step(Root& root, const SliderHandle& slider, const mv_ui::KeyDown& key, mv_ui::EventContext& cx) {
    // Runs are told apart by element id, so a slider without one cannot take part.
    if (!slider.element_id) return;
    const SliderRange range = slider_range(slider.field.kind);
    const bool same_run = root.sliders.key_step && root.sliders.key_step->slider_id && *root.sliders.key_step->slider_id == *slider.element_id;
    // Each step starts from the run's last value, so key repeats that come
    // faster than frames lose nothing.
    // A run just finished, with no frame since, wrote a value the slider
    // was not drawn with yet.
    const bool just_written = root.sliders.last_key_step && root.sliders.last_key_step->slider_id &&
                              *root.sliders.last_key_step->slider_id == *slider.element_id &&
                              root.sliders.last_key_step->frame == root.frame_number;
    // The order goes from newest to oldest: the open run, then a run closed in this same frame,
    // then the value the slider was drawn with. Using only the last would repeat an old value when
    // keys arrive between frames.
    const double current = same_run ? root.sliders.key_step->value : just_written ? root.sliders.last_key_step->value : slider.value;
    const auto next = slider_key_value(range, current, key.key);
    // Leaving before stop_propagation lets keys the slider does not use travel on to other
    // elements.
    if (!next) return;
    cx.stop_propagation();
    // The old slider's run is closed first, so that its earlier snapshot and label end its own
    // gesture and are not mixed with this one.
    if (root.sliders.key_step && !same_run) finish_slider_key_edit(root);
    // Only the first step of a run takes the snapshot. Later steps keep it, so a held key ends as
    // one gesture that reaches back to the state before the first step.
    if (!root.sliders.key_step)
        root.sliders.key_step = KeyStepEdit{slider.field, root.controller.snapshot(), slider.element_id, current,
                                    cx.dispatcher().focused()};
    root.sliders.key_step->value = *next;
    root.set_adjustment_value(slider.field, *next, ValueChange::Preview);
}

void finish_slider_key_edit(Root& root) {
    // Key release and loss of focus can both lead here, so a call with no open run does nothing.
    if (!root.sliders.key_step) return;
    // The run is moved out and cleared before anything else is called, so the code below no longer
    // finds it open.
    KeyStepEdit ended = std::move(*root.sliders.key_step);
    root.sliders.key_step.reset();
    // Stamped with the frame number so that slider_key_step trusts this value only until the next
    // frame has been drawn.
    root.sliders.last_key_step = LastKeyStep{ended.slider_id, ended.value, root.frame_number};
    std::string label = adjust_label(root, ended.field);
    if (root.runtime) root.controller.finish_gesture(*root.runtime, std::move(ended.before), std::move(label));
    root.repaint();
}

void finish_unfocused_key_step(Root& root, const mv_ui::Dispatcher* events) {
    if (!root.sliders.key_step) return;
    const KeyStepEdit& run = *root.sliders.key_step;
    const bool drawn =
        run.slider_id && lookup_frame_state(*root.frame_states, root.frame_number, *run.slider_id).has_value();
    // A missing dispatcher or a run that recorded no focus counts as focused; such a run ends here
    // only when its slider is no longer drawn.
    const bool focused = !events || !run.focus || events->is_focused(*run.focus);
    if (!drawn || !focused) finish_slider_key_edit(root);
}

mv_ui::Element& on_slider_events(mv_ui::Element& slider, const RootHandle& view, SliderHandle handle) {
    div_on_slider_press(slider, view, handle,
                        [](Root& root, const SliderHandle& s, const mv_ui::MouseDown& press, mv_ui::EventContext& cx) {
                            SliderDrag::begin(root, s, press, cx);
                        });
    div_on_slider_event(slider, view, std::move(handle),
                        [](Root& root, const SliderHandle& s, const mv_ui::KeyDown& key, mv_ui::EventContext& cx) {
                            slider_key_step(root, s, key, cx);
                        });
    // Any key's release ends the run, not just that of the key that began it, because the event is
    // not looked at.
    return div_on_slider_key_release(slider, view, [](Root& root, const mv_ui::KeyUp&, mv_ui::EventContext&) {
        finish_slider_key_edit(root);
    });
}

// ---- the tuner

std::string_view tuner_button_id(TunerButton button) {
    switch (button) {
        case TunerButton::Close: return "tuner-close";
        case TunerButton::Both: return "tuner-both";
        case TunerButton::Observed: return "tuner-observed";
        case TunerButton::Undo: return "tuner-undo";
        case TunerButton::ResetRanges: return "tuner-reset-ranges";
        case TunerButton::All: return "tuner-all";
    }
    return {};
}

void tuner_button_click(Root& root, TunerButton button, mv_ui::Context<Root>& cx) {
    TunerState& tuner = root.tuner;
    switch (button) {
        case TunerButton::Close:
            tuner.range.reset();
            root.repaint();
            return;
        case TunerButton::Both:
            if (!tuner.is_open()) return;
            // Changing the sides or the range drops the undo state, so that a later Undo cannot
            // bring back values saved before this change.
            tuner.both_sides = !tuner.both_sides;
            tuner.undo_range.reset();
            root.save_tuner_rule();
            return;
        case TunerButton::Observed:
            if (!tuner.is_open()) return;
            // An open tuner in any mode other than Observed switches to Observed; from Observed it
            // goes to Fixed.
            tuner.range = tuner.range == RangeMode::Observed ? RangeMode::Fixed : RangeMode::Observed;
            tuner.undo_range.reset();
            root.save_tuner_rule();
            return;
        case TunerButton::Undo:
            // undo_range doubles as the flag that there is something to undo; the multiplier and
            // bias beside it count only while it is set.
            if (!tuner.is_open() || !tuner.undo_range) return;
            tuner.multiplier = tuner.undo_multiplier;
            tuner.bias = tuner.undo_bias;
            tuner.range = *tuner.undo_range;
            // Cleared after it has been read, so one Undo restores once and a second click does
            // nothing.
            tuner.undo_range.reset();
            root.save_tuner_rule();
            return;
        case TunerButton::ResetRanges:
            forget_seen_ranges(root);
            return;
        case TunerButton::All:
            // The tuner is closed before leaving, so it is not still open when the user returns to
            // Live.
            tuner.range.reset();
            navigate(root, Selection::adjustments(), cx);
            return;
    }
}

mv_ui::Element& on_tuner_button_click(mv_ui::Element& button, const RootHandle& view, TunerButton which) {
    return button.on_click(root_listener<mv_ui::ClickEvent>(
        view, [which, view](Root& root, const mv_ui::ClickEvent&, mv_ui::EventContext& ecx) {
            mv_ui::Context<Root> cx(ecx.app(), view);
            tuner_button_click(root, which, cx);
        }));
}

std::string expression_row_id(mv_core::AdjustChannel channel) {
    return std::string("row:").append(mv_core::channel_name(channel));
}

TunerRows tuner_rows(mv_core::AdjustChannel channel) {
    TunerRows rows{expression_row_id(channel), std::nullopt};
    // Both ids are kept because a press on either side's row must be left to that row by
    // tuner_press_outside.
    if (auto mirror = mirror_channel(channel)) rows.mirror_row = expression_row_id(*mirror);
    return rows;
}

namespace {

bool press_inside(const Root& root, std::string_view id, mv_ui::Point p) {
    const auto b = lookup_frame_state(*root.frame_states, root.frame_number, id);
    // Left and top edges count as inside, right and bottom do not, so two rows that touch never
    // both claim a point. A row with no bounds recorded for this frame counts as not pressed.
    return b && b->x <= p.x && p.x < b->x + b->width && b->y <= p.y && p.y < b->y + b->height;
}

}  // namespace

void tuner_press_outside(Root& root, const TunerRows& rows, mv_ui::Point position) {
    // The row's own press decides: it closes the tuner or moves it.
    if (press_inside(root, rows.row, position)) return;
    if (rows.mirror_row && press_inside(root, *rows.mirror_row, position)) return;
    // A drag that leaves the popover keeps it open.
    if (root.sliders.drag) return;
    if (!root.tuner.is_open()) return;
    root.tuner.range.reset();
    root.repaint();
}

mv_ui::Element& on_tuner_press_outside(mv_ui::Element& popover, const RootHandle& view, TunerRows rows) {
    return div_on_tuner_mouse_down_out(
        popover, view, std::move(rows),
        [](Root& root, const TunerRows& r, const mv_ui::MouseDown& press, mv_ui::EventContext&) {
            tuner_press_outside(root, r, press.position);
        });
}

// ---- expression rows

bool RowChannels::holds(mv_core::AdjustChannel channel) const {
    // The bound on the array size keeps the read in range even if count is larger.
    for (uint8_t i = 0; i < count && i < channels.size(); ++i)
        if (channels[i] == channel) return true;
    return false;
}

std::string expression_row_id(const RowChannels& row) { return expression_row_id(row.first()); }

void expression_row_press(Root& root, const RowChannels& row, mv_ui::Point position) {
    // A press on any channel the row holds closes the tuner, so a row for a left and right pair
    // also closes one opened for the second side. A press on another row moves the tuner there
    // without closing it first.
    if (root.tuner.is_open() && row.holds(root.tuner.channel)) {
        root.tuner.range.reset();
        root.repaint();
        return;
    }
    root.live.tuner_anchor = position.x;
    root.open_tuner(row.first(), BothSidesChoice::Auto);
    root.repaint();
}

void expression_row_keyboard_click(Root& root, const RowChannels& row) {
    // A keyboard click has no pointer position, so the anchor is zero, and the tuner is asked to
    // take the focus. Unlike a press, this never closes an open tuner.
    root.live.tuner_anchor = 0.0f;
    root.live.focus_tuner = true;
    root.open_tuner(row.first(), BothSidesChoice::Auto);
    root.repaint();
}

mv_ui::Element& on_expression_row(mv_ui::Element& row_element, const RootHandle& view, const RowChannels& row) {
    // The press is not stopped: enclosing elements see it too.
    div_on_expression_row_mouse_down(
        row_element, view, row,
        [](Root& root, const RowChannels& r, const mv_ui::MouseDown& press, mv_ui::EventContext&) {
            expression_row_press(root, r, press.position);
        });
    return div_on_keyboard_click(row_element, view, row,
                                 [](Root& root, const RowChannels& r, const mv_ui::ClickEvent&, mv_ui::EventContext&) {
                                     expression_row_keyboard_click(root, r);
                                 });
}

// ---- the Live page's controls

std::string_view live_control_id(LiveControl control) {
    switch (control) {
        case LiveControl::FilterClear: return "filter-clear";
        case LiveControl::ShowAll: return "show-all";
        case LiveControl::ShowMoving: return "show-moving";
        case LiveControl::ChipEyes: return "chip-eyes";
        case LiveControl::ChipCamera: return "chip-camera";
        case LiveControl::EmptyAdd: return "empty-add";
    }
    return {};
}

void live_control_click(Root& root, LiveControl control, mv_ui::Context<Root>& cx) {
    switch (control) {
        case LiveControl::FilterClear:
            // One undoable edit of the field; the view file is written when
            // the window hides or quits, not here.
            if (root.live.filter_input)
                mv_ui::edit_text(cx.app(), *root.live.filter_input, [](mv_ui::EditBuffer& buffer) {
                    buffer.set_text("", true);
                    buffer.set_caret(0, false);
                });
            // Cleared outside the check above, so the filter goes even when no input field exists.
            root.view.filter.clear();
            break;
        case LiveControl::ShowAll:
            root.view.only_active = false;
            break;
        case LiveControl::ShowMoving:
            root.view.only_active = true;
            break;
        case LiveControl::ChipEyes:
            root.view.show_eyes = !root.view.show_eyes;
            break;
        case LiveControl::ChipCamera:
            root.view.show_camera = !root.view.show_camera;
            break;
        case LiveControl::EmptyAdd:
            navigate(root, Selection::add_pick(mv_core::SectionKind::Provider), cx);
            // Returns past the repaint at the end, since this choice leaves the page through
            // navigate.
            return;
    }
    root.repaint();
}

mv_ui::Element& on_live_control_click(mv_ui::Element& control, const RootHandle& view, LiveControl which) {
    return control.on_click(root_listener<mv_ui::ClickEvent>(
        view, [which, view](Root& root, const mv_ui::ClickEvent&, mv_ui::EventContext& ecx) {
            mv_ui::Context<Root> cx(ecx.app(), view);
            live_control_click(root, which, cx);
        }));
}

// ---- grouping for the Live page

std::vector<size_t> collect_group_expressions(mv_core::ExpressionGroup group) {
    std::vector<size_t> out;
    for (size_t i = 0; i < mv_core::kExpressionCount; ++i)
        if (mv_core::Expression(i).group() == group) out.push_back(i);
    return out;
}

std::vector<size_t> collect_visible_group_expressions(mv_core::ExpressionGroup group,
                                                      const std::function<bool(size_t)>& visible) {
    std::vector<size_t> out;
    // An empty function means no filter, so every expression of the group is kept. Results stay in
    // index order.
    for (size_t i = 0; i < mv_core::kExpressionCount; ++i)
        if (mv_core::Expression(i).group() == group && (!visible || visible(i))) out.push_back(i);
    return out;
}

// ---- rule operations

std::string new_rule_name(const mv_formats::TomlTable& values, const std::map<std::string, AdjustmentRule>* effective) {
    const mv_formats::TomlValue* section = mv_formats::toml_table_get(values, "adjustments");
    const mv_formats::TomlTable* rules = section ? section->as_table() : nullptr;
    // A name is taken if either the stored table or the effective config has it. Either may be
    // absent, and then only the other is asked.
    const auto taken = [&](const std::string& name) {
        return (rules && rules->contains(name)) || (effective && effective->contains(name));
    };
    std::string name = "adjustment";
    // The first name has no number and the next is 2: with adjustment and adjustment_2 taken, the
    // result is adjustment_3. The test for zero ends the loop should the counter wrap around.
    for (uint32_t n = 2; taken(name) && n != 0; ++n) name = "adjustment_" + std::to_string(n);
    return name;
}

void create_rule(Root& root) {
    // A rename still open (the last new rule's box) ends first, so that
    // its end does not close the new card's.
    commit_text_edit(root);
    const std::map<std::string, AdjustmentRule>* effective = nullptr;
    if (root.runtime)
        if (const auto* config = std::get_if<Config>(&root.controller.effective_config(*root.runtime)))
            effective = &config->rules;
    // Read after commit_text_edit, since ending a rename can change which names are in use.
    std::string name = new_rule_name(root.controller.store().current, effective);
    root.pending_text.reset();
    if (root.runtime) root.controller.add_rule(*root.runtime, "Added " + name, name);
    // The typed name goes to the new card's name box, wherever it is.
    root.rename.focus_field = "rule-rename-" + name;
    root.rename.reveal_card = "rule-card-" + name;
    // Moved last because the lines above still read the name.
    root.rename.renaming_rule = std::move(name);
    // A refused name typed for another card is not this card's text.
    root.rename.rename_text.reset();
    root.repaint();
}

void forget_seen_ranges(Root& root) {
    // Every learned range goes, for all rules, as the call takes no rule.
    if (root.runtime) root.runtime->forget_learned_ranges();
    root.repaint();
}

}  // namespace mv_gui
