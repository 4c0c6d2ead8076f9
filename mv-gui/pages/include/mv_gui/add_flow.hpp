#pragma once

// The add-device flow's decisions, apart from its drawing: which way of a
// device is chosen and what the draft keeps, the check of the keys a kind
// needs before it can be added, and the confirm that adds the instance. The
// shell's add page and its confirm bar both call these, so the bar and the
// refusal never disagree.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mv_gui/module_choices.hpp"
#include "mv_gui/root_state.hpp"
#include "mv_core/settings.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_ui/view.hpp"

namespace mv_gui {

inline constexpr std::string_view kNeededBeforeAdding = "Needed before adding.";
inline constexpr std::string_view kAddingPrefix = "@adding";

// "provider" or "consumer": the word the flow uses for the section.
std::string_view add_section_word(mv_core::SectionKind section);

// The first of the kind's required keys, in their order, whose value is not
// a non-empty text. The values looked at are those the form shows: the
// kind's defaults with the draft written over them, so a default that is
// already filled in counts.
std::optional<std::string> first_missing_required_key(const mv_core::ModuleDescriptor& kind,
                                                      const std::map<std::string, mv_formats::TomlValue>& draft);

// The device choice of `section` titled exactly `title`, or nothing.
std::optional<ModuleChoiceGroup> find_device_choice(const mv_core::ModuleRegistry& registry,
                                                    mv_core::SectionKind section, std::string_view title);

// Keeps the flow's draft when it still fits the choice (a way of it, or
// nothing chosen yet among several ways), else starts a new one; gives the
// chosen way, or null while none is chosen.
const mv_core::ModuleDescriptor* resolve_add_draft(AddFlowState& flow, const ModuleChoiceGroup& choice);

// A way row's click: the same way again keeps what was entered; another way
// starts over with nothing entered.
void choose_add_way(Root& root, std::string_view kind);

// The confirm bar's "add-confirm": commits a pending text edit, checks the
// required keys (the first missing one gets "Needed before adding." under
// "@adding.<key>"), adds the instance and opens its page. When the new
// instance is not in the configuration in effect (a demo run), it goes back
// to the device list and says the instance is saved, but only when the add
// was applied and saved: an error the controller reported stays shown.
void confirm_add_instance(Root& root, mv_core::SectionKind section, mv_ui::Context<Root>& cx);

}  // namespace mv_gui
