#pragma once

// The settings schema: every module kind and fixed configuration section
// describes its settings with one ModuleDescriptor, which checks, normalises,
// completes and compares settings tables. Nothing here fails: every finding
// is a returned problem.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "mv_formats/toml_value.hpp"

namespace mv_core {

// The kind of a configuration section, and of a registry map.
enum class SectionKind : uint8_t { Provider = 0, Consumer = 1, Engine = 2, Section = 3 };

// "provider", "consumer", "engine", "section".
std::string_view section_kind_text(SectionKind kind);

// A text that may quote the configuration file (a key path, a problem with
// a value in it) for a log line or the terminal: escaped and bounded as text
// from the network is (mv_base::log_text), so that an ESC written in the
// file never reaches the terminal raw.
inline constexpr size_t kMaxShownConfigTextBytes = 1024;
std::string shown_config_text(std::string_view text);

// One finding, shown as "{where}: {message}"; `where` is a dotted key path.
// Formatted, both parts go through `shown_config_text`.
struct ConfigProblem {
    std::string where;
    std::string message;
    bool operator==(const ConfigProblem&) const = default;
};

// A text of a descriptor: compiled into the program (never freed) or owned.
// Both read the same.
class SchemaText {
public:
    SchemaText() = default;
    // `text` must live as long as the program, as a literal does.
    SchemaText(const char* text) : m_static(text ? text : "") {}
    SchemaText(std::string text) : m_owned(std::move(text)), m_is_owned(true) {}

    std::string_view view() const { return m_is_owned ? std::string_view(m_owned) : m_static; }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }
    bool empty() const { return view().empty(); }
    bool is_static() const { return !m_is_owned; }

    friend bool operator==(const SchemaText& a, const SchemaText& b) { return a.view() == b.view(); }
    friend bool operator==(const SchemaText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const SchemaText& a, const std::string& b) { return a.view() == b; }
    friend bool operator==(const SchemaText& a, const char* b) { return a.view() == std::string_view(b); }

private:
    std::string_view m_static;
    std::string m_owned;
    bool m_is_owned = false;
};

struct ChoiceOption {
    SchemaText value;
    SchemaText label;
};

// What values a setting takes, with the data of its kind.
struct SettingKind {
    struct Bool {};
    struct Integer {
        int64_t min = INT64_MIN;
        int64_t max = INT64_MAX;
    };
    struct Float {
        double min = 0.0;
        double max = 0.0;
        double step = 0.0;  // guides the window's slider only
    };
    struct Text {};
    struct Secret {};
    struct Path {
        std::vector<SchemaText> extensions;  // for the window's file picker
    };
    struct Choice {
        std::vector<ChoiceOption> options;
        // Also taken, though not offered (other names of an option).
        std::vector<SchemaText> also_accepted = {};
        // Taken in any ASCII case ("GPU" for "gpu"); the text stays as written.
        bool any_case = false;
    };
    // A nested table whose `type` names a descriptor of `section`.
    struct EngineTable {
        SectionKind section = SectionKind::Engine;
    };
    // The name of a provider instance, "auto" or "none".
    struct ProviderInstance {
        SchemaText capability;  // "eye" or "lip"
    };

    enum class Tag : uint8_t {
        Bool = 0, Integer = 1, Float = 2, Text = 3, Secret = 4, Path = 5, Choice = 6, EngineTable = 7,
        ProviderInstance = 8,
    };

    using Data = std::variant<Bool, Integer, Float, Text, Secret, Path, Choice, EngineTable, ProviderInstance>;
    Data data;

    SettingKind() = default;
    template <class K>
        requires std::is_constructible_v<Data, K&&>
    SettingKind(K&& kind) : data(std::forward<K>(kind)) {}

    Tag tag() const { return static_cast<Tag>(data.index()); }
    template <class K>
    const K* get_if() const { return std::get_if<K>(&data); }
};

struct ShowIf {
    SchemaText key;
    SchemaText value;
};

// One setting of a descriptor.
struct FieldSpec {
    SchemaText key;  // lower-case snake_case
    SchemaText label;
    SchemaText help;
    std::optional<ShowIf> show_if;  // shown only while setting `key` holds `value`
    SettingKind kind;
    bool restart = false;   // a change needs a restart of the instance
    bool advanced = false;  // shown under "Advanced"
    // For the current run only: an edit reaches the running configuration
    // but is never written to the configuration file.
    bool run_only = false;
};

enum class Restart : bool { No = false, Yes = true };
enum class Advanced : bool { No = false, Yes = true };

