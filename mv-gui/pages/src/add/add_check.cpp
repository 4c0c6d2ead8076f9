/*
 * Settles what the add-device flow is about to add and carries out the add, with the draft in
 * `root.add_flow.add_draft` as the shared state. Drawing the page fits the draft to the selected
 * device, a click on a way replaces it, and the confirm step turns it into a configured instance.
 * The search for a missing required setting is one function, used both to refuse the add and to
 * choose the bar's hint, so the two agree.
 */
#include "mv_gui/add_flow.hpp"

#include <algorithm>

#include "mv_gui/root_view.hpp"
#include "mv_gui/text_commit.hpp"

namespace mv_gui {

using namespace mv_runtime;

namespace {

// The value at a dotted key ("lip.model") of a table, or null.
const mv_formats::TomlValue* value_at(const mv_formats::TomlTable& table, std::string_view dotted) {
    // Each turn takes one segment: "lip.model" first finds "lip", enters its table, then finds
    // "model" and returns it. An absent segment, or a non-table before the last one, gives null.
    const mv_formats::TomlTable* current = &table;
    while (true) {
        const size_t dot = dotted.find('.');
        auto found = current->find(std::string(dotted.substr(0, dot)));
        if (found == current->end()) return nullptr;
        if (dot == std::string_view::npos) return &found->second;
        current = found->second.as_table();
        if (!current) return nullptr;
        dotted.remove_prefix(dot + 1);
    }
}

bool is_way_of(const ModuleChoiceGroup& choice, std::string_view kind) {
    return std::any_of(choice.kinds.begin(), choice.kinds.end(),
                       [&](const mv_core::ModuleDescriptor& way) { return way.id == kind; });
}

}  // namespace

std::string_view add_section_word(mv_core::SectionKind section) {
    return section == mv_core::SectionKind::Provider ? "provider" : "consumer";
}

std::optional<std::string> first_missing_required_key(const mv_core::ModuleDescriptor& kind,
                                                      const std::map<std::string, mv_formats::TomlValue>& draft) {
    // Looks at the same table `choose_now` draws its rows from, so the check sees what the form
    // shows.
    const mv_formats::TomlTable shown = values_with_add_draft(kind, draft);
    for (const auto& key : kind.required_fields) {
        const mv_formats::TomlValue* value = value_at(shown, key.view());
        const std::string* text = value ? value->as_string() : nullptr;
        // Only a non-empty string counts as filled in; a number under a required key is reported
        // as missing too.
        if (!text || text->empty()) return key.str();
    }
    return std::nullopt;
}

std::optional<ModuleChoiceGroup> find_device_choice(const mv_core::ModuleRegistry& registry,
                                                    mv_core::SectionKind section, std::string_view title) {
    for (auto& choice : module_choice_rows(registry, section))
        if (choice.label == title) return std::move(choice);
    return std::nullopt;
}

const mv_core::ModuleDescriptor* resolve_add_draft(AddFlowState& flow, const ModuleChoiceGroup& choice) {
    const bool several = choice.kinds.size() > 1;
    const auto& draft = flow.add_draft;
    // A draft survives redraws while it fits this device: with several ways, an undecided (empty)
    // kind or one of theirs; with one way, exactly that kind. Otherwise it is replaced and its
    // settings go with it.
    const bool keep = draft && (several ? draft->kind.empty() || is_way_of(choice, draft->kind)
                                        : !choice.kinds.empty() && choice.kinds.front().id == draft->kind);
    if (!keep) flow.add_draft = AddDraft{several || choice.kinds.empty() ? std::string() : choice.kinds.front().id.str(), {}};
    // The draft is set by now. Null means no way is picked yet; a result points into
    // `choice.kinds`, so `choice` must outlive it.
    for (const auto& way : choice.kinds)
        if (way.id == flow.add_draft->kind) return &way;
    return nullptr;
}

void choose_add_way(Root& root, std::string_view kind) {
    // Clicking the way already chosen keeps the settings entered so far; another way starts with
    // none.
    if (!root.add_flow.add_draft || root.add_flow.add_draft->kind != kind) root.add_flow.add_draft = AddDraft{std::string(kind), {}};
    root.repaint();
}

void confirm_add_instance(Root& root, mv_core::SectionKind section, mv_ui::Context<Root>& cx) {
    // Typing alone writes nothing, so an open text edit is committed before the draft is checked.
    commit_text_edit(root);
    if (!root.runtime || !root.add_flow.add_draft) return;
    const mv_core::ModuleRegistry& registry = root.runtime->registry();
    const mv_core::ModuleDescriptor* kind = registry.descriptor(section, root.add_flow.add_draft->kind);
    if (!kind) return;

    if (auto missing = first_missing_required_key(*kind, root.add_flow.add_draft->settings)) {
        root.pending_text = PendingText{std::string(kAddingPrefix) + "." + *missing, std::string(kNeededBeforeAdding)};
        root.repaint();
        return;
    }

    AddDraft draft = std::move(*root.add_flow.add_draft);
    // Moving the value out leaves the optional engaged, hence the reset. The next draw of the page
    // makes a fresh draft.
    root.add_flow.add_draft.reset();
    const std::string base = kind->display_name.str();
    const std::string table(section_table(section));
    root.pending_text.reset();
    const std::string name =
        root.controller.add_instance(*root.runtime, "Added " + base, table, draft.kind, draft.settings);
    root.repaint();
    if (name.empty()) return;

    const auto& effective = root.controller.effective_config(*root.runtime);
    if (const auto* config = std::get_if<Config>(&effective)) {
        const auto& instances = section == mv_core::SectionKind::Provider ? config->providers : config->consumers;
        // The instance's page is opened only if the running configuration really has it; otherwise
        // the flow returns to the device list.
        if (instances.contains(name)) {
            navigate(root, Selection::instance(section, name), cx);
            return;
        }
    }
    navigate(root, Selection::add_pick(section), cx);
    // A refused apply or a failed save keeps the controller's own status, so
    // the reason stays in view.
    const auto& status = root.controller.status();
    if (status && status->error) return;
    root.controller.set_status("Added " + base + ". It's saved, and runs when you start without --demo.",
                               StatusKind::News, UndoPill::Offered);
    root.repaint();
}

}  // namespace mv_gui
