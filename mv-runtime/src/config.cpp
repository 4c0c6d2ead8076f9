/*
 * Turns a parsed TOML document into a `Config` and works out from it which provider owns eye and
 * lip tracking. `Config::parse` reads the fixed sections first, because every provider and
 * consumer is validated against the engines table, then the instances, then the adjustment rules
 * and fusion owners that refer to providers by name. Bad input doesn't end the parse: each finding
 * is filed as a problem beside what it concerns, and the rest is still read. An instance with a
 * problem can own nothing, and a rule with one is never compiled, so `resolve_owners` and
 * `fusion_rules` pass over both.
 */
#include "mv_runtime/config.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "mv_core/config_fields.hpp"
#include "mv_platform/socket_endpoint.hpp"

namespace mv_runtime {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

namespace {

// The unknown-section message in `Config::parse` spells these names out again, so a new section
// has to be added in both places.
constexpr const char* kSections[] = {"adjustments", "consumers", "engines", "fusion", "providers"};

// Nothing is quoted: an instance named `a.b` reads as `providers.a.b` in a problem's location.
std::string path(std::string_view prefix, std::string_view key) { return fmt::format("{}.{}", prefix, key); }

// Null for a missing key and for a value that is no table alike. Callers treat both as an absent
// section, since `Config::parse` has already filed "expected a table" for the second. The pointer
// leads into `doc`.
const TomlTable* table_at(const TomlTable& doc, std::string_view key) {
    auto it = doc.find(std::string(key));
    return it == doc.end() ? nullptr : it->second.as_table();
}

const ModuleDescriptor& fixed_section(const ModuleRegistry& registry, std::string_view name) {
    const ModuleDescriptor* d = registry.descriptor(SectionKind::Section, name);
    if (!d) {
        // A build whose registry lacks a fixed section is broken, not misconfigured.
        std::fputs("fixed sections are registered\n", stderr);
        std::abort();
    }
    return *d;
}

// A missing section takes the same way as an empty one, so it still comes back filled with
// defaults. The merged table is returned even when problems were found; the caller has to look at
// `problems` before relying on it.
TomlTable fixed_section_table(const TomlTable& doc, const ModuleRegistry& registry, std::string_view name,
                              std::vector<ConfigProblem>& problems) {
    const ModuleDescriptor& d = fixed_section(registry, name);
    const TomlTable* given = table_at(doc, name);
    const TomlTable empty;
    const TomlTable& table = given ? *given : empty;
    for (auto& p : d.check_settings(table, name, registry)) problems.push_back(std::move(p));
    return d.merge_defaults(table, registry);
}

// Each entry yields an instance, even one that is no table or of an unknown kind. Its name
// therefore stays known to the later checks of fusion owners and rule providers, which would
// otherwise report it as missing.
std::map<std::string, InstanceConfig> parse_instance_section(const TomlTable& doc, std::string_view section_name,
                                                             SectionKind kind, const ModuleRegistry& registry,
                                                             const TomlTable& engines) {
    std::map<std::string, InstanceConfig> out;
    const TomlTable* section = table_at(doc, section_name);
    if (!section) return out;
    for (const auto& [name, value] : *section) {
        const std::string prefix = path(section_name, name);
        InstanceConfig inst;
        inst.name = name;
        // The name doubles as the type until a `type` key says otherwise: `[providers.demo]` needs
        // none, while `[providers.second]` with `type = "demo"` makes another instance of the same
        // kind. A `type` that is no string leaves the name in place and files a problem.
        inst.type = name;
        inst.section = kind;
        const TomlTable* table = value.as_table();
        if (!table) {
            inst.problems.push_back({prefix, "expected a table"});
            out.emplace(name, std::move(inst));
            continue;
        }
        // `type` and `enabled` belong to the instance, not to its kind, so they are taken out of a
        // copy before the kind checks what remains as its own settings.
        TomlTable copy = *table;
        if (auto it = copy.find("type"); it != copy.end()) {
            if (const std::string* s = it->second.as_string()) inst.type = *s;
            else inst.problems.push_back({path(prefix, "type"), "expected a string"});
            copy.erase(it);
        }
        if (auto it = copy.find("enabled"); it != copy.end()) {
            if (const bool* b = it->second.as_bool()) inst.enabled = *b;
            else inst.problems.push_back({path(prefix, "enabled"), "expected true or false"});
            copy.erase(it);
        }
        // An unknown kind has no field list to check against: the settings are kept as written,
        // without defaults, and no problem is filed here. `known` is set only past this branch,
        // which is what makes `can_own` refuse the instance.
        const ModuleDescriptor* d = registry.descriptor(kind, inst.type);
        if (!d) {
            inst.settings = std::move(copy);
            out.emplace(name, std::move(inst));
            continue;
        }
        inst.known = true;
        // Taken before `render_values` changes `copy` in place; the issue loop below compares the
        // two to see which values were written in another type.
        const TomlTable written = copy;
        d->render_values(copy, registry);
        for (auto& p : d->check_settings(copy, prefix, registry)) inst.problems.push_back(std::move(p));
        inst.settings = d->merge_defaults(copy, registry);
        // The kind's own validation runs only on settings that passed the field checks, and only
        // for enabled instances. A disabled instance can thus hold values its kind would refuse
        // without any problem showing.
        if (inst.problems.empty() && inst.enabled) {
            SettingIssues issues;
            if (kind == SectionKind::Provider) {
                if (auto it = registry.providers.find(inst.type); it != registry.providers.end())
                    issues = it->second->validate(inst.settings, engines);
            } else if (auto it = registry.consumers.find(inst.type); it != registry.consumers.end()) {
                issues = it->second->validate(inst.settings, engines);
            }
            for (auto& [key, message] : issues) {
                // A number written for a text setting reads as its text; when the
                // kind refuses that text, the kind of value written is the fault
                // (`host = 127` is no address of the wrong form).
                const auto w = written.find(key);
                const auto r = copy.find(key);
                // A key that was never written, where the refused value is a default, fails the
                // first test and keeps the kind's own message.
                if (w != written.end() && !w->second.is_string() && r != copy.end() && r->second.is_string())
                    message = invalid_type_error(w->second, "a string").reason;
                inst.problems.push_back({path(prefix, key), std::move(message)});
            }
        }
        out.emplace(name, std::move(inst));
    }
    return out;
}

// Integers are accepted as well, so `bias = 1` works like `bias = 1.0`. TOML can also write `inf`
// and `nan`; both are refused here.
std::optional<double> finite_number(const TomlValue& v) {
    if (const int64_t* i = v.as_integer()) return static_cast<double>(*i);
    if (const double* f = v.as_float(); f && std::isfinite(*f)) return *f;
    return std::nullopt;
}

// Keys are read independently: a bad one files a problem and leaves its field at the default, so a
// single pass reports every fault of the rule. Any problem, an unknown key included, keeps
// `compiled` empty.
AdjustmentRule parse_adjustment_rule(const std::string& name, const TomlValue& value) {
    AdjustmentRule rule;
    rule.name = name;
    const std::string prefix = path("adjustments", name);
    const TomlTable* table = value.as_table();
    if (!table) {
        rule.problems.push_back({prefix, "expected a table"});
        return rule;
    }
    for (const auto& [key, v] : *table) {
        const std::string where = path(prefix, key);
        if (key == "targets") {
            // A single string counts as a list of one. Names are gathered aside first, so one
            // element of the wrong type rejects the whole list instead of leaving a shortened one
            // in the rule.
            bool ok = true;
            std::vector<std::string> targets;
            if (const std::string* s = v.as_string()) {
                targets.push_back(*s);
            } else if (const TomlArray* a = v.as_array()) {
                for (const TomlValue& e : *a) {
                    if (const std::string* s = e.as_string()) targets.push_back(*s);
                    else ok = false;
                }
            } else {
                ok = false;
            }
            if (ok) rule.targets = std::move(targets);
            else rule.problems.push_back({where, "expected a list of names or patterns"});
        } else if (key == "multiplier" || key == "bias") {
            // The conditional yields the field itself, not a copy, so one assignment serves both
            // keys.
            if (auto n = finite_number(v)) (key == "bias" ? rule.bias : rule.multiplier) = *n;
            else rule.problems.push_back({where, "expected a number"});
        } else if (key == "range") {
            if (const std::string* s = v.as_string()) {
                if (*s == "fixed" || s->empty()) rule.range = RangeMode::Fixed;
                else if (*s == "observed") rule.range = RangeMode::Observed;
                else rule.problems.push_back({where, fmt::format("unknown range '{}' (fixed, observed)", *s)});
            } else {
                rule.problems.push_back({where, "expected \"fixed\" or \"observed\""});
            }
        } else if (key == "enabled") {
            if (const bool* b = v.as_bool()) rule.enabled = *b;
            else rule.problems.push_back({where, "expected true or false"});
        } else if (key == "provider") {
            if (const std::string* s = v.as_string()) rule.provider = *s;
            else rule.problems.push_back({where, "expected a provider instance name"});
        } else {
            rule.problems.push_back({where, "unknown key (targets, multiplier, bias, range, enabled, provider)"});
        }
    }
    // All targets are tried before anything is filed, and their errors are joined with "; " into
    // one problem on `targets`.
    std::string target_errors;
    for (const std::string& t : rule.targets) {
        auto parsed = parse_target(t);
        if (parsed.ok()) continue;
        if (!target_errors.empty()) target_errors += "; ";
        target_errors += parsed.error().message();
    }
    if (!target_errors.empty()) rule.problems.push_back({path(prefix, "targets"), std::move(target_errors)});
    if (rule.problems.empty()) {
        FusionRule compiled;
        compiled.name = name;
        for (const std::string& t : rule.targets) {
            // Reading `value()` unchecked holds because an empty problem list means each target
            // parsed in the loop above. Patterns may overlap, so a channel reached twice is kept
            // once, at its first position.
            auto parsed = parse_target(t);
            for (const AdjustChannel& c : parsed.value())
                if (std::find(compiled.targets.begin(), compiled.targets.end(), c) == compiled.targets.end())
                    compiled.targets.push_back(c);
        }
        // An empty name leaves the compiled provider unset. Whether a given name exists can't be
        // told here; `Config::parse` checks that once it has the providers.
        if (!rule.provider.empty()) compiled.provider = rule.provider;
        compiled.multiplier = static_cast<float>(rule.multiplier);
        compiled.bias = static_cast<float>(rule.bias);
        compiled.range = rule.range;
        rule.compiled = std::move(compiled);
    }
    return rule;
}

// An instance that may own capabilities: enabled, of a known kind, no problem.
bool can_own(const InstanceConfig& inst) { return inst.enabled && inst.known && inst.problems.empty(); }

// The answer may depend on the settings, so it is asked for each instance with its merged table,
// not once per kind. It doesn't look at `enabled` or problems; callers test `can_own` first.
CapabilitySet kind_capabilities(const ModuleRegistry& registry, const InstanceConfig& inst) {
    auto it = registry.providers.find(inst.type);
    if (it == registry.providers.end()) return CapabilitySet::none();
    return it->second->capabilities(inst.settings);
}

// Whether two UDP binds on one port stand in each other's way: the same
// address, or a wildcard that covers the other ("0.0.0.0" every IPv4
// address; "::" every address, as the receivers bind it for both families).
bool binds_collide(const mv_platform::SocketEndpoint& a, const mv_platform::SocketEndpoint& b) {
    using Family = mv_platform::SocketEndpoint::Family;
    if (a.port != b.port) return false;
    // Built with the endpoint's own family and port, so the comparison comes down to the address
    // alone.
    const auto any = [](const mv_platform::SocketEndpoint& e) { return e == mv_platform::SocketEndpoint::any(e.family, e.port); };
    if (a == b) return true;
    if ((any(a) && a.family == Family::V6) || (any(b) && b.family == Family::V6)) return true;
    return a.family == b.family && (any(a) || any(b));
}

// Two enabled instances that would listen on one address and port: the
// second to bind would retry for ever, blaming "another app". Each gets the
// problem, naming the others, before anything runs.
void check_udp_listen_clashes(std::map<std::string, InstanceConfig>& providers, const ModuleRegistry& registry) {
    // Filled completely before any clash is filed. A filed problem turns `can_own` false, so
    // filing during collection would drop an instance that its later partners still have to be
    // compared with. The pointers stay valid because the map itself isn't changed.
    std::vector<std::pair<InstanceConfig*, mv_platform::SocketEndpoint>> listening;
    for (auto& [name, inst] : providers) {
        if (!can_own(inst)) continue;
        auto kind = registry.providers.find(inst.type);
        if (kind == registry.providers.end() || !kind->second) continue;
        const std::optional<UdpListen> listen = kind->second->udp_listen(inst.settings);
        if (!listen) continue;
        // An address that is no IP literal can't be compared and is left out of the check.
        if (auto endpoint = mv_platform::parse_ip_literal(listen->address, listen->port))
            listening.emplace_back(&inst, *endpoint);
    }
    std::vector<std::pair<InstanceConfig*, ConfigProblem>> found;
    for (const auto& [inst, endpoint] : listening) {
        std::vector<std::string> others;
        for (const auto& [other, other_endpoint] : listening) {
            if (other == inst || !binds_collide(endpoint, other_endpoint)) continue;
            std::string named = path("providers", other->name);
            // The other endpoint is shown only where it differs, as with a wildcard against a
            // specific address; otherwise the message would print the same one twice.
            if (!(other_endpoint == endpoint)) named += fmt::format(" ({})", other_endpoint);
            others.push_back(std::move(named));
        }
        if (others.empty()) continue;
        std::string joined = others.front();
        // Three others read "providers.a, providers.b and providers.c": only the last is joined
        // with " and ".
        for (size_t i = 1; i < others.size(); ++i) joined += (i + 1 == others.size() ? " and " : ", ") + others[i];
        found.push_back({inst, ConfigProblem{path(path("providers", inst->name), "port"),
                                             fmt::format("{} is taken by {} too; give one of them another port",
                                                         endpoint, joined)}});
    }
    for (auto& [inst, problem] : found) inst->problems.push_back(std::move(problem));
}

}  // namespace

namespace {

// Reading and writing share this one list, so a field added here is both parsed and written back
// under the same key.
constexpr auto kFusionFields = std::tuple{
    settings_field("eye", &FusionSettings::eye),
    settings_field("lip", &FusionSettings::lip),
    settings_field("stale_ms", &FusionSettings::stale_ms),
    settings_field("tick_hz", &FusionSettings::tick_hz),
};

}  // namespace

// A table that can't be read gives the defaults as a whole, not a mix with the fields that could.
FusionSettings FusionSettings::from_table(const TomlTable& table) {
    return read_settings(table, "FusionSettings", kFusionFields, SettingsWording::OneLine).value_or(FusionSettings{});
}

TomlTable FusionSettings::to_table() const { return write_settings(*this, kFusionFields).value(); }

// A capability without an owner reads "none", for example "eye from demo, lip from none".
std::string to_string(const FusionOwners& owners) {
    return fmt::format("eye from {}, lip from {}", owners.eye.value_or("none"), owners.lip.value_or("none"));
}

// Returns a `Config` for any document, so callers must look at the problems themselves. Findings
// about sections, the fixed tables and the fusion owners go to `c.problems`; those about an
// instance or a rule stay with that instance or rule.
Config Config::parse(const TomlTable& document, const ModuleRegistry& registry) {
    Config c;
    for (const auto& [key, value] : document) {
        const bool is_section = std::find(std::begin(kSections), std::end(kSections), key) != std::end(kSections);
        if (!is_section)
            c.problems.push_back(
                {key, "unknown section (expected fusion, engines, providers, consumers or adjustments)"});
        else if (!value.is_table())
            c.problems.push_back({key, "expected a table"});
    }
    // Unknown sections may have filed problems already, so only growth counts. With 2 problems
    // before and 2 after, the fusion table is read; with 3 after, the defaults apply.
    const size_t before_fusion = c.problems.size();
    c.fusion_table = fixed_section_table(document, registry, "fusion", c.problems);
    // A [fusion] table with any finding (a stale_ms out of range included)
    // runs on the defaults as a whole; the finding itself is already filed.
    c.fusion = c.problems.size() == before_fusion ? FusionSettings::from_table(c.fusion_table) : FusionSettings{};
    c.engines = fixed_section_table(document, registry, "engines", c.problems);
    c.providers = parse_instance_section(document, "providers", SectionKind::Provider, registry, c.engines);
    // Has to run before the owner check at the end: a clash makes `can_own` false for the
    // instances involved, and that check then skips them.
    check_udp_listen_clashes(c.providers, registry);
    c.consumers = parse_instance_section(document, "consumers", SectionKind::Consumer, registry, c.engines);
    if (const TomlTable* adjustments = table_at(document, "adjustments")) {
        c.adjustments_table = *adjustments;
        for (const auto& [name, value] : *adjustments) c.rules.emplace(name, parse_adjustment_rule(name, value));
    }
    // Needs the finished provider map. Being listed is enough, so a disabled provider passes.
    // Dropping `compiled` keeps the rule out of `fusion_rules` once it has a problem.
    for (auto& [name, rule] : c.rules) {
        if (rule.provider.empty() || c.providers.count(rule.provider)) continue;
        rule.problems.push_back(
            {path(path("adjustments", name), "provider"), fmt::format("no provider instance '{}'", rule.provider)});
        rule.compiled.reset();
    }
    for (TrackingCapability cap : kAllCapabilities) {
        const std::string& text = cap == TrackingCapability::Eye ? c.fusion.eye : c.fusion.lip;
        // Both words are matched before any lookup, so an instance named "auto" or "none" can't be
        // chosen by name.
        if (text == "auto" || text == "none") continue;
        const std::string where = path("fusion", capability_name(cap));
        auto it = c.providers.find(text);
        if (it == c.providers.end()) {
            c.problems.push_back({where, fmt::format("no provider instance '{}'", text)});
            continue;
        }
        // A named provider that is disabled, of unknown kind or faulty gets no further problem
        // here; `resolve_owner` simply finds no owner for it.
        if (!can_own(it->second)) continue;
        if (!kind_capabilities(registry, it->second).contains(cap))
            c.problems.push_back({where, fmt::format("provider '{}' doesn't offer {} tracking with its current settings",
                                                     text, capability_name(cap))});
    }
    return c;
}

// The pointers lead into this `Config` and hold only while it lives and its problem lists stay
// unchanged. General problems come first, then providers, consumers and rules, each group in name
// order.
std::vector<const ConfigProblem*> Config::entry_refs() const {
    std::vector<const ConfigProblem*> out;
    for (const auto& p : problems) out.push_back(&p);
    for (const auto& [n, i] : providers)
        for (const auto& p : i.problems) out.push_back(&p);
    for (const auto& [n, i] : consumers)
        for (const auto& p : i.problems) out.push_back(&p);
    for (const auto& [n, r] : rules)
        for (const auto& p : r.problems) out.push_back(&p);
    return out;
}

// An unknown name, a disabled instance and a faulty one all give the empty set, so callers need no
// check of their own.
CapabilitySet Config::instance_capabilities(const ModuleRegistry& registry, std::string_view name) const {
    auto it = providers.find(std::string(name));
    if (it == providers.end() || !can_own(it->second)) return CapabilitySet::none();
    return kind_capabilities(registry, it->second);
}

std::vector<FusionRule> Config::fusion_rules() const {
    // The map already walks rules in byte-wise name order.
    std::vector<FusionRule> out;
    // A disabled rule is still parsed and compiled, so its mistakes are reported; it is held back
    // only here.
    for (const auto& [name, rule] : rules)
        if (rule.enabled && rule.compiled) out.push_back(*rule.compiled);
    return out;
}

std::optional<std::string> resolve_owner(const Config& config, const ModuleRegistry& registry,
                                         TrackingCapability capability, std::string_view text) {
    if (text == "none") return std::nullopt;
    if (text == "auto") {
        const InstanceConfig* best = nullptr;
        int32_t best_weight = 0;
        for (const auto& [name, inst] : config.providers) {  // name order: first wins ties
            if (!can_own(inst) || !kind_capabilities(registry, inst).contains(capability)) continue;
            // `at` can't throw: an instance of an unregistered kind has no capabilities and was
            // skipped just above.
            const int32_t weight = registry.providers.at(inst.type)->describe().sort_weight;
            // The first candidate is taken whatever its weight, so a negative one can win. After
            // that only a greater weight replaces it: with a = 5, b = 9 and c = 9 the owner is b.
            if (!best || weight > best_weight) {
                best = &inst;
                best_weight = weight;
            }
        }
        if (!best) return std::nullopt;
        return best->name;
    }
    // A named provider that can't deliver the capability leaves it without an owner; there is no
    // falling back to the "auto" choice.
    if (!config.instance_capabilities(registry, text).contains(capability)) return std::nullopt;
    return std::string(text);
}

// Each capability is resolved on its own, so one provider may own both, or two providers one each.
FusionOwners resolve_owners(const Config& config, const ModuleRegistry& registry) {
    return FusionOwners{resolve_owner(config, registry, TrackingCapability::Eye, config.fusion.eye),
                        resolve_owner(config, registry, TrackingCapability::Lip, config.fusion.lip)};
}

}  // namespace mv_runtime
