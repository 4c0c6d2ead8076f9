/*
 * Turns the mvruntime section of a settings table into a configured MvruntimeProvider, and
 * describes that section as a form. One list, kMvruntimeFields, ties each TOML key to its struct
 * member for both reading and writing. MvruntimeKind works on the raw table: validate gathers
 * problems by key, capabilities foretells what a provider would offer without building one, and
 * build decodes the table, clamps numbers and fills the provider. build does its own checks and
 * doesn't rely on validate having run.
 */
#include "mv_providers/mvruntime/settings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mv_base/error.hpp"
#include "mv_core/config_fields.hpp"
#include "mv_providers/engines.hpp"
#include "mv_providers/mvruntime/discovery.hpp"
#include "mv_providers/mvruntime/headset_address.hpp"
#include "mv_providers/mvruntime/pairing_path.hpp"
#include "mv_providers/provider_kind.hpp"
#include "mv_providers/settings_record.hpp"

namespace mv_providers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

namespace {

// Null both when the key is absent and when its value isn't a string. The pointer leads into the
// table, so it is good only while that table stays unchanged.
const std::string* text_setting(const TomlTable& settings, std::string_view key) {
    const auto it = settings.find(std::string(key));
    return it == settings.end() ? nullptr : it->second.as_string();
}

// An absent or non-string value equals nothing, which is why validate also reports source and gaze
// when they are missing.
bool text_setting_is(const TomlTable& settings, std::string_view key, std::string_view value) {
    const std::string* text = text_setting(settings, key);
    return text && *text == value;
}

// The exact opposite of setting_not_false, so that validate and capabilities agree on when the
// eyes or the face count as switched off.
bool setting_is_false(const TomlTable& settings, std::string_view key) { return !setting_not_false(settings, key); }

// Clamps that also hold for NaN: it becomes the lower bound.
float clamped_float(double value, double low, double high) {
    // NaN >= low is false, which sends NaN down the branch that yields low. With the range 0 to 1,
    // 1.7 gives 1, while -3 and NaN give 0.
    return static_cast<float>(value >= low ? std::min(value, high) : low);
}

}  // namespace

MvruntimeSettings::MvruntimeSettings() : lip(default_lip_table()) {}

// from_toml and to_toml share this list, so a key is read and written under one name. A new
// setting needs a row here, a field with the same key in describe and, if the provider uses it, a
// line in build.
constexpr auto kMvruntimeFields = std::tuple{
    settings_field("address", &MvruntimeSettings::address),
    settings_field("port", &MvruntimeSettings::port),
    settings_field("eyes", &MvruntimeSettings::eyes),
    settings_field("face", &MvruntimeSettings::face),
    settings_field("source", &MvruntimeSettings::source),
    settings_field("lip", &MvruntimeSettings::lip),
    settings_field("quality", &MvruntimeSettings::quality),
    settings_field("max_fps", &MvruntimeSettings::max_fps),
    settings_field("timeout_ms", &MvruntimeSettings::timeout_ms),
    settings_field("gaze", &MvruntimeSettings::gaze),
    settings_field("gaze_fov_deg", &MvruntimeSettings::gaze_fov_deg),
    settings_field("smoothing", &MvruntimeSettings::smoothing),
    settings_field("auto_range", &MvruntimeSettings::auto_range),
    settings_field("blink_threshold", &MvruntimeSettings::blink_threshold),
    settings_field("widen", &MvruntimeSettings::widen),
    settings_field("pair_code", &MvruntimeSettings::pair_code),
};

Result<MvruntimeSettings> MvruntimeSettings::from_toml(const TomlValue& value) {
    return read_settings(value, "MvruntimeSettings", kMvruntimeFields, kSettingsWording);
}

Result<TomlTable> MvruntimeSettings::to_toml() const { return write_settings(*this, kMvruntimeFields); }

// Lip is claimed only with an engine to run the camera frames through, or when the headset is to
// send expressions itself. Auto without an engine claims no lip, even with the face on.
// MvruntimeKind::capabilities applies the same rule to the raw table, so change the two together.
CapabilitySet MvruntimeProvider::capabilities() const {
    CapabilitySet caps;
    if (eyes) caps = caps | CapabilitySet::eye();
    if (face && (lip_engine || source == FaceSource::Params)) caps = caps | CapabilitySet::lip();
    return caps;
}

Result<void> MvruntimeProvider::run(ProviderContext context) { return mvruntime::mvruntime_run(*this, context); }

