/*
 * Checks, converts, completes and compares TOML settings against the fields a ModuleDescriptor
 * lists. A field of kind EngineTable holds a nested table whose `type` names another descriptor;
 * it is found through DescriptorLookup, and the same method then recurses into that table.
 * Problems and changes are gathered under dotted key paths instead of stopping at the first.
 * render_values can turn numbers into text that check_settings would otherwise reject, so it is of
 * use only before that check.
 */
#include "mv_base/letter_case.hpp"
#include "mv_base/log_text.hpp"
#include "mv_core/settings.hpp"

#include <charconv>
#include <cmath>
#include <set>

namespace mv_core {

std::string shown_config_text(std::string_view text) { return mv_base::log_text(text, kMaxShownConfigTextBytes); }

using namespace mv_formats;

namespace {

// The top level has an empty prefix and gets no leading dot: `b` alone stays `b`, and under `a` it
// becomes `a.b`.
std::string key_path(std::string_view prefix, std::string_view key) {
    if (prefix.empty()) return std::string(key);
    return fmt::format("{}.{}", prefix, key);
}

std::string type_path(std::string_view prefix, std::string_view key) {
    return fmt::format("{}.type", key_path(prefix, key));
}

std::string expected(std::string_view what, const TomlValue& value) {
    return fmt::format("expected {}, got {}", what, toml_type_name(value));
}

// The `type` entry of a lip-engine table: the given table's own, else the
// one of the descriptor's default table under the same key. Null when there
// is neither; the entry may be of any kind.
const TomlValue* engine_type_entry(const TomlTable& given, const ModuleDescriptor& descriptor,
                                   const std::string& key) {
    // A given entry of the wrong kind still wins over the default, which lets check_settings
    // report it instead of hiding it.
    if (auto it = given.find("type"); it != given.end()) return &it->second;
    const auto def = descriptor.defaults.find(key);
    if (def == descriptor.defaults.end() || !def->second.is_table()) return nullptr;
    const auto& table = *def->second.as_table();
    const auto it = table.find("type");
    return it == table.end() ? nullptr : &it->second;
}

// The `type` string of a value that is a table holding one.
const std::string* table_type(const TomlValue* value) {
    // Null is accepted for a key that is absent on one side. Unlike engine_type_entry, this does
    // not look at any defaults.
    if (!value || !value->is_table()) return nullptr;
    const auto& table = *value->as_table();
    const auto it = table.find("type");
    return it == table.end() ? nullptr : it->second.as_string();
}

// These are the kinds for which check_value wants a string. A new string kind has to be added here
// if render_values should convert numbers and booleans for it.
bool is_text_like(SettingKind::Tag tag) {
    switch (tag) {
    case SettingKind::Tag::Text:
    case SettingKind::Tag::Secret:
    case SettingKind::Tag::Path:
    case SettingKind::Tag::Choice:
    case SettingKind::Tag::ProviderInstance: return true;
    default: return false;
    }
}

}  // namespace

std::string_view section_kind_text(SectionKind kind) {
    switch (kind) {
    case SectionKind::Provider: return "provider";
    case SectionKind::Consumer: return "consumer";
    case SectionKind::Engine: return "engine";
    case SectionKind::Section: return "section";
    }
    // Reached only by a value outside the enumeration.
    return "section";
}

std::string number_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest round-trip digits in fixed notation; the smallest subnormal
    // needs about 330 characters.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

// Returns a copy. A missing key and a value that is not a table both give an empty table, so a
// caller cannot tell them apart.
TomlTable settings_subtable(const TomlTable& table, std::string_view key) {
    const auto it = table.find(std::string(key));
    if (it == table.end() || !it->second.is_table()) return {};
    return *it->second.as_table();
}

// No value means that the setting fits. The message does not name the key, so the caller has to
// attach the path.
std::optional<std::string> check_value(const FieldSpec& spec, const TomlValue& value) {
    return std::visit(
        [&](const auto& kind) -> std::optional<std::string> {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, SettingKind::Bool>) {
                if (value.is_bool()) return std::nullopt;
                return expected("true or false", value);
            } else if constexpr (std::is_same_v<K, SettingKind::Integer>) {
                const int64_t* i = value.as_integer();
                if (!i) return expected("an integer", value);
                // Both ends of the range are allowed values.
                if (*i < kind.min || *i > kind.max)
                    return fmt::format("{} is outside {}..={}", *i, kind.min, kind.max);
                return std::nullopt;
            } else if constexpr (std::is_same_v<K, SettingKind::Float>) {
                double v;
                // Whole numbers are accepted for a float field, so a user can write 1 for 1.0.
                if (const int64_t* i = value.as_integer())
                    v = static_cast<double>(*i);
                else if (const double* f = value.as_float())
                    v = *f;
                else
                    return expected("a number", value);
                // This has to come before the range test: both comparisons are false for
                // not-a-number, which would let it through.
                if (std::isnan(v)) return std::string("expected a number, got NaN");
                if (v < kind.min || v > kind.max)
                    return fmt::format("{} is outside {}..={}", number_text(v), number_text(kind.min),
                                       number_text(kind.max));
                return std::nullopt;
            } else if constexpr (std::is_same_v<K, SettingKind::Choice>) {
                const std::string* s = value.as_string();
                if (!s) return expected("a string", value);
                // With any_case both sides are lowered for the comparison, while the message below
                // quotes the text as it was written.
                const std::string given = kind.any_case ? mv_base::ascii_lower(*s) : *s;
                const auto matches = [&](const SchemaText& value) {
                    return (kind.any_case ? mv_base::ascii_lower(value.str()) : value.str()) == given;
                };
                std::string list;
                for (const auto& option : kind.options) {
                    if (matches(option.value)) return std::nullopt;
                    list += fmt::format("{}'{}'", list.empty() ? "" : ", ", option.value);
                }
                // These spellings pass but are left out of the list in the message, which offers
                // the regular options only.
                for (const auto& other : kind.also_accepted)
                    if (matches(other)) return std::nullopt;
                return fmt::format("'{}' is not one of {}", *s, list);
            } else if constexpr (std::is_same_v<K, SettingKind::EngineTable>) {
                if (value.is_table()) return std::nullopt;
                return expected("a table", value);
            } else {
                // Text, Secret, Path, ProviderInstance.
                if (value.is_string()) return std::nullopt;
                return expected("a string", value);
            }
        },
        spec.kind.data);
}

