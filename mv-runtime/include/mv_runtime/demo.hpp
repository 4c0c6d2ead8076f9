#pragma once

// The demo provider: synthetic eyes and lips from sine waves of the elapsed
// time, for trying consumers, fusion and rules without hardware.

#include <memory>
#include <string_view>

#include "mv_core/module.hpp"

namespace mv_runtime {

// The demo's kind id; --demo runs it in place of every configured provider.
inline constexpr std::string_view kDemoKind = "demo";

mv_core::ModuleDescriptor demo_descriptor();

// The provider kind, as the registry holds it.
std::shared_ptr<const mv_core::Module> demo_module();

struct DemoSamples {
    mv_core::EyeSample eye;
    mv_core::LipSample lip;
};

// The samples at `t` seconds after the start of a run.
DemoSamples demo_samples(float t);

}  // namespace mv_runtime
