#pragma once

// The consumer kinds: their descriptors, checks, builds and registration.

#include "mv_core/module.hpp"

namespace mv_consumers {

mv_core::ModuleDescriptor vrchat_descriptor();
mv_core::ModuleDescriptor vrchat_oscquery_descriptor();
mv_core::ModuleDescriptor console_descriptor();

// The `vrchat` kind's own check of a merged settings table: `host` and
// `port` must make a socket address, and a set `avatar` must exist.
mv_core::SettingIssues validate_vrchat_settings(const mv_formats::TomlTable& settings);

// Each enters its kind under a copy of the descriptor's id, replacing any
// kind already there.
void register_vrchat_module(mv_core::ModuleRegistry& registry, mv_core::ModuleDescriptor descriptor);
void register_vrchat_oscquery_module(mv_core::ModuleRegistry& registry, mv_core::ModuleDescriptor descriptor);
void register_console_module(mv_core::ModuleRegistry& registry, mv_core::ModuleDescriptor descriptor);

}  // namespace mv_consumers