ModuleDescriptor::ModuleDescriptor(SectionKind section_kind, SchemaText kind_id, SchemaText name,
                                   TomlTable default_settings)
    : id(std::move(kind_id)),
      display_name(std::move(name)),
      defaults(std::move(default_settings)),
      section(section_kind) {}

// This and the two builders below work on an expiring descriptor and move it along, so calls can
// be chained on a temporary without copying the tables.
ModuleDescriptor ModuleDescriptor::with_setup_steps(std::vector<SchemaText> steps) && {
    setup_steps = std::move(steps);
    return std::move(*this);
}

ModuleDescriptor ModuleDescriptor::with_setup_fields(std::vector<SchemaText> asked,
                                                     std::vector<SchemaText> needed) && {
    setup_fields = std::move(asked);
    required_fields = std::move(needed);
    return std::move(*this);
}

ModuleDescriptor ModuleDescriptor::with_fields(std::vector<FieldSpec> specs) && {
    fields = std::move(specs);
    return std::move(*this);
}

// The pointer leads into fields and is invalid once that vector is replaced or grows. If a key is
// listed twice, the first entry wins.
const FieldSpec* ModuleDescriptor::field(std::string_view key) const {
    for (const auto& f : fields)
        if (f.key == key) return &f;
    return nullptr;
}

