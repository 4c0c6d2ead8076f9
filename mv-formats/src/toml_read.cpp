#include "mv_formats/toml_read.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "mv_base/log_text.hpp"
#include "mv_base/utf8.hpp"
#include "toml_excerpt.hpp"

namespace mv_formats {

using namespace mv_base;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// toml++ recurses once per level of nesting, both while parsing and while
// freeing, and so do the conversion and the values' own destructors: the
// depth is counted over the whole text (headers, dotted keys, and arrays and
// inline tables however they spread over lines) before toml++ sees it.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t count_chars(std::string_view bytes) {
    return static_cast<size_t>(std::count_if(bytes.begin(), bytes.end(),
                                             [](char c) { return !is_continuation_byte(c); }));
}

// The text of line `line` (from 1) without its line feed, or nothing past the
// last line.
std::optional<std::string_view> line_text(std::string_view text, size_t line) {
    size_t start = 0;
    for (size_t n = 1; n < line; ++n) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return std::nullopt;
        start = nl + 1;
    }
    const size_t end = std::min(text.find('\n', start), text.size());
    return text.substr(start, end - start);
}

// Byte offset inside `line` of character column `column` (from 1), clamped to
// the line's end.
size_t column_offset(std::string_view line, size_t column) {
    size_t chars = 1;
    for (size_t i = 0; i < line.size(); ++i) {
        if (is_continuation_byte(line[i])) continue;
        if (chars == column) return i;
        ++chars;
    }
    return line.size();
}

// Byte offset in `text` of a toml++ source position, if it lies in the text.
std::optional<size_t> text_offset(std::string_view text, const toml::source_position& pos) {
    const auto line = line_text(text, pos.line);
    if (!line) return std::nullopt;
    const size_t line_start = static_cast<size_t>(line->data() - text.data());
    return line_start + column_offset(*line, pos.column);
}

struct Position {
    size_t line;
    size_t column;
};

Position position_of(std::string_view text, size_t offset) {
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, count_chars(text.substr(line_start, offset - line_start)) + 1};
}

// The first place where a value lies deeper than kTomlMaxNesting, counting
// each key of its path (table header, dotted key pieces, inline table keys)
// and each array around it. A lexical pass only: it never fails on text that
// is not TOML, which toml++ then reports.
std::optional<size_t> find_overdeep_nesting(std::string_view text) {
    struct Frame {
        bool array;
        size_t depth;         // the container's own depth
        bool at_key = true;   // inline tables: reading a key
        size_t pieces = 1;    // inline tables: pieces of that key
    };
    std::vector<Frame> stack;
    size_t section = 0;  // depth of the current [table]
    bool at_key = true;  // top level: at the start of a statement
    size_t pieces = 1;
    size_t i = 0;
    const auto skip_string = [&] {
        const char quote = text[i];
        const bool multi = text.substr(i, 3) == std::string(3, quote);
        i += multi ? 3 : 1;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '\\' && quote == '"') {
                i += 2;
                continue;
            }
            if (c == '\n' && !multi) return;
            if (c == quote && (!multi || text.substr(i, 3) == std::string(3, quote))) {
                i += multi ? 3 : 1;
                return;
            }
            ++i;
        }
    };
    // The depth of a value that starts here.
    const auto value_depth = [&] {
        if (stack.empty()) return section + pieces;
        const Frame& f = stack.back();
        return f.array ? f.depth + 1 : f.depth + f.pieces;
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            skip_string();
            continue;
        }
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (c == '\n' && stack.empty()) {
            at_key = true;
            pieces = 1;
        }
        const bool key = stack.empty() ? at_key : (!stack.back().array && stack.back().at_key);
        if (stack.empty() && at_key && c == '[') {
            // A table header: its depth is its number of keys, plus the array.
            const size_t open = i;
            size_t depth = 1;
            if (i + 1 < text.size() && text[i + 1] == '[') {
                ++depth;
                ++i;
            }
            ++i;
            while (i < text.size() && text[i] != ']' && text[i] != '\n') {
                if (text[i] == '"' || text[i] == '\'') {
                    skip_string();
                    continue;
                }
                if (text[i] == '.' && ++depth > kTomlMaxNesting) return i;
                ++i;
            }
            if (depth > kTomlMaxNesting) return open;
            section = depth;
            at_key = false;  // the rest of the line is no statement
            continue;
        }
        if (key) {
            if (c == '.') {
                size_t& n = stack.empty() ? pieces : stack.back().pieces;
                ++n;
                if (value_depth() > kTomlMaxNesting) return i;
            } else if (c == '=') {
                if (stack.empty())
                    at_key = false;
                else
                    stack.back().at_key = false;
            } else if (c == '}' && !stack.empty()) {
                stack.pop_back();
            }
            ++i;
            continue;
        }
        if (c == '[' || c == '{') {
            const size_t depth = value_depth();
            if (depth > kTomlMaxNesting) return i;
            stack.push_back(Frame{c == '[', depth});
        } else if ((c == ']' || c == '}') && !stack.empty()) {
            stack.pop_back();
        } else if (c == ',' && !stack.empty() && !stack.back().array) {
            stack.back().at_key = true;
            stack.back().pieces = 1;
        }
        ++i;
    }
    return std::nullopt;
}

class Converter {
public:
    explicit Converter(std::string_view text) : m_text(text) {}

