/*
 * Describes the lip engine settings and resolves them into the spec an engine is built from. One
 * tuple of fields per settings struct drives both reading from and writing to TOML, while the
 * descriptors give the same keys their labels, limits and choices. read_lip_table joins the two
 * levels: it reads the chosen engine's own table, then fills in the backend, GPU and threads from
 * the shared engines section.
 */
#include "mv_providers/engines.hpp"

#include "mv_base/error.hpp"
#include "mv_core/config_fields.hpp"
#include "mv_providers/settings_record.hpp"

namespace mv_providers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

namespace {

// Every engine setting is read when the provider is built, so each restarts it.
FieldSpec field(const char* key, const char* label, const char* help, SettingKind kind, Advanced advanced) {
    return field_spec(key, label, help, std::move(kind), Restart::Yes, advanced);
}

// The empty value stands for inheriting: read_lip_table takes the section's backend when an
// engine's own is empty. The section itself has nothing to inherit from, so its descriptor passes
// false.
std::vector<ChoiceOption> backend_options(bool with_default) {
    std::vector<ChoiceOption> options;
    if (with_default) options.push_back({"", "The default, set under Sources"});
    options.push_back({"cpu", "CPU"});
    options.push_back({"gpu", "GPU (DirectML, Windows only)"});
    options.push_back({"directml", "DirectML"});
    options.push_back({"cuda", "CUDA"});
    return options;
}

// The backend names the engines take: the offered ones and "auto" and
// "dml", in any case.
SettingKind::Choice backend_choice(bool with_default) {
    return SettingKind::Choice{backend_options(with_default), {"auto", "dml"}, true};
}

}  // namespace

// Since from_toml and to_toml share this tuple, a key cannot be read under one name and written
// under another. A new setting needs an entry here and a field with the same key in
// engines_descriptor.
constexpr auto kEnginesFields = std::tuple{
    settings_field("backend", &EnginesSettings::backend),
    settings_field("device_id", &EnginesSettings::device_id),
    settings_field("threads", &EnginesSettings::threads),
};

Result<EnginesSettings> EnginesSettings::from_toml(const TomlValue& value) {
    return read_settings(value, "EnginesSettings", kEnginesFields, kSettingsWording);
}

Result<TomlTable> EnginesSettings::to_toml() const { return write_settings(*this, kEnginesFields); }

// No device or thread entries: those exist only in the engines section and apply to whichever
// engine runs.
constexpr auto kBabbleFields = std::tuple{
    settings_field("model", &BabbleSettings::model),
    settings_field("mirror", &BabbleSettings::mirror),
    settings_field("backend", &BabbleSettings::backend),
};

Result<BabbleSettings> BabbleSettings::from_toml(const TomlValue& value) {
    return read_settings(value, "BabbleSettings", kBabbleFields, kSettingsWording);
}

Result<TomlTable> BabbleSettings::to_toml() const { return write_settings(*this, kBabbleFields); }

// Has the Babble keys plus "input", which tells how a frame fills this network's two channels.
constexpr auto kSranipalNetFields = std::tuple{
    settings_field("model", &SranipalNetSettings::model),
    settings_field("mirror", &SranipalNetSettings::mirror),
    settings_field("input", &SranipalNetSettings::input),
    settings_field("backend", &SranipalNetSettings::backend),
};

Result<SranipalNetSettings> SranipalNetSettings::from_toml(const TomlValue& value) {
    return read_settings(value, "SranipalNetSettings", kSranipalNetFields, kSettingsWording);
}

Result<TomlTable> SranipalNetSettings::to_toml() const { return write_settings(*this, kSranipalNetFields); }

ModuleDescriptor engines_descriptor() {
    auto d = new_module_descriptor<EnginesSettings>(SectionKind::Section, "engines", "Engines");
    d.description = "Defaults every lip engine inherits.";
    // The lower bounds are special values: -1 for the GPU index makes read_lip_table leave the
    // device unset, and 0 threads is passed on as it is. The descriptor is moved from here, so its
    // description has to be set before this.
    return std::move(d).with_fields({
        field("backend", "Backend", "Where the lip models run. An engine can override this.",
              backend_choice(false), Advanced::No),
        field("device_id", "GPU index", "GPU for DirectML / CUDA; -1 lets the runtime choose.",
              SettingKind::Integer{-1, 64}, Advanced::Yes),
        field("threads", "CPU threads",
              "CPU threads per inference; 0 lets ONNX Runtime use one per core. One is usually best: "
              "these models are too small to gain much from more, and extra threads take CPU from VRChat.",
              SettingKind::Integer{0, 64}, Advanced::Yes),
    });
}

