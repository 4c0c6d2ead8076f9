#pragma once

// The decisions behind the pages the root render builds itself: which
// device groups go to the "For testing" panel, and what the add-confirm bar
// under an add flow says. Pure functions, so that the bar's states and the
// panels can be tested without building a frame.

#include <cstdint>
#include <optional>
#include <string_view>

#include "mv_runtime/config_store.hpp"
#include "mv_gui/module_choices.hpp"
#include "mv_gui/root_state.hpp"
#include "mv_core/settings.hpp"

namespace mv_gui {

// "providers" or "consumers": the configuration table of a section kind that
// the device choice offers.
std::string_view section_table_name(mv_core::SectionKind section);

// Every kind of the group is the demo provider or the console consumer.
bool is_testing_group(const ModuleChoiceGroup& group);

// The group whose label is `label`, or null.
const ModuleChoiceGroup* find_choice_group(const std::vector<ModuleChoiceGroup>& groups, std::string_view label);

enum class AddConfirmState : uint8_t {
    NoMatch,  // the draft's kind is none of the group's
    Missing,  // a required setting is not filled in yet
    First,    // ready; no instance of the kind yet
    Another,  // ready; the configuration already has one
};

// The bar's state for `draft` under `group`, from the first of the group's
// kinds that is the draft's kind.
AddConfirmState add_confirm_state(const ModuleChoiceGroup& group, const AddDraft& draft, const mv_runtime::ConfigStore& store,
                                  mv_core::SectionKind section);

// The hint beside the button.
std::string_view add_confirm_hint(AddConfirmState state);

}  // namespace mv_gui