    TomlTable table(const toml::table& in) const {
        TomlTable out;
        for (const auto& [key, node] : in) out.insert_or_assign(std::string(key.str()), value(node));
        return out;
    }

private:
    TomlValue value(const toml::node& node) const {
        switch (node.type()) {
        case toml::node_type::table: return table(*node.as_table());
        case toml::node_type::array: {
            TomlArray out;
            const auto& in = *node.as_array();
            out.reserve(in.size());
            for (const auto& element : in) out.push_back(value(element));
            return out;
        }
        case toml::node_type::string: return node.as_string()->get();
        case toml::node_type::integer: return node.as_integer()->get();
        case toml::node_type::floating_point: return node.as_floating_point()->get();
        case toml::node_type::boolean: return node.as_boolean()->get();
        case toml::node_type::date: {
            TomlDatetime d;
            d.date = date(node.as_date()->get());
            return d;
        }
        case toml::node_type::time: {
            TomlDatetime d;
            d.time = time(node.as_time()->get());
            return d;
        }
        case toml::node_type::date_time: {
            const auto& in = node.as_date_time()->get();
            TomlDatetime d;
            d.date = date(in.date);
            d.time = time(in.time);
            if (in.offset) d.offset = TomlOffset{written_as_z(node), in.offset->minutes};
            return d;
        }
        case toml::node_type::none: break;
        }
        return TomlValue();
    }

    static TomlDate date(const toml::date& d) { return {d.year, d.month, d.day}; }
    static TomlTime time(const toml::time& t) { return {t.hour, t.minute, t.second, t.nanosecond}; }

    // toml++ stores "Z" as an offset of zero minutes; the source text tells
    // them apart. An offset datetime is always "YYYY-MM-DD?HH:MM:SS[.f…]"
    // followed by the offset.
    bool written_as_z(const toml::node& node) const {
        const auto start = text_offset(m_text, node.source().begin);
        if (!start) return false;
        size_t i = *start + 19;
        if (i > m_text.size()) return false;
        if (i < m_text.size() && m_text[i] == '.') {
            ++i;
            while (i < m_text.size() && m_text[i] >= '0' && m_text[i] <= '9') ++i;
        }
        return i < m_text.size() && (m_text[i] == 'Z' || m_text[i] == 'z');
    }

    std::string_view m_text;
};

}  // namespace

std::string format_toml_parse_error(std::string_view text, size_t line, size_t column,
                                    size_t span_bytes, std::string_view reason) {
    std::string_view shown = line_text(text, line).value_or(std::string_view());
    if (!shown.empty() && shown.back() == '\r') shown.remove_suffix(1);
    const size_t gutter = fmt::formatted_size("{}", line);
    const size_t at = column_offset(shown, column);
    size_t carets = std::max<size_t>(1, std::min(span_bytes, shown.size() - at));
    size_t indent = column;
    const ExcerptLine masked = mask_secret_values(text, shown, at);
    if (masked.text != shown) {
        indent = count_chars(std::string_view(masked.text).substr(0, masked.at)) + 1;
        carets = std::max<size_t>(1, std::min(carets, masked.text.size() - masked.at));
    }

    // The line is the file's own text: a control character in it must not
    // reach the terminal, so it is shown escaped and the caret moves along.
    // A tab, harmless and common in indentation, shows as one space, which
    // also keeps the caret under its column.
    std::string line_shown = masked.text;
    std::replace(line_shown.begin(), line_shown.end(), '\t', ' ');
    const std::string_view before = std::string_view(line_shown).substr(0, std::min(masked.at, line_shown.size()));
    const std::string escaped_before = mv_base::log_text(before, std::numeric_limits<size_t>::max());
    indent += count_chars(escaped_before) - count_chars(before);
    const std::string escaped = mv_base::log_text(line_shown, std::numeric_limits<size_t>::max());
    carets = std::max<size_t>(1, std::min(carets, escaped.size() - escaped_before.size()));

    std::string out = fmt::format("TOML parse error at line {}, column {}\n", line, column);
    out.append(gutter + 1, ' ');
    out += "|\n";
    out += fmt::format("{} | {}\n", line, escaped);
    out.append(gutter + 1, ' ');
    out += '|';
    out.append(indent, ' ');
    out.append(carets, '^');
    out += '\n';
    out += reason;
    out += '\n';
    return out;
}

Error toml_parse_error(std::string_view text, size_t line, size_t column, size_t span_bytes,
                       std::string_view reason) {
    return Error::of_kind(ErrorKind::Toml,
                          format_toml_parse_error(text, line, column, span_bytes, reason));
}

Result<TomlTable> parse_toml_value(std::string_view text) {
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
    if (const auto deep = find_overdeep_nesting(text)) {
        const Position at = position_of(text, *deep);
        return toml_parse_error(text, at.line, at.column, 1,
                                fmt::format("values are nested deeper than this reader supports "
                                            "(at most {} levels)",
                                            kTomlMaxNesting));
    }
    try {
        const toml::table root = toml::parse(text);
        return Converter(text).table(root);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        const auto& end = e.source().end;
        size_t span = 1;
        if (end.line == begin.line && end.column > begin.column) {
            if (const auto line = line_text(text, begin.line)) {
                span = column_offset(*line, end.column) - column_offset(*line, begin.column);
            }
        }
        return toml_parse_error(text, std::max<size_t>(begin.line, 1), std::max<size_t>(begin.column, 1),
                                span, e.description());
    } catch (const std::exception& e) {
        return Error::of_kind(ErrorKind::Toml, fmt::format("reading TOML failed: {}\n", e.what()));
    }
}

}  // namespace mv_formats
