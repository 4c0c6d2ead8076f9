#pragma once

// The configuration document: one TOML table (after overrides) turned into a
// validated Config. Faults are data: every one becomes a ConfigProblem under
// its dotted key path, and parsing always gives a complete Config.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mv_core/adjust.hpp"
#include "mv_core/module.hpp"
#include "mv_core/settings.hpp"

namespace mv_runtime {

struct FusionSettings {
    std::string eye = "auto";
    std::string lip = "auto";
    uint64_t stale_ms = 500;
    uint32_t tick_hz = 100;

    // Falls back to all defaults when the table does not read as settings.
    static FusionSettings from_table(const mv_formats::TomlTable& table);
    mv_formats::TomlTable to_table() const;
    bool operator==(const FusionSettings&) const = default;
};

struct InstanceConfig {
    std::string name;
    std::string type;
    mv_formats::TomlTable settings;  // without `type` and `enabled`; defaults merged when known
    std::vector<mv_core::ConfigProblem> problems;
    bool enabled = true;
    bool known = false;
    mv_core::SectionKind section = mv_core::SectionKind::Provider;
};

struct AdjustmentRule {
    std::string name;
    std::vector<std::string> targets;
    double multiplier = 1.0;
    double bias = 0.0;
    mv_core::RangeMode range = mv_core::RangeMode::Fixed;
    bool enabled = true;
    std::string provider;
    std::vector<mv_core::ConfigProblem> problems;
    std::optional<mv_core::FusionRule> compiled;
};

struct FusionOwners {
    std::optional<std::string> eye;
    std::optional<std::string> lip;
    bool operator==(const FusionOwners&) const = default;
};

// "eye from {}, lip from {}", "none" for a missing owner.
std::string to_string(const FusionOwners& owners);

struct Config {
    FusionSettings fusion;
    mv_formats::TomlTable fusion_table;
    mv_formats::TomlTable engines;
    std::map<std::string, InstanceConfig> providers;
    std::map<std::string, InstanceConfig> consumers;
    mv_formats::TomlTable adjustments_table;
    std::map<std::string, AdjustmentRule> rules;
    std::vector<mv_core::ConfigProblem> problems;

    static Config parse(const mv_formats::TomlTable& document, const mv_core::ModuleRegistry& registry);

    // Every problem: the configuration's own, then each provider's, each
    // consumer's and each rule's, in name order.
    std::vector<const mv_core::ConfigProblem*> entry_refs() const;
    // What the provider instance offers now; none when it is missing,
    // disabled, unknown or has a problem.
    mv_core::CapabilitySet instance_capabilities(const mv_core::ModuleRegistry& registry,
                                                 std::string_view name) const;
    // The compiled form of every enabled rule that has one, sorted by name.
    std::vector<mv_core::FusionRule> fusion_rules() const;
};

// The owner of one capability for the `fusion` text ("none", "auto" or a
// provider instance name).
std::optional<std::string> resolve_owner(const Config& config, const mv_core::ModuleRegistry& registry,
                                         mv_core::TrackingCapability capability, std::string_view text);
FusionOwners resolve_owners(const Config& config, const mv_core::ModuleRegistry& registry);

}  // namespace mv_runtime

template <>
struct fmt::formatter<mv_runtime::FusionOwners> : fmt::formatter<std::string_view> {
    auto format(const mv_runtime::FusionOwners& o, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(mv_runtime::to_string(o), ctx);
    }
};
