#pragma once

// The running system as one value: the supervisor, the registry, the applied
// configuration, the resolved owners and the instances handed to the
// supervisor. Every new configuration goes through `apply`, which gives each
// instance exactly one action: live, restart, start, stop, or nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mv_runtime/config.hpp"
#include "mv_runtime/module_key.hpp"
#include "mv_runtime/supervisor.hpp"
#include "mv_core/fusion.hpp"
#include "mv_core/module.hpp"
#include "mv_base/result.hpp"
#include "mv_formats/toml_value.hpp"

namespace mv_runtime {

class ConfigStore;

// ModuleKey → requested capability bits (always 0 for a consumer).
using WantedModules = std::map<ModuleKey, uint8_t, std::less<>>;

struct ApplyReport {
    std::vector<ModuleKey> stop;
    std::vector<ModuleKey> restart;
    std::vector<ModuleKey> start;
    std::vector<ModuleKey> live;
    std::optional<std::string> eye_owner;
    std::optional<std::string> lip_owner;
    bool fusion_changed = false;

    bool empty() const { return stop.empty() && restart.empty() && start.empty() && live.empty() && !fusion_changed; }
    // "nothing to change", or e.g. "live: fusion, consumer:vrchat; start: provider:demo".
    std::string summary() const;
};

// Each pair written "{}: {}", in order.
std::vector<std::string> format_colon_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// Every instance the configuration wants running, with the capabilities
// fusion takes from each provider.
WantedModules wanted_modules(const mv_core::ModuleRegistry& registry, const Config& config,
                             const FusionOwners& owners);

mv_core::FusionParams fusion_params_from_config(const Config& config, const FusionOwners& owners,
                                                uint64_t generation);

class Runtime {
public:
    // Refuses a configuration with problems (their "{where}: {message}"
    // lines), else starts fusion and the relay and applies `config`.
    static mv_base::Result<Runtime> start(std::shared_ptr<const mv_core::ModuleRegistry> registry, Config config,
                                          bool camera_preview_wanted, SupervisorTiming timing = {});

    Runtime(Runtime&&) noexcept = default;
    Runtime& operator=(Runtime&&) noexcept = default;

    // Moves to `config`; on error nothing changed.
    mv_base::Result<ApplyReport> apply(Config config);

    // Sets one provider setting for this run only (never saved): records it
    // as a run override in the store, rebuilds the configuration from the
    // store's applied values and applies it. On any failure the store's
    // overrides are as they were. A value that changes nothing is still
    // handed to the running provider again.
    mv_base::Result<ApplyReport> apply_provider_override(ConfigStore& store, std::string_view instance,
                                                         std::string_view key, mv_formats::TomlValue value);

    // Counts the generation up and republishes the fusion parameters, so
    // fusion forgets every learned range.
    void forget_learned_ranges();

    // Stops every module, the relay and fusion, and releases everything.
    void stop() &&;
    // For a start that fails after the modules started, when the process
    // ends next: releases the runtime without stopping or waiting for any
    // thread (see `Supervisor::abandon`).
    void abandon() &&;

    Supervisor& supervisor() { return m_supervisor; }
    const Supervisor& supervisor() const { return m_supervisor; }
    const std::shared_ptr<const mv_core::ModuleRegistry>& registry() const { return m_registry; }
    const Config& config() const { return m_config; }
    const FusionOwners& owners() const { return m_owners; }
    const WantedModules& running() const { return m_running; }
    uint64_t generation() const { return m_generation; }

private:
    Runtime(Supervisor supervisor, std::shared_ptr<const mv_core::ModuleRegistry> registry, Config config);

    mv_base::Result<void> start_instance(const ModuleKey& key, const InstanceConfig& instance, uint8_t requested,
                                         const mv_formats::TomlTable& engines);

    Supervisor m_supervisor;
    std::shared_ptr<const mv_core::ModuleRegistry> m_registry;
    Config m_config;
    FusionOwners m_owners;
    WantedModules m_running;
    uint64_t m_generation = 0;
};

}  // namespace mv_runtime
