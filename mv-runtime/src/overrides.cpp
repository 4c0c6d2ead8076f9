/*
 * Turns "--set key=value" texts into changes on a copy of a TOML table. Each entry is cut at its
 * first '=', the value is read as TOML, and the dotted key is walked table by table. Entries are
 * applied in order, so a later one wins, and find_override searches from the back to agree with
 * that.
 */
#include "mv_runtime/overrides.hpp"

#include "mv_formats/toml_read.hpp"

namespace mv_runtime {

using mv_base::Error;
using mv_formats::TomlTable;
using mv_formats::TomlValue;

// Returns at least one piece, even for an empty key, so apply_overrides can take pieces.back().
std::vector<std::string> split_key_path(std::string_view key) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t dot = key.find('.', start);
        if (dot == std::string_view::npos) {
            pieces.emplace_back(key.substr(start));
            return pieces;
        }
        pieces.emplace_back(key.substr(start, dot - start));
        start = dot + 1;
    }
}

// Falls back to plain text when TOML rejects the value: 5 becomes a number, while a bare auto is
// no TOML value and becomes the string "auto".
TomlValue parse_override_value(std::string_view text) {
    std::string doc = "v = ";
    doc.append(text);
    auto parsed = mv_formats::parse_toml_document(doc);
    if (parsed.ok()) {
        auto it = parsed->find("v");
        if (it != parsed->end()) return std::move(it->second);
    }
    return TomlValue(std::string(text));
}

mv_base::Result<TomlTable> apply_overrides(const RunOverrides& overrides, const TomlTable& values) {
    TomlTable out = values;
    if (overrides.demo) {
        TomlTable demo;
        demo["type"] = TomlValue("demo");
        TomlTable providers;
        providers["demo"] = TomlValue(std::move(demo));
        // Replaces the whole providers table, so no configured provider is left beside the demo.
        // The entries below run afterwards and can still change it.
        out["providers"] = TomlValue(std::move(providers));
        auto fusion = out.find("fusion");
        if (fusion == out.end()) fusion = out.emplace("fusion", TomlValue(TomlTable{})).first;
        if (TomlTable* t = fusion->second.as_table()) {
            (*t)["eye"] = TomlValue("auto");
            (*t)["lip"] = TomlValue("auto");
        }
    }
    for (const std::string& entry : overrides.entries) {
        const size_t eq = entry.find('=');
        if (eq == std::string::npos) return Error::format("--set expects key=value, got '{}'", entry);
        const std::string_view raw_key = std::string_view(entry).substr(0, eq);
        TomlValue value = parse_override_value(std::string_view(entry).substr(eq + 1));
        const std::vector<std::string> pieces = split_key_path(trim_unicode(raw_key));
        TomlTable* table = &out;
        for (size_t i = 0; i + 1 < pieces.size(); ++i) {
            auto it = table->find(pieces[i]);
            // Missing tables on the way are created: a.b.c=1 on an empty table makes a and b, then
            // sets c. An existing value that is no table ends in an error instead.
            if (it == table->end()) it = table->emplace(pieces[i], TomlValue(TomlTable{})).first;
            table = it->second.as_table();
            if (!table) return Error::format("--set {}: '{}' is not a table", raw_key, pieces[i]);
        }
        (*table)[pieces.back()] = std::move(value);
    }
    return out;
}

std::optional<std::string> find_override(const std::vector<std::string>& entries,
                                         std::string_view key_path) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const size_t eq = it->find('=');
        if (eq == std::string::npos) continue;
        if (trim_unicode(std::string_view(*it).substr(0, eq)) == key_path) return *it;
    }
    return std::nullopt;
}

}  // namespace mv_runtime
