/*
 * Lays key=value texts over a TOML table and looks up which text sets a given key. apply_overrides
 * works on a copy: the demo settings go in first, then the entries in list order, so a later entry
 * wins over an earlier one and over the demo. The part of an entry before the first '=' is trimmed
 * and split at its dots into a path through nested tables, and the rest is read as a TOML value.
 * find_override walks the same kind of list from the end, to agree with that order.
 */
#include "mirava/overrides.hpp"

#include "mv_formats/toml_read.hpp"

namespace mirava {

using mv_base::Error;
using mv_formats::TomlTable;
using mv_formats::TomlValue;

namespace {

// The text must not be empty, as s[0] is read at once. A lead byte that fits no form, or whose
// sequence is cut short, gives 0xFFFD with len 1, so a caller always has a length to step by.
// Bytes E3 80 80 give 3 << 12, which is 0x3000, a space for trim_unicode.
char32_t first_code_point(std::string_view s, size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    auto cont = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k]) & 0x3F); };
    if (b0 < 0x80) { len = 1; return b0; }
    if ((b0 & 0xE0) == 0xC0 && s.size() >= 2) { len = 2; return ((b0 & 0x1F) << 6) | cont(1); }
    if ((b0 & 0xF0) == 0xE0 && s.size() >= 3) { len = 3; return ((b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2); }
    if ((b0 & 0xF8) == 0xF0 && s.size() >= 4) {
        len = 4;
        return ((b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    }
    len = 1;
    return 0xFFFD;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    while (!text.empty()) {
        size_t len = 0;
        if (!is_unicode_space(first_code_point(text, len))) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last code point.
        size_t start = text.size() - 1;
        // Looks at four bytes at most, the longest form first_code_point reads.
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        size_t len = 0;
        const char32_t c = first_code_point(text.substr(start), len);
        // The decoded length must end exactly at the end of the text. For 'a' followed by a lone
        // byte 0x85, start falls back to 'a' with len 1, the sum misses the end, and the stray
        // byte stays rather than passing for the space U+0085.
        if (start + len != text.size() || !is_unicode_space(c)) break;
        text.remove_suffix(len);
    }
    return text;
}

// Gives at least one piece, even for an empty key, so apply_overrides may use back(). Empty pieces
// are kept: "a..b" gives "a", "" and "b".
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

// The text becomes the right side of a one-line document, so TOML's own rules pick the type: 9000
// turns into an integer and true into a boolean. A bare word such as gpu does not parse and is
// kept as plain text.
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
        // Replaces the whole providers table, so configured providers are gone unless an entry
        // below adds them again.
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
        // Stops before the last piece, which is the key to assign. For consumers.vrchat.port it
        // steps through consumers and vrchat, creating each if absent; a value that is no table
        // ends the call with an error.
        for (size_t i = 0; i + 1 < pieces.size(); ++i) {
            auto it = table->find(pieces[i]);
            if (it == table->end()) it = table->emplace(pieces[i], TomlValue(TomlTable{})).first;
            table = it->second.as_table();
            if (!table) return Error::format("--set {}: '{}' is not a table", raw_key, pieces[i]);
        }
        (*table)[pieces.back()] = std::move(value);
    }
    return out;
}

// Compares whole paths, so an override of a parent table is no match. Entries without '=' are
// skipped here, not reported, and a match returns the full entry, key included.
std::optional<std::string> find_override(const std::vector<std::string>& entries,
                                         std::string_view key_path) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const size_t eq = it->find('=');
        if (eq == std::string::npos) continue;
        if (trim_unicode(std::string_view(*it).substr(0, eq)) == key_path) return *it;
    }
    return std::nullopt;
}

}  // namespace mirava
