#pragma once

// The lip-engine factory: every provider with a camera builds its engine here.

#include <memory>

#include "mv_base/result.hpp"
#include "mv_core/module.hpp"
#include "mv_providers/engines/lip_engine.hpp"

namespace mv_providers {

// The engine that `settings.kind` names (SRanipal-net, or Babble for any other
// kind), loaded from its model file; a load error is returned unchanged.
mv_base::Result<std::unique_ptr<mv_core::Engine>> create_lip_engine(const LipEngineSpec& settings);

}  // namespace mv_providers
