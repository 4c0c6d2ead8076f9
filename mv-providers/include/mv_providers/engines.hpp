#pragma once

// The lip-engine settings: the shared [engines] section and the two engine
// kinds whose tables sit under a provider's `lip` key.

#include "mv_core/settings.hpp"

namespace mv_providers {

mv_core::ModuleDescriptor engines_descriptor();
mv_core::ModuleDescriptor babble_engine_descriptor();
mv_core::ModuleDescriptor sranipal_net_engine_descriptor();

// { type = "sranipal_net" }: the default `lip` table of the providers with a
// lip engine; it names no model, so by default they have none.
mv_formats::TomlTable default_lip_table();

}  // namespace mv_providers
