/*
 * Moves a running set of modules from one configuration to the next. apply works out which fusion
 * owners and modules the new configuration wants, compares that with m_running and m_config, and
 * then stops, updates, restarts or starts only what differs. start is an apply on top of an empty
 * configuration, and apply_provider_override rebuilds the configuration with one more override and
 * sends it through apply too.
 */
#include "mv_runtime/runtime.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mv_runtime/config_store.hpp"
#include "mv_runtime/instance_reasons.hpp"
#include "mv_runtime/overrides.hpp"
#include "mv_base/log.hpp"
#include "mv_core/settings.hpp"
#include "mv_formats/toml_write.hpp"

namespace mv_runtime {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

namespace {

constexpr std::string_view kTarget = "mirava::runtime";

std::string problem_text(const std::vector<ConfigProblem>& problems) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(problems.size());
    for (const auto& p : problems) pairs.emplace_back(shown_config_text(p.where), shown_config_text(p.message));
    return fmt::format("{}", fmt::join(format_colon_pairs(pairs), "\n"));
}

bool runnable(const InstanceConfig& instance) {
    return instance.enabled && instance.known && instance.problems.empty();
}

const std::map<std::string, InstanceConfig>& section_of(const Config& config, SectionKind section) {
    return section == SectionKind::Consumer ? config.consumers : config.providers;
}

const InstanceConfig* find_instance(const Config& config, SectionKind section, std::string_view name) {
    const auto& instances = section_of(config, section);
    auto it = instances.find(std::string(name));
    return it == instances.end() ? nullptr : &it->second;
}

}  // namespace

std::string ApplyReport::summary() const {
    if (empty()) return "nothing to change";
    std::string out;
    // Adds one group and skips it when empty. With fusion changed and a single stop of x, the
    // whole text reads "live: fusion; stop: x".
    auto part = [&](std::string_view label, bool with_fusion, const std::vector<ModuleKey>& names) {
        if (names.empty() && !with_fusion) return;
        if (!out.empty()) out += "; ";
        out.append(label).append(": ");
        bool first = true;
        if (with_fusion) {
            out += "fusion";
            first = false;
        }
        for (const auto& name : names) {
            if (!first) out += ", ";
            out += name.text();
            first = false;
        }
    };
    part("live", fusion_changed, live);
    part("restart", false, restart);
    part("start", false, start);
    part("stop", false, stop);
    return out;
}

std::vector<std::string> format_colon_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> out;
    out.reserve(pairs.size());
    for (const auto& [first, second] : pairs) out.push_back(fmt::format("{}: {}", first, second));
    return out;
}

WantedModules wanted_modules(const ModuleRegistry& registry, const Config& config, const FusionOwners& owners) {
    WantedModules wanted;
    for (const auto& [name, instance] : config.providers) {
        if (!runnable(instance)) continue;
        const uint8_t offered = config.instance_capabilities(registry, name).bits;
        // A provider runs only while it owns a capability. One that offers eye and lip (3) but
        // owns just eye gets 1; a result of 0 leaves it out, so an enabled provider that owns
        // nothing gets no thread.
        if (const uint8_t requested = owned_capabilities(owners, name, offered)) wanted.emplace(ModuleKey::provider(name), requested);
    }
    // Consumers own no capability; their fixed 0 keeps the comparison of bits in apply from asking
    // for a restart.
    for (const auto& [name, instance] : config.consumers)
        if (runnable(instance)) wanted.emplace(ModuleKey::consumer(name), uint8_t{0});
    return wanted;
}

FusionParams fusion_params_from_config(const Config& config, const FusionOwners& owners, uint64_t generation) {
    FusionParams params;
    params.rules = config.fusion_rules();
    params.eye_owner = owners.eye;
    params.lip_owner = owners.lip;
    // Saturates instead of overflowing the nanosecond count.
    constexpr uint64_t kMaxMs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000);
    // Larger values are cut to about 9.2 trillion ms, the most whose nanosecond count still fits
    // in an int64_t.
    const uint64_t stale_ms = config.fusion.stale_ms < kMaxMs ? config.fusion.stale_ms : kMaxMs;
    params.stale = std::chrono::milliseconds(static_cast<int64_t>(stale_ms));
    // Rates of 0 and 1 both give 1 Hz, which keeps the division below from meeting zero. At 100 Hz
    // the period is 0.01 s, or 10,000,000 ns.
    const double hz = config.fusion.tick_hz > 1 ? static_cast<double>(config.fusion.tick_hz) : 1.0;
    const double seconds = 1.0 / hz;
    params.tick = std::chrono::nanoseconds(std::llround(seconds * 1e9));
    params.generation = generation;
    return params;
}

Runtime::Runtime(Supervisor supervisor, std::shared_ptr<const ModuleRegistry> registry, Config config)
    : m_supervisor(std::move(supervisor)), m_registry(std::move(registry)), m_config(std::move(config)) {}

