/*
 * Prepares the choices for adding a module: what a kind can track, how it is described, and under
 * which device it is listed. Registry descriptors are copied and sorted, then gathered into groups
 * by label, and the values of a half-filled form are laid over a kind's defaults. The registry
 * itself is not changed, as edits go to copies of its tables.
 */
#include "mv_gui/module_choices.hpp"

#include "mv_gui/lists.hpp"
#include "mv_gui/titles.hpp"

namespace mv_gui {

using mv_formats::TomlTable;
using mv_formats::TomlValue;

mv_core::CapabilitySet kind_capabilities(const mv_core::ModuleRegistry& registry,
                                         const mv_core::ModuleDescriptor& descriptor) {
    if (descriptor.section != mv_core::SectionKind::Provider) return mv_core::CapabilitySet::none();
    auto kind = registry.providers.find(descriptor.id.view());
    if (kind == registry.providers.end() || !kind->second) return mv_core::CapabilitySet::none();
    // The kind is asked twice, with its plain defaults and with a lip model set, and the answers
    // are joined. A capability that depends on the model is therefore listed before the user has
    // chosen one.
    TomlTable with_model = descriptor.defaults;
    if (descriptor.field("lip")) {
        TomlValue& lip = with_model["lip"];
        // An entry that is not a table is replaced, so that as_table() on the next line has one to
        // give.
        if (!lip.is_table()) lip = TomlValue(TomlTable{});
        lip.as_table()->insert_or_assign("model", TomlValue("model"));
    }
    return kind->second->capabilities(descriptor.defaults) | kind->second->capabilities(with_model);
}

std::string capability_phrase(mv_core::CapabilitySet set) {
    std::string phrase;
    for (const auto& label : capability_labels(set)) {
        if (!phrase.empty()) phrase += " and ";
        phrase += label;
    }
    return capitalize_first(phrase);
}

TomlTable values_with_add_draft(const mv_core::ModuleDescriptor& descriptor,
                                const std::map<std::string, TomlValue>& draft) {
    TomlTable values = descriptor.defaults;
    for (const auto& [key, value] : draft) {
        // Keys split at the first dot: "lip.model" sets "model" inside the table "lip", and
        // "a.b.c" sets "b.c" inside "a".
        const size_t dot = key.find('.');
        if (dot == std::string::npos) {
            values.insert_or_assign(key, value);
            continue;
        }
        // try_emplace keeps a table that the defaults already hold, so its other keys survive the
        // draft.
        TomlValue& outer = values.try_emplace(key.substr(0, dot), TomlValue(TomlTable{})).first->second;
        // When the outer value is not a table, it stays as it is and the drafted value is left
        // out.
        if (TomlTable* inner = outer.as_table()) inner->insert_or_assign(key.substr(dot + 1), value);
    }
    return values;
}

std::string module_summary(const mv_core::ModuleDescriptor& descriptor) {
    if (!descriptor.summary.view().empty()) return descriptor.summary.str();
    return std::string(first_sentence(descriptor.description.view()));
}

// With the text "Camera" and the display name "Camera (USB)" this gives "USB". A name that does
// not start with the text gives an empty string.
std::string label_suffix_in_parens(std::string_view text, const mv_core::ModuleDescriptor& descriptor) {
    std::string_view name = descriptor.display_name.view();
    if (!name.starts_with(text)) return {};
    name = trim_white_space(name.substr(text.size()));
    while (!name.empty() && name.front() == '(') name.remove_prefix(1);
    while (!name.empty() && name.back() == ')') name.remove_suffix(1);
    return std::string(name);
}

std::vector<ModuleChoiceGroup> module_choice_rows(const mv_core::ModuleRegistry& registry,
                                                  mv_core::SectionKind section) {
    std::vector<mv_core::ModuleDescriptor> kinds;
    for (const auto* descriptor : registry.descriptors(section)) kinds.push_back(*descriptor);
    // Sorting before grouping fixes both the order of kinds inside a group and which kind opens
    // it.
    sort_module_descriptors(kinds);

    std::vector<ModuleChoiceGroup> groups;
    for (auto& kind : kinds) {
        std::string label = kind.device.view().empty() ? kind.display_name.str() : kind.device.str();
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const ModuleChoiceGroup& g) { return g.label == label; });
        if (group != groups.end()) {
            group->kinds.push_back(std::move(kind));
            continue;
        }
        // The first kind of a group supplies the note for all of it; later kinds add only
        // themselves.
        std::string note = !kind.device_note.view().empty() ? kind.device_note.str()
                           : !kind.summary.view().empty()   ? kind.summary.str()
                                                            : std::string(first_sentence(kind.description.view()));
        groups.push_back({std::move(label), std::move(note), {}});
        groups.back().kinds.push_back(std::move(kind));
    }
    // Groups are reordered by lower-case label, while the kinds within them keep their sorted
    // order.
    if (groups.size() >= 2)
        sort_groups_by_key(groups, [](const ModuleChoiceGroup& g) { return group_sort_key(g.label); });
    return groups;
}

}  // namespace mv_gui
