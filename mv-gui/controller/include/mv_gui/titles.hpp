#pragma once

// How the window names module instances and adjustment channels in words.
// Pure functions over borrowed data.

#include <string>
#include <string_view>
#include <vector>

#include "mv_runtime/config.hpp"
#include "mv_runtime/module_key.hpp"
#include "mv_core/adjust.hpp"
#include "mv_core/settings.hpp"

namespace mv_gui {

// The kind's display name for the instance named like its kind, that name
// and the digits for "<kind>_<digits>", else the name itself.
std::string instance_title(const mv_core::ModuleDescriptor* descriptor, std::string_view name,
                           std::string_view kind);

// One label per module key, its instance as the window names it, looked up
// in `config`; a name that no instance has any more is shown as it is.
std::vector<std::string> collect_instance_labels(const std::vector<mv_runtime::ModuleKey>& keys, const mv_runtime::Config& config,
                                                 const mv_core::DescriptorLookup& registry);

// "EyeSquintRight" gives "Eye squint": the side dropped, words split at
// ASCII capitals.
std::string humanize_expression_name(std::string_view name);

// "Eye openness (left)", "Jaw open", "Pupil dilation".
std::string expression_title(mv_core::AdjustChannel channel);

// The first character upper-cased (full mapping: "ß…" gives "SS…"), or
// lower-cased; the rest unchanged.
std::string capitalize_first(std::string_view text);
std::string lowercase_first(std::string_view text);
// A setting's label inside a sentence ("Changed …"): its first letter
// lower-cased unless the first word is an acronym (two capitals: "OSC port");
// units and acronyms further on keep their case ("max send rate (Hz)").
std::string label_in_sentence(std::string_view label);

}  // namespace mv_gui
