#include "mv_providers/registration.hpp"

#include "mv_providers/babble/baballonia.hpp"
#include "mv_providers/babble/frame.hpp"
#include "mv_providers/engines.hpp"
#include "mv_providers/livelink.hpp"
#include "mv_providers/mvruntime/settings.hpp"
#include "mv_providers/omnicept.hpp"
#include "mv_providers/provider_kind.hpp"
#include "mv_providers/sranipal.hpp"
#include "mv_providers/steamlink_eyes.hpp"
#include "mv_providers/varjo/provider.hpp"

namespace mv_providers {

void register_provider_modules(mv_core::ModuleRegistry& registry) {
    registry.add_section(engines_descriptor());
    registry.add_engine(babble_engine_descriptor());
    registry.add_engine(sranipal_net_engine_descriptor());
    // Provider kinds join here, one add_provider_kind<…>(registry) line each,
    // in this order as they are built: omnicept, sranipal, varjo, livelink,
    // baballonia, babble_frame, mvruntime, steamlink_eyes. A configuration
    // naming a kind not yet here gets "no provider '…' in this build".
    add_provider_kind<OmniceptKind>(registry);
    add_provider_kind<SranipalKind>(registry);
    add_provider_kind<varjo::VarjoKind>(registry);
    add_provider_kind<LiveLinkKind>(registry);
    add_provider_kind<BaballoniaKind>(registry);
    add_provider_kind<BabbleFrameKind>(registry);
    add_provider_kind<MvruntimeKind>(registry);
    add_provider_kind<SteamlinkEyesKind>(registry);
}

}  // namespace mv_providers
