/*
 * Turns user settings into a running Varjo eye-tracking provider and keeps its gaze loop going
 * until it is stopped or the data dries up. Settings pass through one field table into a typed
 * record; build_varjo clamps and narrows that into the mapping, and run_varjo then opens the
 * session and hands it to poll_gaze_loop with a fresh mapper. The loop sends each mapped sample
 * onward, and sends a status only when it differs from the last one. Failures leave as an error
 * result after a Lost status has been sent, while a requested stop counts as success.
 */
#include "mv_providers/varjo/provider.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "mv_base/error.hpp"
#include "mv_base/log.hpp"
#include "mv_core/config_fields.hpp"
#include "mv_providers/settings_record.hpp"

namespace mv_providers::varjo {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;
using namespace std::chrono_literals;

namespace {

// Misses in a row before the status turns Degraded and polling slows to
// about once a second; past the give-up count the run fails and the
// supervisor restarts it with its back-off (about 30 s after gaze stopped).
constexpr uint32_t kMissesBeforeDegraded = 50;
// Compared with >, so the 80th miss in a row ends the run. Misses 50 to 79 are each followed by a
// slow wait, which makes 30 of them, or about 30 s on top of the first half second at 100 Hz.
constexpr uint32_t kMissesBeforeGivingUp = 79;
// The loop also waits its normal interval before each poll, so at 100 Hz a slow round takes 990 +
// 10 = 1000 ms.
constexpr auto kSlowPoll = 990ms;

// A setting as a 32-bit float; values beyond float's range saturate (a plain
// conversion would be undefined).
float narrow(double value) {
    // A double holds the largest float exactly, so the comparison below has no rounding error at
    // the limit.
    constexpr double kMax = std::numeric_limits<float>::max();
    // Only finite values are clamped: 1e39 becomes the largest float, while infinities and NaN go
    // on to the plain conversion, which keeps them as they are.
    if (std::isfinite(value) && std::fabs(value) > kMax) return value > 0 ? float(kMax) : -float(kMax);
    return static_cast<float>(value);
}

// Every setting is read when the provider is built, so each restarts it.
FieldSpec field(const char* key, const char* label, const char* help, SettingKind kind, Advanced advanced) {
    return field_spec(key, label, help, std::move(kind), Restart::Yes, advanced);
}

SettingKind fraction() { return SettingKind::Float{0.0, 1.0, 0.01}; }

// Shared by run_varjo and poll_gaze_loop, because the loop compares whole statuses: a different
// wording in one of them would make the same warning go out twice.
const char* const kNotCalibrated = "gaze not calibrated: run the calibration in Varjo Base";

// Polls until the wait reports a stop (success) or too many polls in a row give no sample (error).
// The caller must already have sent the not-calibrated status when calibrated is false, since the
// loop takes it as sent.
Result<void> poll_gaze_loop(const VarjoSession& session, VarjoGazeMapper& mapper, const ProviderContext& context,
                            const VarjoWait& wait, bool hz200, bool calibrated) {
    const std::chrono::milliseconds interval = hz200 ? 5ms : 10ms;
    // Calibration is asked about again about once a second until it is done.
    const uint32_t polls_per_check = static_cast<uint32_t>(1000ms / interval);
    // Starts at zero because run_varjo has only just asked. The next question comes after 100
    // polls at 10 ms or 200 polls at 5 ms.
    uint32_t polls_since_check = 0;
    // The last status given to the context. Left empty for a calibrated headset, so the first
    // sample always reports its status and replaces Starting.
    std::optional<ModuleStatus> last_sent;
    if (!calibrated) last_sent = ModuleStatus::degraded(kNotCalibrated);
    uint32_t misses = 0;
    for (;;) {
        // Waiting comes before polling, so every path that continues the loop is paced and notices
        // a stop. A true result means stop.
        if (wait(context.stop_token, interval)) return {};
        // The counter moves only while calibration is missing; once the answer is yes, it is not
        // asked again during this run.
        if (!calibrated && ++polls_since_check >= polls_per_check) {
            polls_since_check = 0;
            calibrated = session.gaze_calibrated();
        }
        // A poll without a sample skips the mapper altogether, so the eye positions and countdowns
        // stay as the last sample left them.
        if (const std::optional<VarjoGazeSample> sample = session.poll_gaze()) {
            // Must run before gaze_status, which reads the usable flags and the run of unusable
            // samples that this call updates.
            const EyeSample eyes = mapper.map_gaze(sample->gaze, sample->measurement);
            ModuleStatus status = mapper.gaze_status(sample->gaze);
            // Gaze flows, but the warning stays up while calibration is missing.
            if (!calibrated && status.kind == ModuleStatus::Kind::Active)
                status = ModuleStatus::degraded(kNotCalibrated);
            // Samples arrive up to 200 times a second, so a status is sent only when its kind or
            // reason has changed.
            if (!last_sent || *last_sent != status) {
                context.send_status(TrackingCapability::Eye, status);
                last_sent = std::move(status);
            }
            context.send_eye_sample(eyes);
            // Only misses in a row count: 49 misses followed by one sample start again from zero.
            misses = 0;
            continue;
        }
        ++misses;
        // Short gaps keep the full polling rate and leave the last status standing. At 10 ms this
        // covers a little under half a second.
        if (misses < kMissesBeforeDegraded) continue;
        ModuleStatus degraded = ModuleStatus::degraded("varjo_GetGazeData failed");
        // True on the 50th miss and false on the following ones, so an outage logs and reports
        // once. A sample in between replaces last_sent, which lets a later outage warn again.
        if (!last_sent || *last_sent != degraded) {
            log::warn(kProviderLogTarget, "varjo: no gaze data from the SDK; retrying every second");
            context.send_status(TrackingCapability::Eye, degraded);
            last_sent = std::move(degraded);
        }
        if (misses > kMissesBeforeGivingUp) return Error::message("the Varjo SDK stopped delivering gaze data");
        if (wait(context.stop_token, kSlowPoll)) return {};
    }
}

}  // namespace

// The one list of keys for both reading and writing, so the two directions agree. A new setting
// needs an entry here and a field with the same key in varjo_descriptor.
constexpr auto kVarjoFields = std::tuple{
    settings_field("runtime", &VarjoSettings::runtime),
    settings_field("hz200", &VarjoSettings::hz200),
    settings_field("picky_tracking", &VarjoSettings::picky_tracking),
    settings_field("stabilizing_cycles", &VarjoSettings::stabilizing_cycles),
    settings_field("untracked_eye_follows_tracked", &VarjoSettings::untracked_eye_follows_tracked),
    settings_field("follow_combined_gaze", &VarjoSettings::follow_combined_gaze),
    settings_field("openness", &VarjoSettings::openness),
    settings_field("squeeze_threshold", &VarjoSettings::squeeze_threshold),
    settings_field("widen_threshold", &VarjoSettings::widen_threshold),
    settings_field("max_open_speed", &VarjoSettings::max_open_speed),
};

Result<VarjoSettings> VarjoSettings::from_toml(const TomlValue& value) {
    return read_settings(value, "VarjoSettings", kVarjoFields, kSettingsWording);
}

Result<TomlTable> VarjoSettings::to_toml() const { return write_settings(*this, kVarjoFields); }

// Describes the settings form. The keys must match kVarjoFields, and the values of the openness
// choice must be names that parse_openness_strategy accepts, or a selectable option would be
// refused by validation.
ModuleDescriptor varjo_descriptor() {
    auto d = new_module_descriptor<VarjoSettings>(SectionKind::Provider, "varjo", "Varjo");
    d.description =
        "Eyes from a Varjo headset, straight from Varjo Base's runtime (no SDK DLL needed), mapped the usual way "
        "for Varjo eye tracking.";
    d.summary = "Eyes from the headset, through Varjo Base.";
    return std::move(d)
        .with_setup_steps({"Start Varjo Base and connect the headset."})
        .with_fields({
            field("runtime", "VarjoRuntime.dll",
                  "Path to Varjo Base's varjo-compositor\\VarjoRuntime.dll. Empty finds it through the registry "
                  "(where Varjo Base is installed).",
                  SettingKind::Path{{"dll"}}, Advanced::Yes),
            field("hz200", "200 Hz",
                  "Poll at the headset's maximum rate instead of 100 Hz (only newer headsets have 200 Hz eye "
                  "cameras).",
                  SettingKind::Bool{}, Advanced::No),
            field("picky_tracking", "Picky tracking",
                  "Use only samples the SDK marks Tracked; off also accepts Compensated ones (more jitter, fewer "
                  "dropouts).",
                  SettingKind::Bool{}, Advanced::No),
            field("stabilizing_cycles", "Stabilising cycles",
                  "Cycles (10 ms, or 5 ms at 200 Hz) an eye must stay trackable before its gaze is used again.",
                  SettingKind::Integer{0, 1000}, Advanced::Yes),
            field("untracked_eye_follows_tracked", "Untracked eye follows the tracked one",
                  "When one eye loses tracking, move it with the other instead of freezing it.", SettingKind::Bool{},
                  Advanced::No),
            field("follow_combined_gaze", "Follow Varjo's combined gaze",
                  "When neither eye passes the check above (e.g. both Compensated during a saccade or blink), move "
                  "both eyes with Varjo's combined gaze, as Varjo's own eye tracking does, instead of freezing them.",
                  SettingKind::Bool{}, Advanced::No),
            field("openness", "Eyelid strategy", "How the SDK's openness becomes eyelid openness.",
                  SettingKind::Choice{{{"restricted_speed", "Restricted speed (default)"},
                                       {"raw", "Raw SDK value"},
                                       {"hybrid", "Hybrid (capped by eye status)"},
                                       {"stepped", "Stepped from eye status"},
                                       {"bool", "Open / closed from eye status"}}},
                  Advanced::No),
            field("squeeze_threshold", "Squeeze threshold", "Openness at or below this becomes squint. 0 disables.",
                  fraction(), Advanced::Yes),
            field("widen_threshold", "Widen threshold", "Openness at or above this becomes wide. 1 disables.",
                  fraction(), Advanced::Yes),
            field("max_open_speed", "Max open speed",
                  "Restricted speed only: how much the lid may open per cycle while the eye isn't tracked.",
                  fraction(), Advanced::Yes),
        });
}

SettingIssues validate_varjo(const TomlTable& settings) {
    const auto decoded = VarjoSettings::from_toml(TomlValue(settings));
    // Settings that cannot be decoded give no issues here; build_varjo decodes them again and
    // returns that error.
    if (!decoded.ok()) return {};
    const VarjoSettings& s = *decoded;
    SettingIssues issues;
    // The library is native code run in this process: only a path that no
    // working folder or search path can redirect is taken.
    if (!is_valid_runtime_setting(s.runtime)) issues.emplace_back("runtime", std::string(kRuntimeNotAbsolute));
    // A value that is not a number passes here; the field check refuses it.
    if (s.squeeze_threshold >= s.widen_threshold)
        issues.emplace_back("squeeze_threshold", "must be below the widen threshold");
    if (!parse_openness_strategy(s.openness).ok()) issues.emplace_back("openness", "unknown strategy");
    return issues;
}

// Does not touch the Varjo library: it only converts settings, and the session is opened later in
// run_varjo.
Result<VarjoProvider> build_varjo(const TomlTable& settings) {
    const VarjoSettings s = MV_TRY(VarjoSettings::from_toml(TomlValue(settings)));
    VarjoProvider provider;
    // An empty path leaves the optional unset; run_varjo turns that back into an empty string for
    // open_varjo_session.
    if (!s.runtime.empty()) provider.runtime = s.runtime;
    GazeMapping& m = provider.mapping;
    m.openness = MV_TRY(parse_openness_strategy(s.openness));
    // Clamped before the cast, which would otherwise wrap: 4294967296 would become 0 and switch
    // the countdown off. Here it becomes 4294967295, and -5 becomes 0.
    m.stabilizing_cycles = s.stabilizing_cycles < 0 ? 0
                           : s.stabilizing_cycles > int64_t{std::numeric_limits<uint32_t>::max()}
                               ? std::numeric_limits<uint32_t>::max()
                               : static_cast<uint32_t>(s.stabilizing_cycles);
    m.squeeze_threshold = narrow(s.squeeze_threshold);
    m.widen_threshold = narrow(s.widen_threshold);
    m.max_open_speed = narrow(s.max_open_speed);
    m.hz200 = s.hz200;
    m.picky_tracking = s.picky_tracking;
    m.untracked_eye_follows = s.untracked_eye_follows_tracked;
    m.follow_combined_gaze = s.follow_combined_gaze;
    return provider;
}

Result<std::unique_ptr<Provider>> VarjoKind::build(const TomlTable& settings, const TomlTable&) {
    VarjoProvider provider = MV_TRY(build_varjo(settings));
    return std::unique_ptr<Provider>(std::make_unique<VarjoProvider>(std::move(provider)));
}

// The provider's contents are moved into run_varjo, so this object must not be relied on after the
// call.
Result<void> VarjoProvider::run(ProviderContext context) { return run_varjo(std::move(*this), std::move(context)); }

Result<void> run_varjo(VarjoProvider provider, ProviderContext context) {
    // Without the eye capability the run idles until stopped instead of returning, since a return
    // would end the run early.
    if (!context.capabilities.contains(TrackingCapability::Eye)) {
        // Nothing asked of this instance: the library is never touched.
        while (!provider.wait(context.stop_token, 1s)) {
        }
        return {};
    }
    context.send_status(TrackingCapability::Eye, ModuleStatus::starting());

    const GazeRate rate = provider.mapping.hz200 ? GazeRate::MaximumSupported : GazeRate::Hz100;
    auto opened = open_varjo_session(provider.runtime.value_or(std::string()), rate);
    if (!opened.ok()) {
        // The error is formatted before release_error takes it out of the result.
        context.send_status(TrackingCapability::Eye, ModuleStatus::lost(format_error_chain(opened.error())));
        return opened.release_error();
    }
    // Declared outside the block so that the outcome outlives the session, which is closed before
    // the return.
    Result<void> result;
    {
        // Shut down and unloaded at the end of this block, whatever the loop did.
        const VarjoSession session = opened.release_value();
        // The level check also spares the session queries in the arguments when Info is off.
        if (log::enabled(kProviderLogTarget, log::Level::Info))
            log::info(kProviderLogTarget, "varjo: {} (Varjo Base {}), gaze calibrated: {}",
                      session.varjo_property_string(), session.version(), session.gaze_calibrated());
        const bool calibrated = session.gaze_calibrated();
        // Sent before the loop starts, which relies on it when it fills in last_sent.
        if (!calibrated) context.send_status(TrackingCapability::Eye, ModuleStatus::degraded(kNotCalibrated));

        // Built anew for each run, so no gaze, countdown or offset carries over from an earlier
        // session.
        VarjoGazeMapper mapper(provider.mapping);
        result = poll_gaze_loop(session, mapper, context, provider.wait, provider.mapping.hz200, calibrated);
        // A stop gives a success result and sends no Lost status; only giving up on missing data
        // gets here.
        if (!result.ok())
            context.send_status(TrackingCapability::Eye, ModuleStatus::lost(format_error_chain(result.error())));
    }
    return result;
}

}  // namespace mv_providers::varjo
