#pragma once

// An edit of one configuration value by key path, as the window makes it.

#include "mv_runtime/config_store.hpp"
#include "mv_core/module.hpp"
#include "mv_formats/toml_value.hpp"

namespace mv_runtime {

// Whether `key_path` names a run-only setting of a module instance in the
// store's values: `<section>.<name>.<key>` where the instance's `type` has a
// field `key` marked run-only.
bool is_run_only_setting(const ConfigStore& store, const mv_core::ModuleRegistry& registry, const KeyPath& key_path);

// Sets the value: a run-only setting as a run-time override, which reaches
// the configuration in force but never the file (a value typed into the
// file by hand stays as written); any other one in the store's values.
void edit_setting(ConfigStore& store, const mv_core::ModuleRegistry& registry, const KeyPath& key_path,
                  mv_formats::TomlValue value);

}  // namespace mv_runtime
