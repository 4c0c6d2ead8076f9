#pragma once

// Stand in for the rule card, the settings forms, the new-rule action and
// the add flow's confirm and required-setting check until their own code
// is in this build; each is replaced by the real function and removed.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mirava/config.hpp"
#include "mirava/gui/root_state.hpp"
#include "mv_core/settings.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/view.hpp"

namespace mirava::gui::standin {

mv_ui::Element& rule_card(std::string_view name, const AdjustmentRule& rule);
void create_rule(Root& root);
mv_ui::Element& settings_form(const mv_core::ModuleDescriptor& descriptor, const mv_formats::TomlTable& values);
void confirm_add_instance(Root& root, mv_core::SectionKind section, mv_ui::Context<Root>& cx);
// The first required key of the kind that the draft (over the kind's
// defaults) leaves missing, not a text or empty.
std::optional<std::string> first_missing_required_key(const mv_core::ModuleDescriptor& descriptor,
                                                      const std::map<std::string, mv_formats::TomlValue>& draft);

}  // namespace mirava::gui::standin
