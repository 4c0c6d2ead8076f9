/*
 * Builds the lip engine that the settings ask for: the kind picks the loader, and the model path,
 * mirror flag and backend go to either one. A failed load returns its error, without a try at the
 * other engine.
 */
#include "mv_providers/engines/factory.hpp"

#include <utility>

#include "mv_providers/engines/babble.hpp"
#include "mv_providers/engines/lip_engine.hpp"
#include "mv_providers/engines/sranipal_net.hpp"

namespace mv_providers {

mv_base::Result<std::unique_ptr<mv_core::Engine>> create_lip_engine(const LipEngineSpec& settings) {
    if (settings.kind == LipEngineKind::SranipalNet) {
        std::unique_ptr<mv_core::Engine> engine =
            MV_TRY(load_sranipal_net_engine(lip_model_path(settings.model).string(), settings.input, settings.mirror, settings.backend));
        return engine;
    }
    std::unique_ptr<mv_core::Engine> engine = MV_TRY(load_babble_engine(lip_model_path(settings.model).string(), settings.mirror, settings.backend));
    return engine;
}

}  // namespace mv_providers
