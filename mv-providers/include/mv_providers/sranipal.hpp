#pragma once

// The `sranipal` provider kind's settings side: lips from a VIVE Facial
// Tracker plugged into this PC, through a lip engine. The tracker gives
// nothing without one, so the lip model is required.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mv_base/cancel.hpp"
#include "mv_base/result.hpp"
#include "mv_core/image.hpp"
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

// What the tracker's run takes. A run without lips requested waits for its
// stop and touches nothing; otherwise it creates the engine, opens the
// tracker and streams its frames to the engine's inference thread until the
// stop, the tracker's failure or five seconds without a frame.
class SranipalProvider final : public mv_core::Provider {
public:
    LipEngineSpec lip_engine;
    std::optional<std::string> device_filter;  // as configured, blanks and case kept
    // None for "auto": the run picks by the engine.
    std::optional<vive_facial_tracker::TrackerView> view;
    // Where trackers are listed and opened, and the clock of the tracker's
    // command exchanges; null: this platform's drivers and the real clock.
    vive_facial_tracker::DriverProvider* drivers = nullptr;
    vive_facial_tracker::Clock* clock = nullptr;

    std::string id() const override { return "sranipal"; }
    mv_core::CapabilitySet capabilities() const override { return mv_core::CapabilitySet::lip(); }
    mv_base::Result<void> run(mv_core::ProviderContext context) override;
};

// The view a run cuts: the configured one, else the whole frame for the
// SRanipal-net engine (it takes both eyes' views) and the left view for
// Babble's single-camera model.
vive_facial_tracker::TrackerView sranipal_view_in_use(std::optional<vive_facial_tracker::TrackerView> configured,
                                                      LipEngineKind kind);

// How long one read waits for a frame.
inline constexpr std::chrono::milliseconds kTrackerReadWait{200};
inline constexpr std::chrono::milliseconds kTrackerSilenceLimit{5000};

// Reads frames until `stop` fires (success), a read fails (its error) or
// `limit` passes on `clock` without a frame ("no frames from the tracker for
// 5s"), however many empty or damaged reads came in between.
// Both and Raw frames are published as read, without a copy; Left and Right
// are cut to 400 × 400.
mv_base::Result<void> pump_tracker_frames(vive_facial_tracker::FrameSource& tracker,
                                          vive_facial_tracker::TrackerView view, const mv_core::GrayFrameWatch& frames,
                                          const mv_base::CancelToken& stop, std::chrono::milliseconds limit,
                                          vive_facial_tracker::Clock& clock = vive_facial_tracker::system_clock());

// The streaming half of a run: the engine on its inference thread, the
// pump, then the tracker closed (its switch-off sequence), the inference
// thread stopped and joined, and on a pump error Lost for lips, which is
// then the last lip status of the run.
mv_base::Result<void> run_tracker_stream(std::unique_ptr<vive_facial_tracker::FrameSource> tracker,
                                         vive_facial_tracker::TrackerView view, std::unique_ptr<mv_core::Engine> engine,
                                         const mv_core::ProviderContext& context,
                                         std::chrono::milliseconds limit = kTrackerSilenceLimit,
                                         vive_facial_tracker::Clock& clock = vive_facial_tracker::system_clock());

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
