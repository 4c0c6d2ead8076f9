/*
 * Collects the module kinds the runtime can build and describes the fusion settings.
 * build_module_registry fills one registry with the fusion section, the provider kinds, the
 * consumer kinds and the demo provider, then hands it out as const, so later readers share it
 * without changing it.
 */
#include "mv_runtime/registry.hpp"

#include "mv_runtime/demo.hpp"
#include "mv_consumers/modules.hpp"
#include "mv_providers/registration.hpp"

namespace mv_runtime {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

namespace {

// Fusion settings reach fusion as new parameters, never as a restart.
FieldSpec fusion_field(const char* key, const char* label, const char* help, SettingKind kind, Advanced advanced) {
    return field_spec(key, label, help, std::move(kind), Restart::No, advanced);
}

}  // namespace

ModuleDescriptor fusion_section_descriptor() {
    // These defaults sit inside the ranges declared below: 500 ms lies in 10 to 60000, and 100 Hz
    // lies in 1 to 1000 and gives a period of 10 ms. Keys here and in the field list have to
    // match, or a field has no default.
    TomlTable defaults{{"eye", TomlValue("auto")},
                       {"lip", TomlValue("auto")},
                       {"stale_ms", TomlValue(500)},
                       {"tick_hz", TomlValue(100)}};
    ModuleDescriptor d(SectionKind::Section, "fusion", "Fusion", std::move(defaults));
    d.description = "Which provider owns each capability, and when its data counts as stale.";
    return std::move(d).with_fields({
        fusion_field("eye", "Eye tracking from", "A provider instance, auto (the best enabled one) or none.",
                     SettingKind::ProviderInstance{"eye"}, Advanced::No),
        fusion_field("lip", "Lip tracking from", "A provider instance, auto (prefers the VIVE tracker) or none.",
                     SettingKind::ProviderInstance{"lip"}, Advanced::No),
        fusion_field("stale_ms", "Stale after (ms)", "No samples for this long reports the capability as degraded.",
                     SettingKind::Integer{10, 60000}, Advanced::Yes),
        fusion_field("tick_hz", "Publish rate (Hz)",
                     "New fusion settings take effect within one period. Without samples, only status changes are "
                     "published.",
                     SettingKind::Integer{1, 1000}, Advanced::Yes),
    });
}

std::shared_ptr<const ModuleRegistry> build_module_registry() {
    auto registry = std::make_shared<ModuleRegistry>();
    registry->add_section(fusion_section_descriptor());
    mv_providers::register_provider_modules(*registry);
    // Consumer kinds, in this order: vrchat, vrchat_oscquery, console.
    mv_consumers::register_vrchat_module(*registry, mv_consumers::vrchat_descriptor());
    mv_consumers::register_vrchat_oscquery_module(*registry, mv_consumers::vrchat_oscquery_descriptor());
    mv_consumers::register_console_module(*registry, mv_consumers::console_descriptor());
    // Registered under its own kind name, since the runtime looks a provider up by its type text.
    // The demo override writes the type "demo" and depends on finding it here.
    registry->insert_provider(std::string(kDemoKind), demo_module());
    return registry;
}

}  // namespace mv_runtime
