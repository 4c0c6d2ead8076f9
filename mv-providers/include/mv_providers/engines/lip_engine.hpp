#pragma once

// What a provider with a camera hands the lip-engine factory: the engine
// kind, its model and the ONNX Runtime backend it runs on, with the parsers
// of their configuration texts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mv_base/result.hpp"

namespace mv_providers {

enum class LipEngineKind : uint8_t { Babble = 0, SranipalNet = 1 };

enum class Backend : uint8_t { Cpu = 0, Gpu = 1, DirectMl = 2, Cuda = 3 };

// How the SRanipal-net engine fills its two input channels.
enum class SranipalInput : uint8_t { Auto = 0, Stereo = 1, Mono = 2 };

// Where and how a model runs.
struct BackendOptions {
    std::optional<int32_t> device_id;  // none: ONNX Runtime picks the device
    uint32_t threads = 1;              // intra-op threads; 0: ONNX Runtime's default
    Backend backend = Backend::Cpu;

    bool operator==(const BackendOptions&) const = default;
};

// Everything the factory needs to create one engine.
struct LipEngineSpec {
    std::string model;  // path of the model file, as configured; never empty
    BackendOptions backend;
    LipEngineKind kind = LipEngineKind::Babble;
    bool mirror = false;
    SranipalInput input = SranipalInput::Auto;  // the Babble engine has no such setting

    bool operator==(const LipEngineSpec&) const = default;
};

// "babble", or "sranipal_net" / "sranipal-net" / "sranipal"; letter case
// matters. Anything else fails with "unknown lip engine '{}' (babble,
// sranipal_net)".
mv_base::Result<LipEngineKind> parse_lip_engine_kind(std::string_view text);

// Compared after ASCII lower-casing: "cpu"; "gpu" or "auto"; "directml" or
// "dml"; "cuda". Anything else, the empty text too, fails with "unknown
// device '{}' (cpu, gpu, directml, cuda)" holding the lower-cased text.
mv_base::Result<Backend> parse_backend(std::string_view text);

// The file a configured model path names, as the factory opens it: a
// relative path is taken from the current folder. The window's model check
// asks the same, so "in place" means the engine can open it.
std::filesystem::path lip_model_path(std::string_view configured);
// Whether `configured` names an existing regular file (a folder does not
// count); an empty text or a path that cannot be examined is no model.
bool lip_model_in_place(std::string_view configured);

// "babble", "sranipal_net".
std::string_view lip_engine_kind_text(LipEngineKind kind);
// "cpu", "gpu", "directml", "cuda".
std::string_view backend_text(Backend backend);
// "auto", "stereo", "mono".
std::string_view sranipal_input_text(SranipalInput input);

}  // namespace mv_providers
