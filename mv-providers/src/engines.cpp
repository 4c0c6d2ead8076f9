#include "mv_providers/engines.hpp"

namespace mv_providers {

using namespace mv_formats;
using namespace mv_core;

namespace {

// Every engine setting is read when the provider is built, so each restarts it.
FieldSpec field(const char* key, const char* label, const char* help, SettingKind kind, Advanced advanced) {
    return field_spec(key, label, help, std::move(kind), Restart::Yes, advanced);
}

std::vector<ChoiceOption> backend_options(bool with_default) {
    std::vector<ChoiceOption> options;
    if (with_default) options.push_back({"", "The default, set under Sources"});
    options.push_back({"cpu", "CPU"});
    options.push_back({"gpu", "GPU (DirectML on Windows, else CUDA)"});
    options.push_back({"directml", "DirectML"});
    options.push_back({"cuda", "CUDA"});
    return options;
}

}  // namespace

ModuleDescriptor engines_descriptor() {
    TomlTable defaults{{"backend", TomlValue("cpu")}, {"device_id", TomlValue(-1)}, {"threads", TomlValue(1)}};
    ModuleDescriptor d(SectionKind::Section, "engines", "Engines", std::move(defaults));
    d.description = "Defaults every lip engine inherits.";
    return std::move(d).with_fields({
        field("backend", "Backend", "Where the lip models run. An engine can override this.",
              SettingKind::Choice{backend_options(false)}, Advanced::No),
        field("device_id", "GPU index", "GPU for DirectML / CUDA; -1 lets the runtime choose.",
              SettingKind::Integer{-1, 64}, Advanced::Yes),
        field("threads", "CPU threads",
              "CPU threads per inference; 0 lets ONNX Runtime use one per core. One is usually best: "
              "these models are too small to gain much from more, and extra threads take CPU from VRChat.",
              SettingKind::Integer{0, 64}, Advanced::Yes),
    });
}

ModuleDescriptor babble_engine_descriptor() {
    TomlTable defaults{{"model", TomlValue("")}, {"mirror", TomlValue(false)}, {"backend", TomlValue("")}};
    ModuleDescriptor d(SectionKind::Engine, "babble", "Project Babble", std::move(defaults));
    d.description = "Project Babble's faceModel.onnx (non-commercial licence; bring your own).";
    return std::move(d).with_fields({
        field("model", "Model", "Path to faceModel.onnx. Empty means no lip tracking from this provider.",
              SettingKind::Path{{"onnx"}}, Advanced::No),
        field("mirror", "Mirror", "Flip the image left to right before inference.", SettingKind::Bool{}, Advanced::No),
        field("backend", "Backend", "", SettingKind::Choice{backend_options(true)}, Advanced::No),
    });
}

ModuleDescriptor sranipal_net_engine_descriptor() {
    TomlTable defaults{{"model", TomlValue("")},
                       {"mirror", TomlValue(false)},
                       {"input", TomlValue("auto")},
                       {"backend", TomlValue("")}};
    ModuleDescriptor d(SectionKind::Engine, "sranipal_net", "SRanipal lip network", std::move(defaults));
    d.description =
        "VIVE SRanipal's lip network, converted from your own SRanipal install (mirava --extract-lip-model "
        "does it).";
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
        field("backend", "Backend", "", SettingKind::Choice{backend_options(true)}, Advanced::No),
    });
}

TomlTable default_lip_table() { return TomlTable{{"type", TomlValue("sranipal_net")}}; }

}  // namespace mv_providers
