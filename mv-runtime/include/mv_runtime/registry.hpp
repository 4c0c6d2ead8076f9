#pragma once

// The one table of every module kind this build knows.

#include <memory>

#include "mv_core/module.hpp"

namespace mv_runtime {

mv_core::ModuleDescriptor fusion_section_descriptor();

// Built once at start-up; shared read-only afterwards.
std::shared_ptr<const mv_core::ModuleRegistry> build_module_registry();

}  // namespace mv_runtime
