/*
 * Writes the configuration as commented TOML text, builds the table of defaults and lists the
 * registered modules. render_effective_config puts out the two fixed sections, the adjustment
 * rules, then providers and consumers, all appended to one string. Where the registry has a
 * descriptor, render_settings_block prints the fields it describes, calling itself for engine
 * tables; otherwise the table is printed raw. Secrets are masked on both ways before any text is
 * made: by field kind with a descriptor, by key name without one.
 */
#include "mv_app/printing.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "mv_runtime/config_store.hpp"
#include "mv_runtime/demo.hpp"
#include "mv_runtime/instance_reasons.hpp"
#include "mv_base/secrets.hpp"
#include "mv_formats/toml_write.hpp"

namespace mv_app {

using namespace mv_runtime;

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

namespace {

// A value that cannot be rendered is written as an empty text, so the line keeps a right side.
std::string value_text(const TomlValue& v) {
    auto r = render_toml_value(v);
    return r.ok() ? r.release_value() : toml_string_text("");
}

// Only the new key goes through toml_key_text. The prefix is put in as it stands, because callers
// pass a plain section word or a path this function has already built; passing that through again
// would treat its dots as part of one key.
std::string key_path(std::string_view prefix, std::string_view key) {
    return fmt::format("{}.{}", prefix, toml_key_text(key));
}

// Ends the program instead of returning an error: the names come from the code, not from the user,
// so a missing descriptor means the registry was set up wrongly.
const ModuleDescriptor& fixed_section(const ModuleRegistry& registry, std::string_view name) {
    const ModuleDescriptor* d = registry.descriptor(SectionKind::Section, name);
    if (!d) {
        std::fputs("fixed section\n", stderr);
        std::abort();
    }
    return *d;
}

// A secret's value in any shape: texts, numbers and dates become the mask
// (an empty text stays empty, so that "not set" still shows); arrays and
// tables keep their shape with every value inside masked. A boolean tells
// nothing secret and stays.
TomlValue masked(const TomlValue& value) {
    if (const std::string* s = value.as_string()) return TomlValue(s->empty() ? std::string() : std::string(kSecretMask));
    if (const TomlArray* array = value.as_array()) {
        TomlArray out;
        out.reserve(array->size());
        for (const TomlValue& element : *array) out.push_back(masked(element));
        return TomlValue(std::move(out));
    }
    if (const TomlTable* table = value.as_table()) {
        TomlTable out;
        // Keys stay readable; only what they hold is masked.
        for (const auto& [key, element] : *table) out.emplace(key, masked(element));
        return TomlValue(std::move(out));
    }
    if (value.is_bool()) return value;
    return TomlValue(std::string(kSecretMask));
}

// Settings that no descriptor describes (a kind this build lacks, keys of a
// lip-engine table) cannot say which are secret, so every value under a key
// that names a secret is masked, at any depth (tables inside arrays too).
TomlValue mask_named_secrets(const TomlValue& value) {
    // The key decides before its value is looked at. Once a key names a secret, masked takes over
    // everything below it, so harmless key names deeper down cannot bring a value back into view.
    // Under other keys the search goes on.
    if (const TomlTable* table = value.as_table()) {
        TomlTable out;
        for (const auto& [key, element] : *table)
            out.emplace(key, names_secret(key) ? masked(element) : mask_named_secrets(element));
        return TomlValue(std::move(out));
    }
    if (const TomlArray* array = value.as_array()) {
        TomlArray out;
        out.reserve(array->size());
        for (const TomlValue& element : *array) out.push_back(mask_named_secrets(element));
        return TomlValue(std::move(out));
    }
    return value;
}

// A table given in comes back as a table, so the pointer can be followed without a check. It
// points into a temporary that lives until the end of the return statement, long enough for the
// table to be moved out.
TomlTable mask_unknown_secrets(const TomlTable& table) {
    return std::move(*mask_named_secrets(TomlValue(table)).as_table());
}

// A table of a kind this build lacks, as the writer lays it out.
void append_raw_table(std::string& out, const TomlTable& table, std::span<const std::string> header_path) {
    // Masks first, then renders. The caller has already written the header of this table;
    // header_path tells the writer where the table sits. If rendering fails, nothing is added and
    // the header stands alone.
    auto text = render_toml_table_at(mask_unknown_secrets(table), header_path);
    if (text.ok()) out += text.value();
}

// The switch has no default case, so a compiler that warns about unhandled enum values can point
// to a new tag. The "?" is reached only by a tag outside the list.
const char* kind_word(const SettingKind& kind) {
    switch (kind.tag()) {
    case SettingKind::Tag::Bool: return "bool";
    case SettingKind::Tag::Integer: return "int";
    case SettingKind::Tag::Float: return "float";
    case SettingKind::Tag::Text: return "text";
    case SettingKind::Tag::Secret: return "secret";
    case SettingKind::Tag::Path: return "path";
    case SettingKind::Tag::Choice: return "choice";
    case SettingKind::Tag::EngineTable: return "engine";
    case SettingKind::Tag::ProviderInstance: return "provider";
    }
    return "?";
}

// Both the settings blocks and the module list get their values here, so a secret's default is
// masked as well as its configured value.
std::string setting_value_text(const FieldSpec& field, const TomlValue& value) {
    if (field.kind.tag() == SettingKind::Tag::Secret) return value_text(masked(value));
    return value_text(value);
}

const char* kAdjustmentsHelp =
    "# Adjustments: value x multiplier + bias, clamped to the value's range, on the shapes and\n"
    "# eye values each rule targets, for every consumer. Rules apply in name order.\n"
    "# targets: shape names (JawOpen), * wildcards (MouthCornerPull*, *Left), groups (@eye @brow\n"
    "# @nose @cheek @jaw @lip @mouth @tongue @other, @all for every shape), and eye values\n"
    "# (EyeOpenness*, PupilSize*, EyeGazeX*, EyeGazeY*, each with Left / Right, and PupilDilation).\n"
    "# range (optional): \"fixed\" (default) takes the value as sent; \"observed\" first stretches it\n"
    "# over the lowest..highest value seen so far, separately per provider (as usual for pupils).\n"
    "# provider (optional): only while that provider instance feeds the target.\n";

// Every line is a TOML comment, so printing the example defines no rule. It is shown only when the
// configuration has none of its own.
const char* kRuleExample =
    "# [adjustments.smile]\n"
    "# targets = [\"MouthCornerPull*\"]\n"
    "# multiplier = 1.3\n"
    "# bias = 0.0\n";

}  // namespace

// Appends to out and expects the caller to have written the [table_key] header. Settings the
// descriptor does not list are not printed.
void render_settings_block(std::string& out, const std::string& table_key, const ModuleDescriptor& descriptor,
                           const TomlTable& settings, const ModuleRegistry& registry) {
    // Engine tables wait for a second pass. In TOML a key belongs to the last header above it, so
    // a plain setting written after an engine's header would be read as part of that engine.
    std::vector<const FieldSpec*> engine_fields;
    for (const FieldSpec& field : descriptor.fields) {
        auto it = settings.find(field.key.str());
        // A setting missing from the table is left out; the descriptor's default is not filled in
        // here.
        if (it == settings.end()) continue;
        if (field.kind.tag() == SettingKind::Tag::EngineTable) {
            engine_fields.push_back(&field);
            continue;
        }
        out += fmt::format("{} = {}", toml_key_text(field.key), setting_value_text(field, it->second));
        if (!field.help.empty()) out += fmt::format("  # {}", field.help);
        out += '\n';
    }
    for (const FieldSpec* field : engine_fields) {
        const TomlValue& value = settings.at(field->key.str());
        // A value that is no table counts as an empty one. A missing type, or one that is not
        // text, leaves engine empty, and the lookup below runs with that.
        const TomlTable sub = value.as_table() ? *value.as_table() : TomlTable{};
        std::string engine;
        if (auto t = sub.find("type"); t != sub.end() && t->second.as_string()) engine = *t->second.as_string();
        const std::string sub_key = key_path(table_key, field->key);
        const auto* kind = field->kind.get_if<SettingKind::EngineTable>();
        const ModuleDescriptor* d = registry.descriptor(kind ? kind->section : SectionKind::Engine, engine);
        if (d) {
            out += fmt::format("\n# {}: {}\n[{}]\ntype = {}\n", d->display_name, d->description, sub_key,
                               toml_string_text(engine));
            // The longer path goes down with the call: a field lip in providers.sranipal gets the
            // header [providers.sranipal.lip], and an engine table inside it would extend that
            // path again.
            render_settings_block(out, sub_key, *d, sub, registry);
        } else {
            // Unlike the branch above, no type line is written by hand, as type is still in sub
            // and comes out with the other keys.
            out += fmt::format("\n[{}]\n", sub_key);
            auto text = render_toml_item(mask_unknown_secrets(sub));
            if (text.ok()) out += text.value();
        }
    }
}

std::string render_effective_config(const Config& config, const ModuleRegistry& registry) {
    std::string out = "# mirava: effective configuration (defaults, file and --set combined)\n";
    for (const char* name : {"fusion", "engines"}) {
        const ModuleDescriptor& d = fixed_section(registry, name);
        out += fmt::format("\n# {}: {}\n[{}]\n", d.display_name, d.description, name);
        // The name is a plain char pointer, so it is wrapped in a string_view to compare the text
        // and not the address.
        render_settings_block(out, name, d, std::string_view(name) == "fusion" ? config.fusion_table : config.engines,
                              registry);
    }
    out += '\n';
    out += kAdjustmentsHelp;
    if (config.rules.empty()) out += kRuleExample;
    for (const auto& [name, rule] : config.rules) {
        out += '\n';
        // Problems found in a rule go above its header as comments, and the rule itself is still
        // printed.
        for (const ConfigProblem& p : rule.problems) out += fmt::format("# error: {}: {}\n", p.where, p.message);
        TomlArray targets;
        for (const std::string& t : rule.targets) targets.emplace_back(t);
        out += fmt::format("[{}]\n", key_path("adjustments", name));
        out += fmt::format("targets = {}\n", value_text(TomlValue(std::move(targets))));
        out += fmt::format("multiplier = {}\nbias = {}\nenabled = {}\n", toml_float_text(rule.multiplier),
                           toml_float_text(rule.bias), rule.enabled ? "true" : "false");
        // range and provider are written only when they differ from the plain case, so a
        // fixed-range rule for any provider shows neither.
        if (rule.range == RangeMode::Observed) out += "range = \"observed\"\n";
        if (!rule.provider.empty()) out += fmt::format("provider = {}\n", toml_string_text(rule.provider));
    }
    auto instances = [&](const std::map<std::string, InstanceConfig>& map, const char* section_word) {
        for (const auto& [name, inst] : map) {
            const std::string table_key = key_path(section_word, name);
            out += '\n';
            if (auto reason = instance_off_reason(inst)) out += fmt::format("# {}\n", *reason);
            const std::string enabled = inst.enabled ? "true" : "false";
            if (const ModuleDescriptor* d = registry.descriptor(inst.section, inst.type)) {
                out += fmt::format("# {}: {}\n[{}]\n", d->display_name, d->description, table_key);
                // type and enabled are members of the instance, not entries taken from
                // inst.settings, so they are written here ahead of the settings block.
                out += fmt::format("type = {}\nenabled = {}\n", toml_string_text(inst.type), enabled);
                render_settings_block(out, table_key, *d, inst.settings, registry);
            } else {
                out += fmt::format("[{}]\ntype = {}\nenabled = {}\n", table_key, toml_string_text(inst.type), enabled);
                // Holds the bare name as a separate piece, while table_key is finished header text
                // with the key already passed through toml_key_text.
                const std::array<std::string, 2> header{section_word, name};
                append_raw_table(out, inst.settings, header);
            }
        }
    };
    instances(config.providers, "providers");
    instances(config.consumers, "consumers");
    return out;
}

// Starts from the default configuration and replaces its providers table whole. Each listed kind
// holds only enabled = false, so printing the defaults turns on no device.
TomlTable print_defaults_table(const ModuleRegistry& registry) {
    TomlTable table = default_config_table();
    TomlTable providers;
    // Every kind the registry holds, so a new one shows without a word here;
    // the demo stands in for them through --demo and is no device to set up.
    for (const auto& [kind, module] : registry.providers)
        if (kind != kDemoKind) providers[kind] = TomlValue(TomlTable{{"enabled", TomlValue(false)}});
    table["providers"] = TomlValue(std::move(providers));
    return table;
}

std::string render_module_list(const ModuleRegistry& registry) {
    std::string out;
    // This list fixes the order of the output: sections, providers, consumers, then engines.
    for (SectionKind kind : {SectionKind::Section, SectionKind::Provider, SectionKind::Consumer, SectionKind::Engine}) {
        for (const ModuleDescriptor* d : registry.descriptors(kind)) {
            out += fmt::format("{} {}: {}\n  {}\n", section_kind_text(kind), d->id, d->display_name, d->description);
            for (const FieldSpec& f : d->fields) {
                // Stays empty when the descriptor has no default for the field, so the line then
                // ends after the word "default".
                std::string def;
                if (auto it = d->defaults.find(f.key.str()); it != d->defaults.end())
                    def = setting_value_text(f, it->second);
                // The widths are minimums: a short key is padded to 16 characters so the columns
                // line up, and a longer one is printed in full and pushes the rest to the right.
                out += fmt::format("    {:<16} {:<10} {:<8} default {}\n", f.key, kind_word(f.kind),
                                   f.restart ? "restart" : "live", def);
            }
        }
    }
    return out;
}

}  // namespace mv_app
