/*
 * Defines when two selections mean the same page, gives a page its text key, and holds the
 * constructors and edit entry points of `Root`. An edit clears the pending field message, hands
 * the change to `controller` when a runtime exists, and then asks for a repaint. `runtime` may be
 * null: the edit then reaches no controller, yet the message is still cleared and the repaint
 * still asked for. A message about a field is set through `set_pending_text`, which replaces the
 * previous one.
 */
#include "mv_gui/root_state.hpp"

namespace mv_gui {

using namespace mv_runtime;

// Compares just the fields that the tag gives a meaning to, so two Live selections are equal
// whatever `name` and `section` hold. A new tag needs its own case, since the fall-through answer
// is unequal, even for a selection compared with itself.
bool operator==(const Selection& a, const Selection& b) {
    if (a.tag != b.tag) return false;
    switch (a.tag) {
        case Selection::Tag::Live:
        case Selection::Tag::Adjustments: return true;
        case Selection::Tag::Section: return a.name == b.name;
        case Selection::Tag::AddPick: return a.section == b.section;
        case Selection::Tag::Instance:
        case Selection::Tag::AddKind: return a.section == b.section && a.name == b.name;
    }
    return false;
}

// The prefix keeps the tags apart: the fusion page gives "section:fusion", while the two adding
// steps give "add:" plus the section word, the second with ":" and the name after it.
std::string page_key(const Selection& selection) {
    const std::string_view word = mv_core::section_kind_text(selection.section);
    switch (selection.tag) {
        case Selection::Tag::Live: return "live";
        case Selection::Tag::Adjustments: return "adjustments";
        case Selection::Tag::Section: return "section:" + selection.name;
        case Selection::Tag::Instance: return std::string(word) + ":" + selection.name;
        case Selection::Tag::AddPick: return "add:" + std::string(word);
        case Selection::Tag::AddKind: return "add:" + std::string(word) + ":" + selection.name;
    }
    return "live";
}

Root::Root(std::unique_ptr<RuntimeControl> runtime_, ConfigStore store, std::function<void()> repaint)
    : runtime(std::move(runtime_)),
      controller(std::move(store)),
      snapshot(mv_core::TrackingSnapshot::initial(mv_core::MonotonicClock::now())),
      repaint_fn(std::move(repaint)) {}

Root::Root(mv_ui::App& app, std::unique_ptr<RuntimeControl> runtime_, ConfigStore store, RootStart start)
    : Root(std::move(runtime_), std::move(store), std::move(start.repaint)) {
    // The controller and the empty snapshot are built above; what follows
    // keeps the order the start-up relies on: the view settings before the
    // filter field that shows their text. The filter's subscription and the
    // quit handler are added by the start-up, which owns both handlers.
    view = load_view_settings(start.view_settings);
    auto filter = app.new_view<mv_ui::TextState>();
    filter->buffer.set_text(view.filter);
    live.filter_input = std::move(filter);
    // Set directly, not through `navigate`, as a new root has no menu, draft or rename to clear.
    if (start.open_settings) selection = Selection::section_page("fusion");
    // `refresh_tick` measures the time since the last repaint from this value.
    last_repaint = start.now;
}

void Root::edit_toggle_instance_enabled(std::string label, std::string_view section, std::string_view name,
                                        bool enabled) {
    pending_text.reset();
    if (runtime) controller.toggle_instance_enabled(*runtime, std::move(label), section, name, enabled);
    repaint();
}

void Root::edit_remove_instance(std::string label, std::string_view section, std::string_view name) {
    pending_text.reset();
    if (runtime) controller.remove_instance(*runtime, std::move(label), section, name);
    repaint();
}

void Root::edit_toggle_rule_enabled(std::string label, std::string_view rule, bool enabled) {
    pending_text.reset();
    if (runtime) controller.toggle_rule_enabled(*runtime, std::move(label), rule, enabled);
    repaint();
}

void Root::edit_remove_rule(std::string label, std::string_view rule) {
    pending_text.reset();
    if (runtime) controller.remove_rule(*runtime, std::move(label), rule);
    repaint();
}

void Root::edit_rule_range(std::string label, std::string_view rule, RangeMode range) {
    pending_text.reset();
    if (runtime) controller.set_rule_range(*runtime, std::move(label), rule, range);
    repaint();
}

// False also stands for a missing runtime, so the caller can't take it as a refusal by the
// controller alone.
bool Root::edit_rename_instance(std::string label, std::string_view section, std::string_view old_name,
                                std::string_view new_name) {
    pending_text.reset();
    bool renamed = false;
    if (runtime) renamed = controller.rename_instance(*runtime, std::move(label), section, old_name, new_name);
    repaint();
    return renamed;
}

void Root::edit_rename_rule(std::string label, std::string_view old_name, std::string_view new_name) {
    pending_text.reset();
    if (runtime) controller.rename_rule(*runtime, std::move(label), old_name, new_name);
    repaint();
}

// `key` says what the message belongs to; `dismiss_action` and `undo_action` treat the key
// "rename" apart from the others. The status line, when asked for, gets the same words as an error
// without an undo pill.
void set_pending_text(Root& root, std::string key, std::string_view message, PendingShown shown) {
    root.pending_text = PendingText{std::move(key), std::string(message)};
    if (shown == PendingShown::FieldAndStatusLine)
        root.controller.set_status(std::string(message), StatusKind::Error, UndoPill::Hidden);
    root.repaint();
}

}  // namespace mv_gui
