#pragma once

// The texts of --print-config, --print-defaults and --list-modules.

#include <string>

#include "mv_runtime/config.hpp"

namespace mv_app {

std::string render_effective_config(const mv_runtime::Config& config, const mv_core::ModuleRegistry& registry);

// Appends one settings table's lines; `table_key` is the TOML header path of
// the table, already quoted where a key needs it.
void render_settings_block(std::string& out, const std::string& table_key, const mv_core::ModuleDescriptor& descriptor,
                           const mv_formats::TomlTable& settings, const mv_core::ModuleRegistry& registry);

// The default configuration plus every provider kind of `registry` but the
// demo, switched off.
mv_formats::TomlTable print_defaults_table(const mv_core::ModuleRegistry& registry);

std::string render_module_list(const mv_core::ModuleRegistry& registry);

}  // namespace mv_app
