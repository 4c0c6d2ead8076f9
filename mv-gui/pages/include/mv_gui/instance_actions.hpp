#pragma once

// What the instance page's controls do to the root view: start a rename,
// switch the instance on or off, remove it,
// and the once-per-frame copy of what the running system says about it.

#include <string>
#include <string_view>

#include "mv_gui/instance_status.hpp"
#include "mv_gui/root_state.hpp"
#include "mv_gui/runtime_control.hpp"
#include "mv_ui/view.hpp"

namespace mv_gui {

// The key `RenameState::renaming` holds while the title of this instance is edited.
std::string renaming_key(std::string_view section, std::string_view name);
bool renames(const RenameState& rename, std::string_view section, std::string_view name);

// "rename": the title of this instance becomes the rename field; a rename of
// another instance ends (the text a refused rename left stays).
void start_rename(Root& root, mv_core::SectionKind section, std::string_view name);

// The Enabled switch, labelled by the state it showed: "Turned <title> off"
// when it was on.
void toggle_instance(Root& root, std::string_view section, std::string_view name, std::string_view title,
                     bool shown_enabled);

// "remove-instance": Live first, then the removal as one undo step.
void remove_instance(Root& root, std::string_view section, std::string_view name, std::string_view title,
                     mv_ui::Context<Root>& cx);

// The instance's module state, its provider record, the fusion owners and
// the supervisor's clock, each copied once.
InstanceLiveState read_instance_live_state(const RuntimeControl& runtime, const mv_runtime::InstanceConfig& instance);

}  // namespace mv_gui
