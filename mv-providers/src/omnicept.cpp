#include "mv_providers/omnicept.hpp"

#include <algorithm>
#include <cstdint>

#include "mv_base/error.hpp"
#include "mv_core/config_fields.hpp"
#include "mv_providers/engines.hpp"
#include "mv_providers/provider_kind.hpp"
#include "mv_providers/settings_record.hpp"

namespace mv_providers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

OmniceptSettings::OmniceptSettings() : lip(default_lip_table()) {}

Result<OmniceptSettings> OmniceptSettings::from_toml(const TomlValue& value) {
    OmniceptSettings s;
    const RecordField fields[] = {
        record_field("host", s.host, read_text_field),
        record_field("port", s.port, read_u16_field),
        record_field("eye_timeout_ms", s.eye_timeout_ms, read_u64_field),
        record_field("lip", s.lip, read_table_field),
    };
    MV_TRY(decode_settings(value, "OmniceptSettings", fields));
    return s;
}

Result<TomlTable> OmniceptSettings::to_toml() const {
    // TOML integers are signed: a timeout past i64 (only a hand-made record
    // can hold one) has no text.
    if (eye_timeout_ms > static_cast<uint64_t>(INT64_MAX))
        return Error::format("eye_timeout_ms: {} does not fit a TOML integer", eye_timeout_ms);
    TomlTable t;
    t.emplace("host", TomlValue(host));
    t.emplace("port", TomlValue(int64_t{port}));
    t.emplace("eye_timeout_ms", TomlValue(static_cast<int64_t>(eye_timeout_ms)));
    t.emplace("lip", TomlValue(lip));
    return t;
}

CapabilitySet OmniceptProvider::capabilities() const {
    return lip_engine ? CapabilitySet::both() : CapabilitySet::eye();
}

Result<void> OmniceptProvider::run(ProviderContext) {
    return Error::message("the HP Omnicept client is not part of this build");
}

ModuleDescriptor OmniceptKind::describe() {
    auto d = new_module_descriptor<OmniceptSettings>(SectionKind::Provider, "omnicept", "HP Omnicept");
    d.description = "Eyes from the HP Omnicept runtime, and lips from its face camera through a lip engine.";
    d.summary = "Eyes from the headset, and lips from its face camera with a lip model.";
    return std::move(d)
        .with_setup_steps({"Install the HP Omnicept runtime and connect the headset.",
                           "For lips, choose a lip model below. Without one you get eyes only."})
        .with_setup_fields({"lip.model"}, {})
        .with_fields({
            field_spec("host", "Host", "", SettingKind::Text{}, Restart::Yes, Advanced::Yes),
            field_spec("port", "Port", "The runtime's handshake port.", SettingKind::Integer{1, 65535}, Restart::Yes,
                       Advanced::Yes),
            field_spec("eye_timeout_ms", "Eye timeout (ms)", "No eye data for this long reports eyes as degraded.",
                       SettingKind::Integer{50, 60000}, Restart::Yes, Advanced::Yes),
            field_spec("lip", "Lip engine", "Lip tracking from the face camera. Leave the model empty for eyes only.",
                       SettingKind::EngineTable{}, Restart::Yes, Advanced::No),
        });
}

SettingIssues OmniceptKind::validate(const TomlTable&, const TomlTable&) { return {}; }

CapabilitySet OmniceptKind::capabilities(const TomlTable& settings) {
    return lip_model_named(settings) ? CapabilitySet::both() : CapabilitySet::eye();
}

Result<std::unique_ptr<Provider>> OmniceptKind::build(const TomlTable& settings, const TomlTable& engines) {
    auto decoded = OmniceptSettings::from_toml(TomlValue(settings));
    if (!decoded.ok()) return decoded.release_error();
    OmniceptSettings s = decoded.release_value();
    auto lip = MV_TRY(read_lip_table(settings_subtable(settings, "lip"), engines));
    auto provider = std::make_unique<OmniceptProvider>();
    provider->host = std::move(s.host);
    provider->lip_engine = std::move(lip);
    // The field check keeps the timeout within 50..60000; a larger one from a
    // direct build is kept within what a duration holds rather than wrapping.
    provider->eye_timeout = std::chrono::milliseconds(
        static_cast<int64_t>(std::min<uint64_t>(s.eye_timeout_ms, uint64_t{INT64_MAX} / 1'000'000)));
    provider->port = s.port;
    return std::unique_ptr<Provider>(std::move(provider));
}

}  // namespace mv_providers
