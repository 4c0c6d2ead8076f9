// The root view's tuner operations and slider values.

#include <string>

#include "mv_gui/root_state.hpp"

namespace mv_gui {

namespace {

// `observed` is true for RangeMode::Observed alone; any other mode is sent as false.
RuleValues tuner_values(const TunerState& tuner, std::vector<std::string> targets) {
    RuleValues values;
    values.targets = std::move(targets);
    values.multiplier = tuner.multiplier;
    values.bias = tuner.bias;
    values.observed = tuner.range == RangeMode::Observed;
    return values;
}

}  // namespace

// The opening state is derived from the rules now running, so without a runtime the tuner is left
// as it was.
void Root::open_tuner(mv_core::AdjustChannel channel, BothSidesChoice mode) {
    if (!runtime) return;
    tuner = tuner_opening(channel, mode, runtime->running_rules());
}

void Root::reset_tuner_rule() {
    if (!tuner.is_open()) return;
    const TunerRule rule = tuner_rule_targets(tuner.channel, tuner.both_sides);
    // The current values must be remembered before the lines below overwrite them with the
    // defaults, or the undo fields would hold 1.0, 0.0 and Fixed.
    tuner.undo_multiplier = tuner.multiplier;
    tuner.undo_bias = tuner.bias;
    tuner.undo_range = tuner.range;
    tuner.multiplier = 1.0;
    tuner.bias = 0.0;
    tuner.range = RangeMode::Fixed;
    pending_text.reset();
    if (runtime) controller.remove_rule(*runtime, "Removed " + rule.name, rule.name);
    repaint();
}

void Root::save_tuner_rule() {
    if (!tuner.is_open()) return;
    TunerRule rule = tuner_rule_targets(tuner.channel, tuner.both_sides);
    // This is the channel's own name when both sides are tuned, and the base name otherwise.
    // Passing it along with rule.name lets the saved rule take the place of one kept under that
    // other name.
    const std::string replaced(tuner.both_sides ? mv_core::channel_name(tuner.channel)
                                                : channel_base_name(tuner.channel));
    pending_text.reset();
    if (runtime)
        controller.replace_rule(*runtime, "Adjusted " + rule.name, replaced, rule.name,
                                tuner_values(tuner, std::move(rule.targets)));
    repaint();
}

// Preview and Commit differ just in which controller call receives the value. A tuner field sends
// the full set of rule values, a rule field a single key. A tuner value arriving after the tuner
// closed is dropped.
void Root::set_adjustment_value(const AdjustField& field, double value, ValueChange change) {
    if (!runtime) return;
    if (field.is_tuner()) {
        if (!tuner.is_open()) return;
        (field.kind == AdjustField::Kind::TunerMultiplier ? tuner.multiplier : tuner.bias) = value;
        // Built after the assignment above, because tuner_values reads the new number back from
        // the tuner.
        TunerRule rule = tuner_rule_targets(tuner.channel, tuner.both_sides);
        const RuleValues values = tuner_values(tuner, std::move(rule.targets));
        if (change == ValueChange::Commit)
            controller.commit_rule(*runtime, "Adjusted " + rule.name, rule.name, values);
        else
            controller.preview_rule(*runtime, rule.name, values);
    } else {
        const std::string_view key = field.kind == AdjustField::Kind::RuleMultiplier ? "multiplier" : "bias";
        if (change == ValueChange::Commit)
            controller.commit_rule_value(*runtime, "Adjusted " + field.rule, field.rule, key, value);
        else
            controller.preview_rule_value(*runtime, field.rule, key, value);
    }
    repaint();
}

// The label is empty for a tuner field whose tuner has closed, as no channel is left to name.
std::string adjust_label(const Root& root, const AdjustField& field) {
    if (!field.is_tuner()) return "Adjusted " + field.rule;
    if (!root.tuner.is_open()) return {};
    return "Adjusted " + tuner_rule_targets(root.tuner.channel, root.tuner.both_sides).name;
}

void Root::finish_slider_drag() {
    if (!sliders.drag) return;
    // Taken out before anything is sent, so the drag is already over while the last value is
    // applied. The last preview goes out before finish_gesture, which receives the state from
    // before the drag and closes the gesture under one label.
    DragEdit ended = std::move(*sliders.drag);
    sliders.drag.reset();
    // A press and release that never moved the thumb wrote nothing: there
    // is no last value to preview.
    if (ended.last_preview || ended.value != ended.start_value)
        set_adjustment_value(ended.field, ended.value, ValueChange::Preview);
    std::string label = adjust_label(*this, ended.field);
    if (runtime) controller.finish_gesture(*runtime, std::move(ended.before), std::move(label));
    // Drops the range remembered by reset_tuner_rule, since the drag has changed the values after
    // that reset.
    if (tuner.is_open()) tuner.undo_range.reset();
    repaint();
}

}  // namespace mv_gui
