/*
 * Decides when two selections mean the same page, gives each page its string key, and runs the
 * edits that start from the root. Both renames follow one order: drop the pending text, let the
 * controller do the work if there is a runtime, then repaint.
 */
#include "mirava/gui/root_state.hpp"

namespace mirava::gui {

// Compares only the fields that the tag uses, so two `AddPick` selections of one section are equal
// even if their names differ.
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
    : runtime(std::move(runtime_)), controller(std::move(store)), repaint_fn(std::move(repaint)) {}

// Without a runtime nothing is renamed and the result is false, yet the pending text still goes
// and the window repaints.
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

// Replaces any earlier pending text. The message is copied twice, into the pending entry and the
// controller's status, so the caller's view need not last.
void set_pending_text(Root& root, std::string key, std::string_view message) {
    root.pending_text = PendingText{std::move(key), std::string(message)};
    root.controller.set_status(std::string(message), true, false);
    root.repaint();
}

}  // namespace mirava::gui