ModuleDescriptor babble_engine_descriptor() {
    auto d = new_module_descriptor<BabbleSettings>(SectionKind::Engine, "babble", "Project Babble");
    d.description = "Project Babble's faceModel.onnx (non-commercial licence; bring your own).";
    // backend_choice(true) puts the inheriting option first in the list.
    return std::move(d).with_fields({
        field("model", "Model", "Path to faceModel.onnx. Empty means no lip tracking from this provider.",
              SettingKind::Path{{"onnx"}}, Advanced::No),
        field("mirror", "Mirror", "Flip the image left to right before inference.", SettingKind::Bool{}, Advanced::No),
        field("backend", "Backend", "", backend_choice(true), Advanced::No),
    });
}

ModuleDescriptor sranipal_net_engine_descriptor() {
    auto d = new_module_descriptor<SranipalNetSettings>(SectionKind::Engine, "sranipal_net", "SRanipal lip network");
    d.description =
        "VIVE SRanipal's lip network, converted from your own SRanipal install (mirava --extract-lip-model "
        "does it).";
    // The three input values are the strings read_lip_table compares against. A choice added here
    // without a branch there would be offered and then refused.
    return std::move(d).with_fields({
        field("model", "Model", "Path to the converted .onnx. Empty means no lip tracking from this provider.",
              SettingKind::Path{{"onnx"}}, Advanced::No),
        field("mirror", "Mirror", "Flip the image left to right (and swap the two views) before inference.",
              SettingKind::Bool{}, Advanced::No),
        field("input", "Input",
              "How the frame fills the network's two input channels. Auto picks stereo for frames twice as "
              "wide as high.",
              SettingKind::Choice{{{"auto", "Auto"}, {"stereo", "Stereo (two views)"}, {"mono", "Mono (one view, copied)"}}},
              Advanced::Yes),
        field("backend", "Backend", "", backend_choice(true), Advanced::No),
    });
}

// Names only the engine; the other keys are left for SranipalNetSettings to read.
TomlTable default_lip_table() { return TomlTable{{"type", TomlValue("sranipal_net")}}; }

// Has three outcomes: an error for settings that cannot be used, an empty optional when no model
// is set, and otherwise a complete spec. Callers must therefore tell "no lip tracking" apart from
// failure.
Result<std::optional<LipEngineSpec>> read_lip_table(const TomlTable& lip, const TomlTable& engines) {
    const auto type_it = lip.find("type");
    const std::string* type = type_it == lip.end() ? nullptr : type_it->second.as_string();
    // A missing type reaches the parser as an empty name, so parse_lip_engine_kind alone decides
    // what that means.
    const LipEngineKind kind = MV_TRY(parse_lip_engine_kind(type ? std::string_view(*type) : std::string_view()));

    // Works on a copy because the caller's table is const. "type" selects the struct and is a
    // field of neither, so it is removed before the rest is read as settings.
    TomlTable rest = lip;
    rest.erase("type");
    const TomlValue rest_value(std::move(rest));

    LipEngineSpec spec;
    spec.kind = kind;
    // Declared outside the branches because each settings struct ends with its own, while the
    // fallback below needs the name.
    std::string own_backend;
    if (kind == LipEngineKind::Babble) {
        BabbleSettings s = MV_TRY(BabbleSettings::from_toml(rest_value));
        spec.model = std::move(s.model);
        spec.mirror = s.mirror;
        own_backend = std::move(s.backend);
    } else {
        // Every kind other than Babble comes here, so a new engine kind needs its own branch
        // above.
        SranipalNetSettings s = MV_TRY(SranipalNetSettings::from_toml(rest_value));
        // Read before the model: a bad input is refused even without a model.
        if (s.input == "auto") spec.input = SranipalInput::Auto;
        else if (s.input == "stereo") spec.input = SranipalInput::Stereo;
        else if (s.input == "mono") spec.input = SranipalInput::Mono;
        else return Error::format("input: unknown '{}' (auto, stereo, mono)", s.input);
        spec.model = std::move(s.model);
        spec.mirror = s.mirror;
        own_backend = std::move(s.backend);
    }
    // Placed after both branches so that errors in the engine's table are reported first. The
    // engines section is not read without a model, so a mistake there goes unreported by this
    // call.
    if (spec.model.empty()) return std::optional<LipEngineSpec>();

    const EnginesSettings section = MV_TRY(EnginesSettings::from_toml(TomlValue(engines)));
    // The engine's own choice wins: "cpu" here with "cuda" in the section gives cpu, while an
    // empty one gives cuda.
    spec.backend.backend = MV_TRY(parse_backend(own_backend.empty() ? section.backend : own_backend));
    // 0 is a real GPU index, hence >= rather than >. A negative index leaves the spec's default in
    // place.
    if (section.device_id >= 0) spec.backend.device_id = section.device_id;
    spec.backend.threads = section.threads;
    return std::optional<LipEngineSpec>(std::move(spec));
}

}  // namespace mv_providers