Result<Runtime> Runtime::start(std::shared_ptr<const ModuleRegistry> registry, Config config,
                               bool camera_preview_wanted, SupervisorTiming timing) {
    if (!config.problems.empty()) return Error::message(problem_text(config.problems));
    // The baseline for the first apply: nothing runs yet, so each wanted module is listed as a
    // start. It is parsed here because the registry pointer is moved away below.
    Config empty = Config::parse(TomlTable{}, *registry);
    Supervisor supervisor = MV_TRY(Supervisor::create(fusion_params_from_config(empty, {}, 0), std::move(timing)));
    // Has to come before apply: start_provider reads this flag when it builds a provider's
    // context.
    supervisor.set_camera_preview_wanted(camera_preview_wanted);
    Runtime runtime(std::move(supervisor), std::move(registry), std::move(empty));
    (void)MV_TRY(runtime.apply(std::move(config)));
    return runtime;
}

// Hands the supervisor a factory rather than a module, because each restart builds a fresh one.
// The factory owns copies of the settings and engines, so it does not depend on the configuration
// passed in here. A kind missing from the registry is no error: nothing starts and m_running does
// not get the key, so apply reports the instance as off.
Result<void> Runtime::start_instance(const ModuleKey& key, const InstanceConfig& instance, uint8_t requested,
                                     const TomlTable& engines) {
    if (instance.section == SectionKind::Consumer) {
        auto kind = m_registry->consumers.find(instance.type);
        if (kind == m_registry->consumers.end()) return ok();
        ConsumerFactory factory = [kind = kind->second, settings = instance.settings] { return kind->build(settings); };
        MV_TRY(m_supervisor.start_consumer(instance.name, std::move(factory), instance.settings));
    } else {
        auto kind = m_registry->providers.find(instance.type);
        if (kind == m_registry->providers.end()) return ok();
        ProviderFactory factory = [kind = kind->second, settings = instance.settings, engines] {
            return kind->build(settings, engines);
        };
        MV_TRY(m_supervisor.start_provider(instance.name, std::move(factory), requested, instance.settings));
    }
    m_running.insert_or_assign(key, requested);
    return ok();
}

Result<ApplyReport> Runtime::apply(Config next) {
    // Refused before anything is touched, so the current modules keep running on the old
    // configuration.
    if (!next.problems.empty()) return Error::message(problem_text(next.problems));
    const ModuleRegistry& registry = *m_registry;

    FusionOwners owners{resolve_owner(next, registry, TrackingCapability::Eye, next.fusion.eye),
                        resolve_owner(next, registry, TrackingCapability::Lip, next.fusion.lip)};
    const WantedModules wanted = wanted_modules(registry, next, owners);
    const bool engines_same = toml_table_eq(next.engines, m_config.engines);

    ApplyReport report;
    report.eye_owner = owners.eye;
    report.lip_owner = owners.lip;

    // Decides for a module that runs now and is still wanted: a new type, other capability bits or
    // a changed field marked for restart means a restart, changed fields without such a mark mean
    // a live update, and equal settings leave it alone.
    auto plan_both = [&](const ModuleKey& key, uint8_t old_bits, uint8_t new_bits) {
        const InstanceConfig* old_instance = find_instance(m_config, key.kind, key.name);
        const InstanceConfig* new_instance = find_instance(next, key.kind, key.name);
        // Both exist whenever the key came from these configurations; a
        // restart is the safe answer if one is ever missing.
        if (!old_instance || !new_instance || old_instance->type != new_instance->type || old_bits != new_bits) {
            report.restart.push_back(key);
            return;
        }
        const ModuleDescriptor* descriptor = registry.descriptor(key.kind, new_instance->type);
        // A live update cannot carry engines: each provider's factory holds its own copy, so a
        // changed table means a restart for providers. Consumer factories do not get the table.
        if (!descriptor || (key.kind == SectionKind::Provider && !engines_same)) {
            report.restart.push_back(key);
            return;
        }
        FieldChanges changes;
        descriptor->changed_fields(old_instance->settings, new_instance->settings, "", registry, changes);
        if (changes.restart) report.restart.push_back(key);
        else if (!changes.keys.empty()) report.live.push_back(key);
    };

    // Walks both maps side by side in key order. With a and b running and b and c wanted, a is
    // stopped, b is compared by plan_both and c is started. Both maps must sort their keys the
    // same way, or one module could land in both stop and start.
    for (auto r = m_running.cbegin(), w = wanted.cbegin(); r != m_running.cend() || w != wanted.cend();) {
        if (w == wanted.end() || (r != m_running.end() && r->first < w->first)) {
            report.stop.push_back(r->first);
            ++r;
        } else if (r == m_running.end() || w->first < r->first) {
            report.start.push_back(w->first);
            ++w;
        } else {
            plan_both(r->first, r->second, w->second);
            ++r;
            ++w;
        }
    }

    // Owners are compared as well as the tables: with auto, a change among the providers can move
    // a capability though the fusion table is the same.
    report.fusion_changed = !toml_table_eq(next.fusion_table, m_config.fusion_table) ||
                            !toml_table_eq(next.adjustments_table, m_config.adjustments_table) ||
                            owners.eye != m_owners.eye || owners.lip != m_owners.lip;

    // Stops come first, so the old thread of a restarted module has been told to end before its
    // successor is started.
    for (const auto* list : {&report.stop, &report.restart})
        for (const auto& key : *list) {
            m_supervisor.stop(key);
            m_running.erase(key);
        }

    // Sent before the starts below, so the new owners are already posted when their providers
    // begin to deliver.
    if (report.fusion_changed)
        m_supervisor.fusion_params().send(fusion_params_from_config(next, owners, m_generation));

    for (const auto& key : report.live) {
        const InstanceConfig* instance = find_instance(next, key.kind, key.name);
        if (const SettingsWatch* cell = m_supervisor.module_settings(key); cell && instance)
            cell->send(instance->settings);
    }

    for (const auto* list : {&report.restart, &report.start})
        for (const auto& key : *list) {
            const InstanceConfig* instance = find_instance(next, key.kind, key.name);
            auto bits = wanted.find(key);
            if (!instance || bits == wanted.end()) continue;
            // Only a refused thread fails here: as fatal as it gets.
            MV_TRY(start_instance(key, *instance, bits->second, next.engines));
        }

    for (const SectionKind section : {SectionKind::Provider, SectionKind::Consumer})
        for (const auto& [name, instance] : section_of(m_config, section)) {
            if (section_of(next, section).count(name)) continue;
            const ModuleKeyView key{section, name};
            if (!m_running.count(key)) m_supervisor.forget_state(key);
        }

    for (const SectionKind section : {SectionKind::Provider, SectionKind::Consumer})
        for (const auto& [name, instance] : section_of(next, section)) {
            const ModuleKeyView key{section, name};
            if (m_running.count(key)) continue;
            std::optional<std::string> reason = instance_off_reason(instance);
            m_supervisor.set_module_state(key, ModuleState::off(reason ? std::move(*reason) : std::string(kNotUsedReason)));
        }

    if (!report.empty()) log::info(kTarget, "config applied ({}); {}", report.summary(), owners);

    // Last, because the comparisons and the find_instance pointers above need the old and the new
    // configuration side by side.
    m_config = std::move(next);
    m_owners = std::move(owners);
    return report;
}

