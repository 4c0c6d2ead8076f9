#pragma once

// A stand-in for the running system: it keeps what it is given and answers
// each apply from a script (a report or an error), or with an empty report.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "mv_runtime/config_store.hpp"
#include "mv_gui/runtime_control.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_providers/mvruntime/settings.hpp"
#include "mv_providers/provider_kind.hpp"

namespace mv_gui::testing {

// The program's registry plus the headset runtime kind, whose `pair_code`
// setting the pairing tests need; nothing here is ever built.
inline std::shared_ptr<const mv_core::ModuleRegistry> registry_with_pairing() {
    auto copy = std::make_shared<mv_core::ModuleRegistry>(*mv_runtime::build_module_registry());
    mv_providers::add_provider_kind<mv_providers::MvruntimeKind>(*copy);
    return copy;
}

class FakeRuntime final : public RuntimeControl {
public:
    FakeRuntime() : m_registry(registry_with_pairing()) {}

    std::deque<mv_base::Result<mv_runtime::ApplyReport>> script;
    int applies = 0;

    void start_with(mv_runtime::Config config) { m_config = std::move(config); }
    // Runs what the store's file and the run's overrides give, as the
    // program's start would; false when the overrides do not apply.
    [[nodiscard]] bool start_from(const mv_runtime::ConfigStore& store) {
        auto config = store.current_config(registry());
        if (!config.ok()) return false;
        start_with(std::move(*config));
        return true;
    }

    mv_base::Result<mv_runtime::ApplyReport> apply(mv_runtime::Config config) override {
        ++applies;
        mv_base::Result<mv_runtime::ApplyReport> answer = mv_runtime::ApplyReport{};
        if (!script.empty()) {
            answer = std::move(script.front());
            script.pop_front();
        }
        if (answer.ok()) m_config = std::move(config);
        return answer;
    }

    mv_base::Result<mv_runtime::ApplyReport> apply_provider_override(mv_runtime::ConfigStore& store, std::string_view instance,
                                                         std::string_view key,
                                                         mv_formats::TomlValue value) override {
        auto found = m_config.providers.find(std::string(instance));
        if (found == m_config.providers.end()) return mv_base::Error::format("no provider '{}' is running", instance);
        const auto* descriptor = m_registry->descriptor(mv_core::SectionKind::Provider, found->second.type);
        if (!descriptor || !descriptor->field(key))
            return mv_base::Error::format("{} ({}) has no '{}' setting", instance, found->second.type, key);
        store.set_override({"providers", std::string(instance), std::string(key)}, value);
        auto merged = mv_runtime::apply_overrides(store.overrides, store.applied);
        if (!merged.ok()) return merged.release_error();
        return apply(mv_runtime::Config::parse(*merged, *m_registry));
    }

    const mv_core::ModuleRegistry& registry() const override { return *m_registry; }
    const mv_runtime::Config& config() const override { return m_config; }

    const mv_base::Watch<mv_core::TrackingSnapshot>& snapshot_watch() const override { return snapshots; }
    const mv_core::GrayFrameWatch& camera_watch() const override { return camera; }
    const mv_base::CancelToken& stop_token() const override { return stop_requested; }
    mv_runtime::FusionOwners owners() const override { return fixed_owners ? *fixed_owners : RuntimeControl::owners(); }
    mv_runtime::ModuleStates module_states() const override { return states; }
    std::optional<mv_runtime::ProviderStatusEntry> provider_statuses(std::string_view name) const override {
        auto found = statuses.find(name);
        if (found == statuses.end()) return std::nullopt;
        return found->second;
    }
    mv_core::Instant supervisor_now() const override { return clock ? *clock : mv_core::MonotonicClock::now(); }
    void stop() override { ++stops; }
    void forget_learned_ranges() override { ++range_generation; }

    // What a test publishes as the running system would.
    mv_base::Watch<mv_core::TrackingSnapshot> snapshots{mv_core::TrackingSnapshot::initial(mv_core::MonotonicClock::now())};
    mv_core::GrayFrameWatch camera{std::nullopt};
    mv_base::CancelToken stop_requested;
    int stops = 0;
    uint64_t range_generation = 0;
    // The supervisor's tables as a test sets them: states by module key,
    // what each provider instance last reported by name.
    mv_runtime::ModuleStates states;
    std::map<std::string, mv_runtime::ProviderStatusEntry, std::less<>> statuses;
    std::optional<mv_runtime::FusionOwners> fixed_owners;  // else resolved from the configuration
    std::optional<mv_core::Instant> clock;     // the supervisor's clock, else the real one

private:
    std::shared_ptr<const mv_core::ModuleRegistry> m_registry;
    mv_runtime::Config m_config;
};

}  // namespace mv_gui::testing
