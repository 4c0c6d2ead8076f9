#pragma once

// Module kinds, capabilities and new instances in words, and the device
// choices of the add flow. Pure functions over borrowed data.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mv_core/module.hpp"
#include "mv_core/settings.hpp"
#include "mv_formats/toml_value.hpp"

namespace mv_gui {

struct ModuleChoiceGroup {
    std::string label;
    std::string note;
    std::vector<mv_core::ModuleDescriptor> kinds;
};

// What a provider of this kind can feed at all: its defaults asked once as
// they are and once as if a lip model file were set.
mv_core::CapabilitySet kind_capabilities(const mv_core::ModuleRegistry& registry,
                                         const mv_core::ModuleDescriptor& descriptor);
// "Eyes and lips", "Eyes", "Lips" or "".
std::string capability_phrase(mv_core::CapabilitySet set);
// The settings an instance added from this draft starts with.
mv_formats::TomlTable values_with_add_draft(const mv_core::ModuleDescriptor& descriptor,
                                            const std::map<std::string, mv_formats::TomlValue>& draft);
std::string module_summary(const mv_core::ModuleDescriptor& descriptor);
// "VRChat (OSC)" after "VRChat" gives "OSC".
std::string label_suffix_in_parens(std::string_view text, const mv_core::ModuleDescriptor& descriptor);
// The kinds of a section grouped by device, groups by lower-cased label.
std::vector<ModuleChoiceGroup> module_choice_rows(const mv_core::ModuleRegistry& registry,
                                                  mv_core::SectionKind section);

}  // namespace mv_gui
