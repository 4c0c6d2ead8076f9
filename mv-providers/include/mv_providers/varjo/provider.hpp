#pragma once

// The Varjo provider kind: eyes from a Varjo headset through Varjo Base's
// runtime library. Its settings, description and build, and the run that
// opens a runtime session, polls gaze at 100 or 200 Hz, maps each sample and
// gives up after a long run of missing samples.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mv_base/cancel.hpp"
#include "mv_base/result.hpp"
#include "mv_core/module.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_providers/varjo/ffi.hpp"
#include "mv_providers/varjo/gaze.hpp"

namespace mv_providers::varjo {

inline constexpr std::string_view kProviderLogTarget = "mv_providers::varjo";

// A provider instance's table.
struct VarjoSettings {
    std::string runtime;  // empty: search for the library
    bool hz200 = false;
    bool picky_tracking = true;
    int64_t stabilizing_cycles = 1;
    bool untracked_eye_follows_tracked = true;
    bool follow_combined_gaze = true;
    std::string openness = "restricted_speed";
    double squeeze_threshold = 0.15;
    double widen_threshold = 0.9;
    double max_open_speed = 0.1;

    static mv_base::Result<VarjoSettings> from_toml(const mv_formats::TomlValue& value);
    mv_base::Result<mv_formats::TomlTable> to_toml() const;
};

mv_core::ModuleDescriptor varjo_descriptor();
// Findings beyond the field check; nothing for a table that does not decode
// (the build reports that).
mv_core::SettingIssues validate_varjo(const mv_formats::TomlTable& settings);

// Every wait of a run goes through this: true when `token` was cancelled.
// The tests put in waits that return at once, so that a run through a
// hundred missing samples takes milliseconds.
using VarjoWait = std::function<bool(const mv_base::CancelToken& token, std::chrono::milliseconds timeout)>;

class VarjoProvider final : public mv_core::Provider {
public:
    std::optional<std::string> runtime;  // absent: search for the library
    GazeMapping mapping;
    VarjoWait wait = [](const mv_base::CancelToken& token, std::chrono::milliseconds timeout) {
        return mv_base::wait_or_cancel(token, timeout);
    };

    std::string id() const override { return "varjo"; }
    mv_core::CapabilitySet capabilities() const override { return mv_core::CapabilitySet::eye(); }
    mv_base::Result<void> run(mv_core::ProviderContext context) override;
};

mv_base::Result<VarjoProvider> build_varjo(const mv_formats::TomlTable& settings);

// Blocks until the context's stop token is cancelled or the run fails. The
// runtime session is released on every way out.
mv_base::Result<void> run_varjo(VarjoProvider provider, mv_core::ProviderContext context);

// The registry's entry for the kind.
struct VarjoKind {
    static mv_core::ModuleDescriptor describe() { return varjo_descriptor(); }
    static mv_core::SettingIssues validate(const mv_formats::TomlTable& settings, const mv_formats::TomlTable&) {
        return validate_varjo(settings);
    }
    static mv_core::CapabilitySet capabilities(const mv_formats::TomlTable&) { return mv_core::CapabilitySet::eye(); }
    static mv_base::Result<std::unique_ptr<mv_core::Provider>> build(const mv_formats::TomlTable& settings,
                                                                    const mv_formats::TomlTable& engines);
};

}  // namespace mv_providers::varjo