Result<ApplyReport> Runtime::apply_provider_override(ConfigStore& store, std::string_view instance,
                                                    std::string_view key, TomlValue value) {
    auto found = m_config.providers.find(std::string(instance));
    if (found == m_config.providers.end()) return Error::format("no provider '{}' is running", instance);
    const std::string type = found->second.type;
    const ModuleDescriptor* descriptor = m_registry->descriptor(SectionKind::Provider, type);
    if (!descriptor || !descriptor->field(key))
        return Error::format("{} ({}) has no '{}' setting", instance, type, key);

    // The store drops a value it cannot write as TOML with only a warning;
    // refuse it here so that a lost value is never reported as applied.
    (void)MV_TRY_CONTEXT(render_toml_value(value), fmt::format("setting {}.{}", instance, key));
    // Taken back on failure as it was, so an earlier override of the same
    // key (the one in force) is not lost with the new one.
    std::vector<std::string> previous = store.overrides.entries;
    store.set_override(KeyPath{"providers", std::string(instance), std::string(key)}, value);
    // Gathers the steps that can fail, so that one place below takes the override back.
    auto rebuilt = [&]() -> Result<ApplyReport> {
        TomlTable values = MV_TRY(apply_overrides(store.overrides, store.applied));
        return apply(Config::parse(values, *m_registry));
    }();
    if (!rebuilt.ok()) {
        store.overrides.entries = std::move(previous);
        return rebuilt.release_error();
    }
    ApplyReport report = std::move(rebuilt).value();

    const ModuleKey module = ModuleKey::provider(instance);
    auto listed = [&](const std::vector<ModuleKey>& keys) {
        return std::find(keys.begin(), keys.end(), module) != keys.end();
    };
    // These lists mean the module already has the value. Otherwise apply saw nothing to do for it,
    // for instance when the same value is set twice, and the settings are sent again to its
    // thread, if there is one.
    if (listed(report.live) || listed(report.restart) || listed(report.start)) return report;
    const SettingsWatch* cell = m_supervisor.module_settings(module);
    auto now = m_config.providers.find(std::string(instance));
    if (cell && now != m_config.providers.end()) cell->send(now->second.settings);
    return report;
}

// The generation is the only thing that changes in the parameters sent here. apply passes the
// current generation on, so a later configuration does not count as another request to forget.
void Runtime::forget_learned_ranges() {
    ++m_generation;
    m_supervisor.fusion_params().send(fusion_params_from_config(m_config, m_owners, m_generation));
}

void Runtime::abandon() && {
    // Marks the supervisor as shut down, so the shutdown inside stop returns at once and waits for
    // no thread.
    m_supervisor.abandon();
    std::move(*this).stop();
}

void Runtime::stop() && {
    m_supervisor.shutdown();
    m_registry.reset();
    m_config = Config{};
    m_owners = FusionOwners{};
    m_running.clear();
}

}  // namespace mv_runtime