// One field without a show-if condition, as most descriptors list them.
FieldSpec field_spec(const char* key, const char* label, const char* help, SettingKind kind, Restart restart,
                     Advanced advanced);

// The changed settings of an instance, and whether one needs a restart. The
// caller starts with an empty value; `changed_fields` adds to it.
struct FieldChanges {
    std::vector<std::string> keys;
    bool restart = false;
};

class ModuleDescriptor;

// Finds a descriptor by section kind and name (byte for byte), or nothing.
class DescriptorLookup {
public:
    virtual ~DescriptorLookup() = default;
    virtual const ModuleDescriptor* descriptor(SectionKind kind, std::string_view name) const = 0;
};

// One module kind or fixed section. Built once when the registry is filled,
// read-only afterwards.
class ModuleDescriptor {
public:
    std::vector<FieldSpec> fields;         // in the order the window shows them
    std::vector<SchemaText> setup_steps;   // numbered steps of the add-device flow
    std::vector<SchemaText> setup_fields;  // keys asked for when adding ("lip.model" reaches inside)
    std::vector<SchemaText> required_fields;  // keys needed before adding
    SchemaText device;
    SchemaText device_note;
    SchemaText summary;
    SchemaText option_label;
    SchemaText id;
    SchemaText display_name;
    SchemaText description;
    mv_formats::TomlTable defaults;
    int32_t sort_weight = 0;
    SectionKind section = SectionKind::Provider;

    ModuleDescriptor() = default;
    // `defaults` is the kind's default settings record written as a table.
    ModuleDescriptor(SectionKind section, SchemaText id, SchemaText display_name, mv_formats::TomlTable defaults);

    ModuleDescriptor with_setup_steps(std::vector<SchemaText> steps) &&;
    ModuleDescriptor with_setup_fields(std::vector<SchemaText> asked, std::vector<SchemaText> needed) &&;
    // The last step of every describe function.
    ModuleDescriptor with_fields(std::vector<FieldSpec> fields) &&;

    // The field whose key is `key` (exact bytes), or null.
    const FieldSpec* field(std::string_view key) const;

    // Every problem of `settings`, in key order, a nested table's problems at
    // the place of its key; paths start with `prefix` and a dot unless it is
    // empty.
    std::vector<ConfigProblem> check_settings(const mv_formats::TomlTable& settings, std::string_view prefix,
                                              const DescriptorLookup& lookup) const;

    // Turns numbers and booleans given to text-like settings into their text
    // (9000 → "9000"), inside known lip-engine tables too.
    void render_values(mv_formats::TomlTable& settings, const DescriptorLookup& lookup) const;

    // The defaults completed with `settings`; each lip-engine table is
    // rebuilt from its engine's defaults, the given entries and an explicit
    // `type`.
    mv_formats::TomlTable merge_defaults(const mv_formats::TomlTable& settings, const DescriptorLookup& lookup) const;

    // Adds to `changes` the path of every setting that differs between `old`
    // and `now`, and whether any of them needs a restart.
    void changed_fields(const mv_formats::TomlTable& old, const mv_formats::TomlTable& now, std::string_view prefix,
                        const DescriptorLookup& lookup, FieldChanges& changes) const;
};

// A copy of the table under `key`; an empty table when the key is absent or
// holds something else.
mv_formats::TomlTable settings_subtable(const mv_formats::TomlTable& table, std::string_view key);

// The value check of one setting: nothing when it passes, else the message.
// A float setting refuses NaN: it never equals itself, so it would count as
// a change (and restart its module) on every apply.
std::optional<std::string> check_value(const FieldSpec& spec, const mv_formats::TomlValue& value);

// A number as messages write it: shortest text that reads back, never an
// exponent, whole values without a fraction (90, 0.1, -0, inf, NaN).
std::string number_text(double value);

}  // namespace mv_core

template <>
struct fmt::formatter<mv_core::SchemaText> : fmt::formatter<std::string_view> {
    auto format(const mv_core::SchemaText& t, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(t.view(), ctx);
    }
};

template <>
struct fmt::formatter<mv_core::SectionKind> : fmt::formatter<std::string_view> {
    auto format(mv_core::SectionKind k, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(mv_core::section_kind_text(k), ctx);
    }
};

template <>
struct fmt::formatter<mv_core::ConfigProblem> : fmt::formatter<std::string_view> {
    auto format(const mv_core::ConfigProblem& p, format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}: {}", mv_core::shown_config_text(p.where),
                              mv_core::shown_config_text(p.message));
    }
};
