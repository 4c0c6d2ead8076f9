/*
 * Reads the VIVE Facial Tracker and feeds its pictures to a lip engine. SranipalKind checks the
 * settings and builds the provider; run() makes the engine, opens the tracker and hands both to
 * run_tracker_stream(). There the calling thread pumps frames into a shared slot while an
 * inference thread takes them out. The stream ends on a stop, a read error or a long gap without
 * frames, and the tracker is released before the inference thread is joined.
 */
#include "mv_providers/sranipal.hpp"

#include <utility>

#include "mv_base/duration.hpp"
#include "mv_base/error.hpp"
#include "mv_base/log.hpp"
#include "mv_core/config_fields.hpp"
#include "mv_providers/engines.hpp"
#include "mv_providers/engines/factory.hpp"
#include "mv_providers/engines/inference_thread.hpp"
#include "mv_providers/provider_kind.hpp"
#include "mv_providers/settings_record.hpp"

namespace mv_providers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

SranipalSettings::SranipalSettings() : lip(default_lip_table()) {}

// Used for reading and writing alike, so a new key needs one entry here and a matching field in
// describe().
constexpr auto kSranipalFields = std::tuple{
    settings_field("device", &SranipalSettings::device),
    settings_field("view", &SranipalSettings::view),
    settings_field("lip", &SranipalSettings::lip),
};

Result<SranipalSettings> SranipalSettings::from_toml(const TomlValue& value) {
    return read_settings(value, "SranipalSettings", kSranipalFields, kSettingsWording);
}

Result<TomlTable> SranipalSettings::to_toml() const { return write_settings(*this, kSranipalFields); }

namespace {

namespace vft = vive_facial_tracker;

constexpr const char* kTarget = "mv_providers::sranipal";

}  // namespace

// A view set by the user wins whatever the engine. Unset, SranipalNet gets both cameras and any
// other engine the left one.
vft::TrackerView sranipal_view_in_use(std::optional<vft::TrackerView> configured, LipEngineKind kind) {
    if (configured) return *configured;
    return kind == LipEngineKind::SranipalNet ? vft::TrackerView::Both : vft::TrackerView::Left;
}

// Returns success only when stopped. A read error ends it at once, while empty reads are put up
// with until the limit has passed since the last frame. That gap is looked at only after an empty
// read, so the end can come about one read wait late.
Result<void> pump_tracker_frames(vft::FrameSource& tracker, vft::TrackerView view, const GrayFrameWatch& frames,
                                 const CancelToken& stop, std::chrono::milliseconds limit, vft::Clock& clock) {
    // Time, not reads: a damaged buffer comes back at once, so counting a
    // full wait per empty read ended a stream after a short hiccup.
    auto last_frame = clock.now();
    while (!stop.is_cancelled()) {
        auto read = MV_TRY(tracker.read_tracker_frame(kTrackerReadWait));
        if (!read) {
            if (clock.now() - last_frame >= limit)
                return Error::format("no frames from the tracker for {}", format_duration(limit));
            continue;
        }
        // Both and Raw send the whole frame on unchanged; the other views are cut out into a
        // picture of their own.
        if (view == vft::TrackerView::Both || view == vft::TrackerView::Raw) {
            // The read's buffer becomes the picture: 320,000 bytes, never copied here.
            frames.send(GrayFrame{std::move(read->bytes), vft::kFrameRowBytes, vft::kFrameRows});
        } else {
            frames.send(vft::extract_tracker_view(read->bytes, view));
        }
        // Restarted by every frame, so the limit covers one gap and not the sum of several: with a
        // limit of 3 s, two gaps of 2 s do not end the stream.
        last_frame = clock.now();
    }
    return {};
}

