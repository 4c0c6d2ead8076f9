#pragma once

#include "mv_core/module.hpp"

namespace mv_providers {

// Adds, in order: the fixed section "engines", the lip engines "babble" and
// "sranipal_net", then every provider kind of this build.
void register_provider_modules(mv_core::ModuleRegistry& registry);

}  // namespace mv_providers
