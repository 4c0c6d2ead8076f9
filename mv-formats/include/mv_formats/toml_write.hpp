#pragma once

// Writing configuration values as TOML text that every TOML reader reads back
// to equal values: keys in byte order, bare only when legal, strings in
// double quotes with every control character escaped, floats always with a
// "." or an exponent (nan, inf, -inf), datetimes in their TOML form.

#include <span>
#include <string>
#include <string_view>

#include "mv_base/result.hpp"
#include "mv_formats/toml_value.hpp"

namespace mv_formats {

// A whole table: its plain entries as "key = value" lines, then each
// sub-table as a "[header]" section (a table holding only tables gets no
// header of its own). Arrays, and tables inside arrays, are written inline.
// Fails when a text is not valid UTF-8 or a datetime has no TOML form; the
// error names the key path.
mv_base::Result<std::string> render_toml_item(const TomlTable& table);

// The same for a table that sits under `header_path` in a larger document:
// the caller writes that table's own header, and sub-table headers start
// with the path (["providers", "my box"] gives [providers."my box".lip]).
mv_base::Result<std::string> render_toml_table_at(const TomlTable& table, std::span<const std::string> header_path);

// Every table written inline on one line: "{ a = 1, b = { c = true } }".
mv_base::Result<std::string> render_toml_inline_table(const TomlTable& table);

// One value as inline TOML text, as it would follow "key = ".
mv_base::Result<std::string> render_toml_value(const TomlValue& value);
inline mv_base::Result<std::string> toml_value_to_item(const TomlValue& value) { return render_toml_value(value); }

// A key, bare when it is made only of A-Z a-z 0-9 _ - (and not empty),
// quoted otherwise.
std::string toml_key_text(std::string_view key);
// Keys joined with "." as a table header's path, each quoted when needed.
std::string toml_key_path_text(std::span<const std::string> keys);
// A double-quoted basic string. Bytes that are not valid UTF-8 (which TOML
// cannot hold) become U+FFFD; the render functions refuse them instead.
std::string toml_string_text(std::string_view text);
// Shortest text that reads back to the same double, with "." or an
// exponent; "nan" (never signed), "inf", "-inf".
std::string toml_float_text(double value);
// "1979-05-27T07:32:00Z", "1979-05-27", "07:32:00.5", "…+01:30".
std::string toml_datetime_text(const TomlDatetime& value);

}  // namespace mv_formats
