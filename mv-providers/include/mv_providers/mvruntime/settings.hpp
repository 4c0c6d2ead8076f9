#pragma once

// The `mvruntime` provider kind's settings side: eyes and face from the
// headset runtime on a Steam Frame over MV Link. The run (discovery, pairing,
// the streams) lives with MV Link; this is what the build hands it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mv_base/result.hpp"
#include "mv_core/module.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_providers/engines/lip_engine.hpp"

namespace mv_providers {

// The validation message on `lip.model` when the face comes as camera frames.
inline constexpr std::string_view kFramesNeedLipModel =
    "the headset's camera frames need a lip model (convert one with mirava --extract-lip-model)";

enum class FaceSource : uint8_t { Auto = 0, Frames = 1, Params = 2 };
enum class GazeMode : uint8_t { Fused = 0, Raw = 1 };

struct MvruntimeSettings {
    std::string address = "auto";
    int64_t port = 6868;
    bool eyes = true;
    bool face = true;
    std::string source = "auto";
    mv_formats::TomlTable lip;  // the default names no model
    int64_t quality = 80;
    int64_t max_fps = 60;
    int64_t timeout_ms = 2000;
    std::string gaze = "fused";
    double gaze_fov_deg = 45.0;
    double smoothing = 0.5;
    bool auto_range = true;
    double blink_threshold = 0.15;
    bool widen = false;
    std::string pair_code;  // for this run only; the built provider never holds it

    MvruntimeSettings();
    static mv_base::Result<MvruntimeSettings> from_toml(const mv_formats::TomlValue& value);
    mv_base::Result<mv_formats::TomlTable> to_toml() const;
};

// What the headset runtime provider's run takes; every number clamped to
// what the run can use.
class MvruntimeProvider final : public mv_core::Provider {
public:
    std::string address;  // "auto", an IP address or a host name

    // Whether the user named the headset's address or host name: then only
    // that headset is searched for and may be sent a pairing code.
    bool headset_named() const { return !address.empty() && address != "auto"; }
    uint16_t port = 6868;
    bool eyes = true;
    bool face = true;
    FaceSource source = FaceSource::Auto;
    std::optional<LipEngineSpec> lip_engine;
    uint8_t quality = 80;    // 1..100
    uint16_t max_fps = 60;   // 1..1000
    std::chrono::milliseconds timeout{2000};  // at least 100 ms
    GazeMode gaze = GazeMode::Fused;
    float gaze_fov_deg = 45.0f;
    float smoothing = 0.5f;         // 0..1
    float blink_threshold = 0.15f;  // 0..0.5
    bool auto_range = true;
    bool widen = false;
    std::filesystem::path pairing_file;

    std::string id() const override { return "mvruntime"; }
    // Eyes when `eyes`; lips when `face` and either a lip engine or the
    // headset's own expressions.
    mv_core::CapabilitySet capabilities() const override;
    mv_base::Result<void> run(mv_core::ProviderContext context) override;
};

// The kind's operations, for add_provider_kind.
struct MvruntimeKind {
    static mv_core::ModuleDescriptor describe();
    // In order: `address`, nothing taken (on `face`), `source`, a lip model
    // for camera frames (on `lip.model`), `gaze`.
    static mv_core::SettingIssues validate(const mv_formats::TomlTable& settings, const mv_formats::TomlTable& engines);
    static mv_core::CapabilitySet capabilities(const mv_formats::TomlTable& settings);
    // Fails, in this order, on decoding, an unknown face source, the lip
    // table and an unknown gaze mode; numbers are clamped, never refused.
    static mv_base::Result<std::unique_ptr<mv_core::Provider>> build(const mv_formats::TomlTable& settings,
                                                                    const mv_formats::TomlTable& engines);
};

}  // namespace mv_providers
