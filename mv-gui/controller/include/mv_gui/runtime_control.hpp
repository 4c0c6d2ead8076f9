#pragma once

// What the controller needs of the running system, and nothing more, so
// that a scripted stand-in can play it in tests.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mv_runtime/config.hpp"
#include "mv_runtime/config_store.hpp"
#include "mv_runtime/runtime.hpp"
#include "mv_runtime/supervisor.hpp"
#include "mv_base/cancel.hpp"
#include "mv_base/watch.hpp"
#include "mv_base/result.hpp"
#include "mv_core/module.hpp"
#include "mv_formats/toml_value.hpp"

namespace mv_gui {

class RuntimeControl {
public:
    virtual ~RuntimeControl() = default;

    // Moves the running modules to `config` (synchronously).
    virtual mv_base::Result<mv_runtime::ApplyReport> apply(mv_runtime::Config config) = 0;
    // Sets one provider setting for this run only, as `Runtime` does.
    virtual mv_base::Result<mv_runtime::ApplyReport> apply_provider_override(mv_runtime::ConfigStore& store, std::string_view instance,
                                                                 std::string_view key,
                                                                 mv_formats::TomlValue value) = 0;
    virtual const mv_core::ModuleRegistry& registry() const = 0;
    // The configuration the modules run now.
    virtual const mv_runtime::Config& config() const = 0;
    const std::map<std::string, mv_runtime::AdjustmentRule>& running_rules() const { return config().rules; }

    // What the window shows of the running system.
    virtual const mv_base::Watch<mv_core::TrackingSnapshot>& snapshot_watch() const = 0;
    virtual const mv_core::GrayFrameWatch& camera_watch() const = 0;
    // Fires when the program is asked to end (Ctrl+C, the tray's Quit).
    virtual const mv_base::CancelToken& stop_token() const = 0;
    // Which provider instances feed the eyes and the lips now.
    virtual mv_runtime::FusionOwners owners() const { return mv_runtime::resolve_owners(config(), registry()); }
    virtual mv_runtime::ModuleStates module_states() const = 0;
    virtual std::optional<mv_runtime::ProviderStatusEntry> provider_statuses(std::string_view name) const = 0;
    // The clock the supervisor and the providers stamp their reports with,
    // against which the window ages link metrics.
    virtual mv_core::Instant supervisor_now() const { return mv_core::MonotonicClock::now(); }
    // Stops every module; once, at quit.
    virtual void stop() = 0;
    // Fusion drops every learned value range (a new range generation).
    virtual void forget_learned_ranges() {}
};

// The real runtime behind that interface; it borrows the runtime.
class LiveRuntime final : public RuntimeControl {
public:
    explicit LiveRuntime(mv_runtime::Runtime& runtime) : m_runtime(runtime) {}

    mv_base::Result<mv_runtime::ApplyReport> apply(mv_runtime::Config config) override { return m_runtime.apply(std::move(config)); }
    mv_base::Result<mv_runtime::ApplyReport> apply_provider_override(mv_runtime::ConfigStore& store, std::string_view instance,
                                                         std::string_view key,
                                                         mv_formats::TomlValue value) override {
        return m_runtime.apply_provider_override(store, instance, key, std::move(value));
    }
    const mv_core::ModuleRegistry& registry() const override { return *m_runtime.registry(); }
    const mv_runtime::Config& config() const override { return m_runtime.config(); }
    const mv_base::Watch<mv_core::TrackingSnapshot>& snapshot_watch() const override {
        return m_runtime.supervisor().snapshot();
    }
    const mv_core::GrayFrameWatch& camera_watch() const override { return m_runtime.supervisor().camera_preview(); }
    const mv_base::CancelToken& stop_token() const override { return m_runtime.supervisor().stop_token(); }
    mv_runtime::FusionOwners owners() const override { return m_runtime.owners(); }
    mv_runtime::ModuleStates module_states() const override { return m_runtime.supervisor().module_states(); }
    std::optional<mv_runtime::ProviderStatusEntry> provider_statuses(std::string_view name) const override {
        return m_runtime.supervisor().provider_statuses(name);
    }
    void stop() override { std::move(m_runtime).stop(); }
    void forget_learned_ranges() override { m_runtime.forget_learned_ranges(); }

private:
    mv_runtime::Runtime& m_runtime;
};

}  // namespace mv_gui
