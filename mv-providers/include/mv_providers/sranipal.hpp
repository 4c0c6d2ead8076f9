#pragma once

// The `sranipal` provider kind's settings side: lips from a VIVE Facial
// Tracker plugged into this PC, through a lip engine. The tracker gives
// nothing without one, so the lip model is required.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mv_base/result.hpp"
#include "mv_core/module.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_providers/engines/lip_engine.hpp"
#include "vive_facial_tracker/device.hpp"

namespace mv_providers {

// The validation message on `lip.model`.
inline constexpr std::string_view kTrackerNeedsLipModel =
    "the VIVE tracker needs a lip model (convert one with mirava --extract-lip-model)";

struct SranipalSettings {
    std::string device;  // part of the tracker's path or name; empty: the first one
    std::string view = "auto";
    mv_formats::TomlTable lip;  // the default names no model

    SranipalSettings();
    static mv_base::Result<SranipalSettings> from_toml(const mv_formats::TomlValue& value);
    mv_base::Result<mv_formats::TomlTable> to_toml() const;
};

// What the tracker's run takes.
class SranipalProvider final : public mv_core::Provider {
public:
    LipEngineSpec lip_engine;
    std::optional<std::string> device_filter;  // as configured, blanks and case kept
    // None for "auto": the run picks by the engine.
    std::optional<vive_facial_tracker::TrackerView> view;

    std::string id() const override { return "sranipal"; }
    mv_core::CapabilitySet capabilities() const override { return mv_core::CapabilitySet::lip(); }
    mv_base::Result<void> run(mv_core::ProviderContext context) override;
};

// The kind's operations, for add_provider_kind.
struct SranipalKind {
    static mv_core::ModuleDescriptor describe();
    // One problem on `lip.model` unless it is a non-empty text.
    static mv_core::SettingIssues validate(const mv_formats::TomlTable& settings, const mv_formats::TomlTable& engines);
    // Lips, whatever the settings.
    static mv_core::CapabilitySet capabilities(const mv_formats::TomlTable& settings);
    // Fails, in this order, on decoding, the lip table, a missing lip model
    // and an unknown view.
    static mv_base::Result<std::unique_ptr<mv_core::Provider>> build(const mv_formats::TomlTable& settings,
                                                                    const mv_formats::TomlTable& engines);
};

}  // namespace mv_providers