ModuleDescriptor MvruntimeKind::describe() {
    auto d = new_module_descriptor<MvruntimeSettings>(SectionKind::Provider, "mvruntime", "Steam Frame (mvruntime)");
    d.description =
        "Eyes and face from mvruntime on a Steam Frame over MV Link: the Frame's own eye tracking, and the VIVE "
        "Facial Tracker plugged into the headset, whose camera frames run through a lip engine on this PC. The PC "
        "finds the headset and connects to it (no firewall rule needed); pair once with the code the headset shows.";
    d.device = "Steam Frame";
    d.device_note = "Eyes built in. Face with a tracker plugged into the headset.";
    d.option_label = "A VIVE Facial Tracker plugged into the headset";
    d.summary = "The headset's own eye tracking, and the tracker's face through a lip model on this PC.";
    d.sort_weight = 8;
    // Shorthand for fields whose change needs a restart. pair_code is built with field_spec
    // directly because its change doesn't.
    auto field = [](const char* key, const char* label, const char* help, SettingKind kind, Advanced advanced) {
        return field_spec(key, label, help, std::move(kind), Restart::Yes, advanced);
    };
    FieldSpec address = field("address", "Headset address", "", SettingKind::Text{}, Advanced::No);
    // Names the very address and host name that discovery tries.
    address.help = SchemaText(fmt::format(
        "auto finds the headset on the dongle link ({}), as {} and by broadcast; or its IP address or host name.",
        kHeadsetLinkAddress, kHeadsetHostName));
    // The pairing code reaches the running instance through its live
    // settings, so a change of it alone needs no restart. It is a secret,
    // shown masked wherever settings are shown, and good for this run only,
    // so an edit of it is never saved.
    FieldSpec pair_code = field_spec("pair_code", "Pairing code",
                                     "The 6-digit code the headset shows the first time; mirava asks for it when "
                                     "needed. Used for this run only.",
                                     SettingKind::Secret{}, Restart::No, Advanced::Yes);
    pair_code.run_only = true;
    // The chain consumes d, so nothing may read it afterwards. The ranges below are the form's;
    // build has limits of its own, which reach further for max_fps and timeout_ms.
    return std::move(d)
        .with_setup_steps({"Install mvruntime on the headset and start it.",
                           "Plug the VIVE Facial Tracker into the headset.",
                           "Choose a lip model below. Without one you get eyes only.",
                           "The first time, type in the 6-digit code the headset shows."})
        .with_setup_fields({"lip.model"}, {})
        .with_fields({
            std::move(address),
            field("port", "Port", "MV Link's port on the headset (TCP and UDP).", SettingKind::Integer{1, 65535},
                  Advanced::Yes),
            field("eyes", "Eyes", "Take the Frame's own eye tracking (gaze and eyelids; no pupil or squint).",
                  SettingKind::Bool{}, Advanced::No),
            field("face", "Face", "Take face tracking from the VIVE Facial Tracker plugged into the headset.",
                  SettingKind::Bool{}, Advanced::No),
            field("source", "Face source",
                  "Auto uses expressions computed on the headset when it offers them, else its camera frames through "
                  "the lip engine below.",
                  SettingKind::Choice{{{"auto", "Auto"},
                                       {"frames", "Camera frames (engine on this PC)"},
                                       {"params", "Expressions from the headset"}}},
                  Advanced::Yes),
            field("lip", "Lip engine",
                  "Runs on the headset's camera frames. Leave the model empty for eyes only (unless the face source "
                  "is the headset).",
                  SettingKind::EngineTable{}, Advanced::No),
            field("quality", "JPEG quality", "Quality of the frames the headset sends; lower uses less Wi-Fi.",
                  SettingKind::Integer{1, 100}, Advanced::Yes),
            field("max_fps", "Max frame rate", "Upper bound on the frames per second the headset sends.",
                  SettingKind::Integer{1, 120}, Advanced::Yes),
            field("timeout_ms", "Timeout (ms)", "Linked, but no data for this long reads as degraded.",
                  SettingKind::Integer{100, 60000}, Advanced::Yes),
            field("gaze", "Gaze",
                  "Valve's gaze after stereo fusion (steadier; what SteamVR apps use), or each eye's before it (as "
                  "the Babble Frame Runtime sends).",
                  SettingKind::Choice{{{"fused", "Fused (both eyes agree)"}, {"raw", "Raw (each eye on its own)"}}},
                  Advanced::Yes),
            field("gaze_fov_deg", "Gaze range (°)",
                  "The gaze angle that maps to full left/right/up/down (45 as the Babble modules).",
                  SettingKind::Float{5.0, 90.0, 1.0}, Advanced::Yes),
            field("smoothing", "Eye smoothing",
                  "0 sends the gaze as measured; higher is steadier but slower to follow (One Euro filter). Above 0 "
                  "the eyelids are smoothed a little too; blinks still snap shut.",
                  SettingKind::Float{0.0, 1.0, 0.05}, Advanced::No),
            field("auto_range", "Eyelid auto-range",
                  "Learn each eye's open and closed levels (the first second, then continuously) so the avatar's "
                  "eyes open and close fully. Off sends Valve's raw openness (about 0.26 to 0.88, different per eye).",
                  SettingKind::Bool{}, Advanced::No),
            field("blink_threshold", "Blink threshold",
                  "Eyelid openness below this reads as fully closed, held briefly, with the gaze frozen; 0 leaves "
                  "only the eye service's own closed records.",
                  SettingKind::Float{0.0, 0.5, 0.01}, Advanced::Yes),
            field("widen", "Eye widen",
                  "Derive Eye Wide from the lids opening past their resting level (needs the auto-range). Valve's "
                  "openness is noisy up there, so it is off by default.",
                  SettingKind::Bool{}, Advanced::Yes),
            std::move(pair_code),
        });
}

