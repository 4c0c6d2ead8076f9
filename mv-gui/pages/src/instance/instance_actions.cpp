/*
 * Carries out the rename, on/off and remove clicks of the instance page and collects the runtime
 * state its drawing needs. start_rename just marks one instance in root.rename, and renames()
 * tells the page on its next drawing which title becomes a field. Switching and removing pass
 * through the Root's edit calls, with a label for the change.
 */
#include "mv_gui/instance_actions.hpp"

#include "mv_gui/root_view.hpp"
#include "mv_gui/text_commit.hpp"

namespace mv_gui {

using namespace mv_runtime;

std::string renaming_key(std::string_view section, std::string_view name) {
    std::string key(section);
    key += '.';
    key += name;
    return key;
}

bool renames(const RenameState& rename, std::string_view section, std::string_view name) {
    // Compared piece by piece: a name may hold dots.
    if (!rename.renaming) return false;
    const std::string_view key = *rename.renaming;
    // The length test comes first and keeps the index in range. "providers" and "a.b" need 9 + 1 +
    // 3 = 13 characters, as "providers.a.b" has.
    return key.size() == section.size() + 1 + name.size() && key.starts_with(section) &&
           key[section.size()] == '.' && key.ends_with(name);
}

void start_rename(Root& root, mv_core::SectionKind section, std::string_view name) {
    root.rename.renaming = renaming_key(section_table(section), name);
    root.rename.focus_field = "rename-" + std::string(section_table(section)) + "-" + std::string(name);
    root.repaint();
}

void toggle_instance(Root& root, std::string_view section, std::string_view name, std::string_view title,
                     bool shown_enabled) {
    // shown_enabled is the state before the click, so true reads "off".
    std::string label = "Turned " + std::string(title) + (shown_enabled ? " off" : " on");
    root.edit_toggle_instance_enabled(std::move(label), section, name, shown_enabled);
}

void remove_instance(Root& root, std::string_view section, std::string_view name, std::string_view title,
                     mv_ui::Context<Root>& cx) {
    navigate(root, Selection::live(), cx);
    root.edit_remove_instance("Removed " + std::string(title), section, name);
}

InstanceLiveState read_instance_live_state(const RuntimeControl& runtime, const InstanceConfig& instance) {
    InstanceLiveState live;
    const bool provider = instance.section == mv_core::SectionKind::Provider;
    const ModuleStates states = runtime.module_states();
    // Without an entry the state stays empty; an enabled instance then reads "Not running".
    if (auto found = states.find(ModuleKeyView{instance.section, instance.name}); found != states.end())
        live.state = found->second;
    if (provider) live.statuses = runtime.provider_statuses(instance.name);
    live.owners = runtime.owners();
    live.now = runtime.supervisor_now();
    return live;
}

}  // namespace mv_gui