// Takes over the tracker and the engine, and neither outlives the call. The clock is passed in
// because the silence limit is measured on it.
Result<void> run_tracker_stream(std::unique_ptr<vft::FrameSource> tracker, vft::TrackerView view,
                                std::unique_ptr<Engine> engine, const ProviderContext& context,
                                std::chrono::milliseconds limit, vft::Clock& clock) {
    GrayFrameWatch frames(std::nullopt);
    // The thread runs on a child of the instance's token, which its handle
    // fires and joins on every way out of here: the supervisor keeps the
    // instance's token alive across restarts, so it alone would not end it.
    auto inference = MV_TRY(spawn_inference_thread(std::move(engine), frames, context));
    // Kept in a variable and not returned early, so that a failed stream goes through the same
    // shutdown as a stopped one.
    Result<void> pumped = pump_tracker_frames(*tracker, view, frames, context.stop_token, limit, clock);
    tracker.reset();  // stream stopped, tracking off, IR LEDs off
    // Joined before the Lost goes out: an inference still running would
    // otherwise send the engine's status after it, and the lips would show
    // that instead of the failure until the next run.
    inference.stop();
    // A plain stop sends no status; only a failure shows the lips as lost.
    if (!pumped.ok()) context.send_status(TrackingCapability::Lip, ModuleStatus::lost(pumped.error().message()));
    return pumped;
}

// Without a request for lips it only waits for the stop and never opens the tracker.
Result<void> SranipalProvider::run(ProviderContext context) {
    const CancelToken& stop = context.stop_token;
    if (!context.capabilities.contains(TrackingCapability::Lip)) {
        mv_base::idle_until_cancelled(stop);
        return {};
    }
    context.send_status(TrackingCapability::Lip, ModuleStatus::starting());
    const vft::TrackerView view_in_use = sranipal_view_in_use(view, lip_engine.kind);
    // Made before the tracker is opened, so a model that fails to load leaves the device
    // untouched.
    std::unique_ptr<Engine> engine = MV_TRY(create_lip_engine(lip_engine));

    // Views the text held in device_filter, which has to stay unchanged while the tracker is being
    // opened. Unset, no selector is passed.
    std::optional<std::string_view> selector;
    if (device_filter) selector = *device_filter;
    // Drivers and clock fall back to the platform's own unless the provider was given others. The
    // stream below has to use the same choice of clock.
    auto opened = vft::open_tracker(drivers ? *drivers : vft::platform_drivers(), selector,
                                    vft::TrackerOpenOptions{true, true, std::nullopt},
                                    clock ? *clock : vft::system_clock());
    if (!opened.ok()) {
        context.send_status(TrackingCapability::Lip, ModuleStatus::lost(opened.error().message()));
        engine.reset();
        return opened.release_error();
    }
    auto tracker = std::make_unique<vft::ViveTrackerCamera>(opened.release_value());
    // Logged before the moves below, which leave both tracker and engine empty.
    log::info(kTarget, "sranipal: {} ({} view) → {}", tracker->device().friendly_name,
              vft::tracker_view_display_name(view_in_use), engine->name());
    return run_tracker_stream(std::move(tracker), view_in_use, std::move(engine), context, kTrackerSilenceLimit,
                              clock ? *clock : vft::system_clock());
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

// Tells the user about a missing model at the setting itself. build() checks again, since it can
// be called with settings that were never validated.
SettingIssues SranipalKind::validate(const TomlTable& settings, const TomlTable&) {
    SettingIssues issues;
    if (!lip_model_named(settings)) issues.emplace_back("lip.model", std::string(kTrackerNeedsLipModel));
    return issues;
}

// Fixed, whatever the settings say: without a lip model there is no provider at all.
CapabilitySet SranipalKind::capabilities(const TomlTable&) { return CapabilitySet::lip(); }

// Fails on settings that do not decode, on a missing lip engine and on an unknown view name. No
// device is opened here; that waits for run().
Result<std::unique_ptr<Provider>> SranipalKind::build(const TomlTable& settings, const TomlTable& engines) {
    auto decoded = SranipalSettings::from_toml(TomlValue(settings));
    if (!decoded.ok()) return decoded.release_error();
    SranipalSettings s = decoded.release_value();
    auto lip = MV_TRY(read_lip_table(settings_subtable(settings, "lip"), engines));
    if (!lip) return Error::message("lip.model: the VIVE tracker needs a lip model");
    auto provider = std::make_unique<SranipalProvider>();
    provider->lip_engine = std::move(*lip);
    // With "auto" the view stays unset, and run() picks it from the engine's kind.
    if (s.view != "auto") provider->view = MV_TRY(vive_facial_tracker::parse_tracker_view(s.view));
    // An empty text must not become a filter; left unset, it lets the open take any tracker.
    if (!s.device.empty()) provider->device_filter = std::move(s.device);
    return std::unique_ptr<Provider>(std::move(provider));
}

}  // namespace mv_providers
