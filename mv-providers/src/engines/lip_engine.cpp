/*
 * Translates between configuration text and the lip engine enums, and tells whether a configured
 * model file exists. The parse functions accept several spellings and return an error for unknown
 * text; the text functions give one spelling per value, which for engine kinds and backends parses
 * back to the same value.
 */
#include "mv_providers/engines/lip_engine.hpp"

#include <string>
#include <system_error>

#include "mv_base/error.hpp"
#include "mv_base/letter_case.hpp"

namespace mv_providers {

using namespace mv_base;

// Matches letter case exactly, unlike parse_backend: "Babble" is an error here, while "CPU" is
// accepted there.
Result<LipEngineKind> parse_lip_engine_kind(std::string_view text) {
    if (text == "babble") return LipEngineKind::Babble;
    if (text == "sranipal_net" || text == "sranipal-net" || text == "sranipal") return LipEngineKind::SranipalNet;
    return Error::format("unknown lip engine '{}' (babble, sranipal_net)", text);
}

Result<Backend> parse_backend(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (lower == "cpu") return Backend::Cpu;
    if (lower == "gpu" || lower == "auto") return Backend::Gpu;
    if (lower == "directml" || lower == "dml") return Backend::DirectMl;
    if (lower == "cuda") return Backend::Cuda;
    return Error::format("unknown device '{}' (cpu, gpu, directml, cuda)", lower);
}

std::string_view lip_engine_kind_text(LipEngineKind kind) {
    switch (kind) {
    case LipEngineKind::Babble: return "babble";
    case LipEngineKind::SranipalNet: return "sranipal_net";
    }
    // Reached only by a value outside the enumerators, for instance one cast from an integer.
    return "babble";
}

std::string_view backend_text(Backend backend) {
    switch (backend) {
    case Backend::Cpu: return "cpu";
    case Backend::Gpu: return "gpu";
    case Backend::DirectMl: return "directml";
    case Backend::Cuda: return "cuda";
    }
    return "cpu";
}

std::string_view sranipal_input_text(SranipalInput input) {
    switch (input) {
    case SranipalInput::Auto: return "auto";
    case SranipalInput::Stereo: return "stereo";
    case SranipalInput::Mono: return "mono";
    }
    return "auto";
}

std::filesystem::path lip_model_path(std::string_view configured) { return std::filesystem::path(configured); }

bool lip_model_in_place(std::string_view configured) {
    if (configured.empty()) return false;
    // With an error code the check does not throw on a file system error; such a path counts as
    // not in place, as a directory does.
    std::error_code ec;
    return std::filesystem::is_regular_file(lip_model_path(configured), ec);
}

}  // namespace mv_providers
