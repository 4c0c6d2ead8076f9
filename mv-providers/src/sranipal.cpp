#include "mv_providers/sranipal.hpp"

#include "mv_base/error.hpp"
#include "mv_core/config_fields.hpp"
#include "mv_providers/engines.hpp"
#include "mv_providers/provider_kind.hpp"
#include "mv_providers/settings_record.hpp"

namespace mv_providers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

SranipalSettings::SranipalSettings() : lip(default_lip_table()) {}

Result<SranipalSettings> SranipalSettings::from_toml(const TomlValue& value) {
    SranipalSettings s;
    const RecordField fields[] = {
        record_field("device", s.device, read_text_field),
        record_field("view", s.view, read_text_field),
        record_field("lip", s.lip, read_table_field),
    };
    MV_TRY(decode_settings(value, "SranipalSettings", fields));
    return s;
}

Result<TomlTable> SranipalSettings::to_toml() const {
    TomlTable t;
    t.emplace("device", TomlValue(device));
    t.emplace("view", TomlValue(view));
    t.emplace("lip", TomlValue(lip));
    return t;
}

Result<void> SranipalProvider::run(ProviderContext) {
    return Error::message("the VIVE Facial Tracker provider is not part of this build");
}

ModuleDescriptor SranipalKind::describe() {
    auto d = new_module_descriptor<SranipalSettings>(SectionKind::Provider, "sranipal", "VIVE Facial Tracker");
    d.description = "Lips from the HTC VIVE Facial Tracker, read directly (close SRanipal first), through a lip engine.";
    d.summary = "Lips from the tracker plugged into this PC, with a lip model.";
    d.sort_weight = 10;
    return std::move(d)
        .with_setup_steps({"Plug the tracker into this PC.", "Close SRanipal, so the tracker is free to read.",
                           "Choose a lip model below. The tracker gives nothing without one."})
        .with_setup_fields({"lip.model"}, {"lip.model"})
        .with_fields({
            field_spec("device", "Device", "Part of the tracker's path or name. Empty uses the first one found.",
                       SettingKind::Text{}, Restart::Yes, Advanced::Yes),
            field_spec("view", "View",
                       "What the engine sees. Auto uses both cameras for sranipal_net and the left one for babble.",
                       SettingKind::Choice{{{"auto", "Auto"},
                                            {"both", "Both cameras"},
                                            {"left", "Left camera"},
                                            {"right", "Right camera"},
                                            {"raw", "Raw frame"}}},
                       Restart::Yes, Advanced::Yes),
            field_spec("lip", "Lip engine", "", SettingKind::EngineTable{}, Restart::Yes, Advanced::No),
        });
}

SettingIssues SranipalKind::validate(const TomlTable& settings, const TomlTable&) {
    SettingIssues issues;
    if (!lip_model_named(settings)) issues.emplace_back("lip.model", std::string(kTrackerNeedsLipModel));
    return issues;
}

CapabilitySet SranipalKind::capabilities(const TomlTable&) { return CapabilitySet::lip(); }

Result<std::unique_ptr<Provider>> SranipalKind::build(const TomlTable& settings, const TomlTable& engines) {
    auto decoded = SranipalSettings::from_toml(TomlValue(settings));
    if (!decoded.ok()) return decoded.release_error();
    SranipalSettings s = decoded.release_value();
    auto lip = MV_TRY(read_lip_table(settings_subtable(settings, "lip"), engines));
    if (!lip) return Error::message("lip.model: the VIVE tracker needs a lip model");
    auto provider = std::make_unique<SranipalProvider>();
    provider->lip_engine = std::move(*lip);
    if (s.view != "auto") provider->view = MV_TRY(vive_facial_tracker::parse_tracker_view(s.view));
    if (!s.device.empty()) provider->device_filter = std::move(s.device);
    return std::unique_ptr<Provider>(std::move(provider));
}

}  // namespace mv_providers