// Collects all problems instead of stopping at the first, each under the key of the field it
// belongs to. A port or quality out of range draws no issue here, as build clamps it.
SettingIssues MvruntimeKind::validate(const TomlTable& settings, const TomlTable&) {
    SettingIssues issues;
    const std::string* address = text_setting(settings, "address");
    // A missing or non-string address is checked as empty text, so there is no null to
    // dereference.
    if (!is_valid_headset_address(address ? std::string_view(*address) : std::string_view()))
        issues.emplace_back("address", "\"auto\", an IP address or a host name");
    // Either may be off alone; with both off the provider would have nothing to offer.
    if (setting_is_false(settings, "eyes") && setting_is_false(settings, "face"))
        issues.emplace_back("face", "take the eyes, the face or both");
    if (!text_setting_is(settings, "source", "auto") && !text_setting_is(settings, "source", "frames") &&
        !text_setting_is(settings, "source", "params"))
        issues.emplace_back("source", "auto, frames or params");
    // Frames can't do without a model, as nothing would turn the pictures into expressions. Auto
    // without one is let through and just loses the lip capability, and with the face off the
    // model doesn't matter.
    if (text_setting_is(settings, "source", "frames") && !setting_is_false(settings, "face") &&
        !lip_model_named(settings))
        issues.emplace_back("lip.model", std::string(kFramesNeedLipModel));
    if (!text_setting_is(settings, "gaze", "fused") && !text_setting_is(settings, "gaze", "raw"))
        issues.emplace_back("gaze", "fused or raw");
    return issues;
}

// A named lip model stands in for the lip_engine that the built provider tests. With the face on,
// source auto gives lip only once a model is named, while params gives it without one.
CapabilitySet MvruntimeKind::capabilities(const TomlTable& settings) {
    CapabilitySet caps;
    if (setting_not_false(settings, "eyes")) caps = caps | CapabilitySet::eye();
    if (setting_not_false(settings, "face") &&
        (lip_model_named(settings) || text_setting_is(settings, "source", "params")))
        caps = caps | CapabilitySet::lip();
    return caps;
}

// Fails on what has no nearest valid value (a table that doesn't decode, an unknown source or
// gaze, an unreadable lip table) and clamps most numbers instead. pair_code is decoded with the
// rest but not copied, as it travels through the live settings.
Result<std::unique_ptr<Provider>> MvruntimeKind::build(const TomlTable& settings, const TomlTable& engines) {
    auto decoded = MvruntimeSettings::from_toml(TomlValue(settings));
    if (!decoded.ok()) return decoded.release_error();
    MvruntimeSettings s = decoded.release_value();
    auto provider = std::make_unique<MvruntimeProvider>();
    // Clamped while still 64 bits wide, then narrowed. A bare cast would wrap 70000 to 4464, which
    // looks like a valid port; this way it ends at 65535.
    provider->port = static_cast<uint16_t>(std::clamp<int64_t>(s.port, 1, 65535));
    if (s.source == "auto") provider->source = FaceSource::Auto;
    else if (s.source == "frames") provider->source = FaceSource::Frames;
    else if (s.source == "params") provider->source = FaceSource::Params;
    else return Error::format("source: unknown '{}' (auto, frames, params)", s.source);
    // The lip subtable is resolved against the engines table passed in. An error ends the build
    // here, and the unique_ptr frees the half-filled provider.
    provider->lip_engine = MV_TRY(read_lip_table(settings_subtable(settings, "lip"), engines));
    // Same order as for the port: 300 becomes 100, where a bare cast to 8 bits would give 44.
    provider->quality = static_cast<uint8_t>(std::clamp<int64_t>(s.quality, 1, 100));
    // Wider than the form's limit of 120, so a table written by hand can ask for more: 240 stays
    // 240, and 5000 becomes 1000.
    provider->max_fps = static_cast<uint16_t>(std::clamp<int64_t>(s.max_fps, 1, 1000));
    // No upper clamp but what a duration in nanoseconds can hold.
    provider->timeout =
        std::chrono::milliseconds(std::clamp<int64_t>(s.timeout_ms, 100, INT64_MAX / 1'000'000));
    if (s.gaze == "fused") provider->gaze = GazeMode::Fused;
    else if (s.gaze == "raw") provider->gaze = GazeMode::Raw;
    else return Error::format("gaze: unknown '{}' (fused, raw)", s.gaze);
    provider->pairing_file = pairing_file_path("");
    // TOML allows nan, which std::clamp would let through. Here it becomes 0: no smoothing, and
    // below it no blink threshold.
    provider->smoothing = clamped_float(s.smoothing, 0.0, 1.0);
    provider->blink_threshold = clamped_float(s.blink_threshold, 0.0, 0.5);
    provider->gaze_fov_deg = static_cast<float>(s.gaze_fov_deg);
    provider->address = std::move(s.address);
    provider->eyes = s.eyes;
    provider->face = s.face;
    provider->auto_range = s.auto_range;
    provider->widen = s.widen;
    return std::unique_ptr<Provider>(std::move(provider));
}

}  // namespace mv_providers
