#pragma once

// Reading TOML text into configuration values. A text that is not valid TOML
// gives an mv_base::ErrorKind::Toml error whose message is the five-line display:
//
//   TOML parse error at line 3, column 7
//     |
//   3 | b = 1,
//     |       ^
//   <reason>
//
// (every line ends with a line feed; the column counts characters).

#include <cstddef>
#include <string>
#include <string_view>

#include "mv_base/result.hpp"
#include "mv_formats/toml_value.hpp"

namespace mv_formats {

// How deep a value may lie: the keys of its path plus the arrays around it.
// Deeper text is refused with a parse error, whatever its line breaks.
inline constexpr size_t kTomlMaxNesting = 128;

// Reads a whole TOML document into its root table. Integers and floats stay
// apart, datetimes keep their optional parts, and "Z" stays distinct from
// "+00:00". A leading UTF-8 byte order mark is skipped.
mv_base::Result<TomlTable> parse_toml_value(std::string_view text);

// The same reader under the names the document and override code use.
inline mv_base::Result<TomlTable> parse_toml_document(std::string_view text) { return parse_toml_value(text); }
inline mv_base::Result<TomlTable> parse_toml_table(std::string_view text) { return parse_toml_value(text); }

// The five-line display of an error at `line` and `column` (both from 1,
// the column in characters) of `text`, with one caret per byte of a span of
// `span_bytes` (at least one, cut at the line's end), ending with a line feed.
std::string format_toml_parse_error(std::string_view text, size_t line, size_t column,
                                    size_t span_bytes, std::string_view reason);

// An mv_base::ErrorKind::Toml error carrying that display.
mv_base::Error toml_parse_error(std::string_view text, size_t line, size_t column, size_t span_bytes,
                       std::string_view reason);

}  // namespace mv_formats