// Goes through the settings that are present, so a field left out is not a problem here. Each key
// adds at most one problem of its own, and an engine table that passes adds those of its nested
// settings under the longer path.
std::vector<ConfigProblem> ModuleDescriptor::check_settings(const TomlTable& settings, std::string_view prefix,
                                                            const DescriptorLookup& lookup) const {
    std::vector<ConfigProblem> problems;
    for (const auto& [key, value] : settings) {
        const FieldSpec* spec = field(key);
        if (!spec) {
            problems.push_back({key_path(prefix, key), fmt::format("unknown setting for {} '{}'", section, id)});
            continue;
        }
        // Beyond this check the value of an EngineTable field is known to be a table, which the
        // dereference of as_table below depends on.
        if (auto message = check_value(*spec, value)) {
            problems.push_back({key_path(prefix, key), std::move(*message)});
            continue;
        }
        const auto* engine_kind = spec->kind.get_if<SettingKind::EngineTable>();
        if (!engine_kind) continue;

        const auto& table = *value.as_table();
        // A table without its own `type` is checked against the engine that the defaults name, the
        // same choice merge_defaults makes.
        const TomlValue* type = engine_type_entry(table, *this, key);
        if (!type) {
            problems.push_back({type_path(prefix, key), "missing"});
            continue;
        }
        if (!type->is_string()) {
            problems.push_back({type_path(prefix, key), "expected a string"});
            continue;
        }
        const ModuleDescriptor* engine = lookup.descriptor(engine_kind->section, *type->as_string());
        if (!engine) {
            problems.push_back({type_path(prefix, key), fmt::format("no {} '{}' in this build",
                                                                    engine_kind->section, *type->as_string())});
            continue;
        }
        TomlTable nested = table;
        // The `type` has been dealt with at this level. Left in, the engine would check it as one
        // of its own settings and call it unknown if it lists no such field.
        nested.erase("type");
        auto inner = engine->check_settings(nested, key_path(prefix, key), lookup);
        problems.insert(problems.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
    }
    return problems;
}

// Rewrites numbers and booleans in text fields as strings, in place, so an unquoted 8080 becomes
// `8080` as text. The original spelling is not kept: 1.50 turns into `1.5`. Tables and other kinds
// stay as they are, for check_value to report.
void ModuleDescriptor::render_values(TomlTable& settings, const DescriptorLookup& lookup) const {
    for (const auto& spec : fields) {
        const auto it = settings.find(spec.key.str());
        if (it == settings.end()) continue;
        TomlValue& value = it->second;
        if (is_text_like(spec.kind.tag())) {
            if (const int64_t* i = value.as_integer())
                value = fmt::format("{}", *i);
            else if (const double* f = value.as_float())
                value = number_text(*f);
            else if (const bool* b = value.as_bool())
                value = std::string(*b ? "true" : "false");
            continue;
        }
        const auto* engine_kind = spec.kind.get_if<SettingKind::EngineTable>();
        if (!engine_kind || !value.is_table()) continue;
        TomlTable& table = *value.as_table();
        const TomlValue* type = engine_type_entry(table, *this, it->first);
        // A missing or unusable `type` is passed over silently, since check_settings is the place
        // that reports it.
        if (!type || !type->is_string()) continue;
        if (const ModuleDescriptor* engine = lookup.descriptor(engine_kind->section, *type->as_string()))
            engine->render_values(table, lookup);
    }
}

// Given values replace defaults key by key. For engine tables that would lose the defaults of
// every nested key the user left out, so the second loop builds those tables again from the
// engine's own descriptor.
TomlTable ModuleDescriptor::merge_defaults(const TomlTable& settings, const DescriptorLookup& lookup) const {
    TomlTable result = defaults;
    for (const auto& [key, value] : settings) result.insert_or_assign(key, value);

    for (const auto& spec : fields) {
        const auto* engine_kind = spec.kind.get_if<SettingKind::EngineTable>();
        if (!engine_kind) continue;
        const std::string key = spec.key.str();
        const TomlTable* given = nullptr;
        // as_table gives null for a value of another kind, so given is set only when the user
        // wrote a table.
        if (auto it = settings.find(key); it != settings.end()) given = it->second.as_table();
        const TomlTable* fallback = nullptr;
        if (auto it = defaults.find(key); it != defaults.end()) fallback = it->second.as_table();

        const TomlValue* type = nullptr;
        if (given) {
            if (auto it = given->find("type"); it != given->end()) type = &it->second;
        }
        if (!type && fallback) {
            if (auto it = fallback->find("type"); it != fallback->end()) type = &it->second;
        }
        // Without a known engine the key keeps whatever the plain merge above put there.
        if (!type || !type->is_string()) continue;
        const std::string type_name = *type->as_string();
        const ModuleDescriptor* engine = lookup.descriptor(engine_kind->section, type_name);
        if (!engine) continue;

        // The nested defaults come from the engine; of this descriptor's own default table only
        // the `type` counts. With a default of type `a` and x = 1, and a user table holding y = 2,
        // the result is the defaults of `a` with y = 2, and x = 1 is not carried over.
        TomlTable nested = engine->merge_defaults(given ? *given : TomlTable{}, lookup);
        // Written back explicitly, because the name may have come from the default table and be
        // absent from both merged tables.
        nested.insert_or_assign("type", TomlValue(type_name));
        result.insert_or_assign(key, TomlValue(std::move(nested)));
    }
    return result;
}

// Appends to changes without clearing it, and restart only ever goes from false to true, so
// results from nested tables add up in one object.
void ModuleDescriptor::changed_fields(const TomlTable& old, const TomlTable& now, std::string_view prefix,
                                      const DescriptorLookup& lookup, FieldChanges& changes) const {
    // The union of both key sets makes removed settings count as changes too, and the set visits
    // each key once.
    std::set<std::string> keys;
    for (const auto& entry : old) keys.insert(entry.first);
    for (const auto& entry : now) keys.insert(entry.first);

    for (const auto& key : keys) {
        const auto o = old.find(key);
        const auto n = now.find(key);
        const TomlValue* old_value = o == old.end() ? nullptr : &o->second;
        const TomlValue* new_value = n == now.end() ? nullptr : &n->second;
        // A key present on one side only counts as changed, even if the value equals the default.
        // Both tables should therefore have been through merge_defaults for a comparison of
        // effective settings.
        if (old_value && new_value && toml_value_eq(*old_value, *new_value)) continue;

        std::string path = key_path(prefix, key);
        const FieldSpec* spec = field(key);
        // Nothing says how an unknown key takes effect, so a restart is assumed.
        if (!spec) {
            changes.keys.push_back(std::move(path));
            changes.restart = true;
            continue;
        }
        const auto* engine_kind = spec->kind.get_if<SettingKind::EngineTable>();
        if (!engine_kind) {
            changes.keys.push_back(std::move(path));
            changes.restart = changes.restart || spec->restart;
            continue;
        }
        const std::string* old_type = table_type(old_value);
        const std::string* new_type = table_type(new_value);
        const ModuleDescriptor* engine =
            new_type ? lookup.descriptor(engine_kind->section, *new_type) : nullptr;
        // With a different, absent or unknown engine there is no common descriptor to compare by,
        // so the whole table is reported as one path with a restart. When both sides have type `a`
        // and only x differs, the path ends in `.x` and that field's own restart flag decides.
        if (!old_type || !new_type || *old_type != *new_type || !engine) {
            changes.keys.push_back(std::move(path));
            changes.restart = true;
            continue;
        }
        // Both sides are tables here: each holds a `type`.
        engine->changed_fields(*old_value->as_table(), *new_value->as_table(), path, lookup, changes);
    }
}

// Restart and advanced arrive as separate enum types and are stored as booleans, so swapping the
// two in a call does not compile.
FieldSpec field_spec(const char* key, const char* label, const char* help, SettingKind kind, Restart restart,
                     Advanced advanced) {
    FieldSpec f;
    f.key = key;
    f.label = label;
    f.help = help;
    f.kind = std::move(kind);
    f.restart = restart == Restart::Yes;
    f.advanced = advanced == Advanced::Yes;
    return f;
}

}  // namespace mv_core
