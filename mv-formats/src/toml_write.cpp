/*
 * Turns TOML values and tables into text, either inline or as sections with headers. The render
 * functions each create a Writer, which recurses through the value and appends to one output
 * string, while the public text functions format single keys, strings, floats and datetimes
 * without reporting errors. Checks for valid UTF-8, datetime ranges and nesting depth therefore
 * sit in the Writer, ahead of its calls to those functions. The Writer keeps the path of the value
 * being written, which serves both as the depth count and as the location in error messages.
 */
#include "mv_formats/toml_write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "mv_base/utf8.hpp"
#include "mv_formats/toml_read.hpp"

namespace mv_formats {

using namespace mv_base;

namespace {

// Text nested deeper than the reader takes would not read back.

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Returns the reason a datetime cannot be written, or nothing when it can. The presence checks
// come first, so a lone offset is reported as lacking a date and time.
std::optional<std::string> datetime_problem(const TomlDatetime& d) {
    if (!d.date && !d.time) return "it has neither a date nor a time";
    if (d.offset && !(d.date && d.time)) return "an offset needs both a date and a time";
    if (d.date) {
        if (d.date->year > 9999) return "the year has more than four digits";
        if (d.date->month < 1 || d.date->month > 12) return "the month is outside 1..=12";
        if (d.date->day < 1 || d.date->day > 31) return "the day is outside 1..=31";
    }
    if (d.time) {
        if (d.time->hour > 23) return "the hour is outside 0..=23";
        if (d.time->minute > 59) return "the minute is outside 0..=59";
        if (d.time->second > 60) return "the second is outside 0..=60";
        if (d.time->nanosecond > 999'999'999) return "the nanosecond is outside 0..=999999999";
    }
    // The minutes count only when the offset is not marked as UTC. The bounds are exclusive: 1439
    // or -1439 minutes passes, 1440 does not.
    if (d.offset && !d.offset->utc && (d.offset->minutes <= -24 * 60 || d.offset->minutes >= 24 * 60))
        return "the offset is not within a day";
    return std::nullopt;
}

class Writer {
public:
    Result<void> inline_value(const TomlValue& value, std::string& out) {
        // The path holds one part per enclosing key or index, so its size is the depth of this
        // value. Checking on entry also bounds the recursion.
        if (m_path.size() > kTomlMaxNesting)
            return Error::format("the value at {} is nested deeper than TOML readers accept", path());
        switch (value.kind()) {
        case TomlValue::Kind::String: {
            const auto& s = *value.as_string();
            if (validate_utf8(s)) return Error::format("the text at {} is not valid UTF-8", path());
            out += toml_string_text(s);
            return ok();
        }
        case TomlValue::Kind::Integer: out += fmt::format("{}", *value.as_integer()); return ok();
        case TomlValue::Kind::Float: out += toml_float_text(*value.as_float()); return ok();
        case TomlValue::Kind::Boolean: out += *value.as_bool() ? "true" : "false"; return ok();
        case TomlValue::Kind::Datetime:
            // toml_datetime_text formats whatever it is given, so the ranges have to be checked
            // before it runs.
            if (auto why = datetime_problem(*value.as_datetime()))
                return Error::format("the datetime at {} has no TOML form: {}", path(), *why);
            out += toml_datetime_text(*value.as_datetime());
            return ok();
        case TomlValue::Kind::Array: {
            const auto& array = *value.as_array();
            out += '[';
            for (size_t i = 0; i < array.size(); ++i) {
                if (i > 0) out += ", ";
                // The index stays on the path only while its element is written, so an error
                // inside names the element. A failing element returns before the pop, which does
                // no harm as the render functions drop the Writer along with the partial output.
                m_path.push_back(fmt::format("[{}]", i));
                MV_TRY(inline_value(array[i], out));
                m_path.pop_back();
            }
            out += ']';
            return ok();
        }
        case TomlValue::Kind::Table: return inline_table(*value.as_table(), out);
        }
        return ok();
    }

    Result<void> inline_table(const TomlTable& table, std::string& out) {
        if (table.empty()) {
            out += "{}";
            return ok();
        }
        out += "{ ";
        bool first = true;
        for (const auto& [key, value] : table) {
            if (!first) out += ", ";
            first = false;
            // The key is checked before it joins the path, so a bad key is reported under the
            // table that contains it.
            MV_TRY(key_text(key, out));
            out += " = ";
            m_path.push_back(key);
            MV_TRY(inline_value(value, out));
            m_path.pop_back();
        }
        out += " }";
        return ok();
    }

    // The body of the table at `header`: plain entries, then sub-tables.
    Result<void> section_body(const TomlTable& table, std::vector<std::string>& header, std::string& out) {
        // Plain entries must come before any sub-table, because after a [header] line TOML assigns
        // the following keys to that header's table.
        for (const auto& [key, value] : table) {
            if (value.is_table()) continue;
            MV_TRY(key_text(key, out));
            out += " = ";
            m_path.push_back(key);
            MV_TRY(inline_value(value, out));
            m_path.pop_back();
            out += '\n';
        }
        for (const auto& [key, value] : table) {
            if (!value.is_table()) continue;
            const auto& sub = *value.as_table();
            m_path.push_back(key);
            // The two lists grow together but differ in use: header becomes the dotted name in
            // brackets, while the path feeds errors and the depth check.
            header.push_back(key);
            if (m_path.size() > kTomlMaxNesting)
                return Error::format("the table at {} is nested deeper than TOML readers accept", path());
            // A table with plain entries, or none at all, needs its header;
            // one holding only tables comes into being through theirs.
            const bool needs_header =
                sub.empty() || std::any_of(sub.begin(), sub.end(), [](const auto& e) { return !e.second.is_table(); });
            // For a = {b = {x = 1}}, a holds only a table and gets no header. The recursion then
            // writes [a.b] followed by x = 1.
            if (needs_header) {
                // A blank line separates sections, but none is put at the very start of the
                // output.
                if (!out.empty()) out += '\n';
                out += '[';
                for (size_t i = 0; i < header.size(); ++i) {
                    if (i > 0) out += '.';
                    MV_TRY(key_text(header[i], out));
                }
                out += "]\n";
            }
            MV_TRY(section_body(sub, header, out));
            header.pop_back();
            m_path.pop_back();
        }
        return ok();
    }

    // Starts the path at the caller's header, so that depth and error locations are counted from
    // the document's root and not from the table passed in.
    void set_path(std::span<const std::string> path) { m_path.assign(path.begin(), path.end()); }

private:
    Result<void> key_text(const std::string& key, std::string& out) {
        if (validate_utf8(key)) return Error::format("a key under {} is not valid UTF-8", path());
        out += toml_key_text(key);
        return ok();
    }

    // Joins the parts with dots, except that an index follows its array directly: servers, [0] and
    // name give servers[0].name.
    std::string path() const {
        if (m_path.empty()) return std::string("the top level");
        std::string text;
        for (const auto& part : m_path) {
            if (!text.empty() && part.front() != '[') text += '.';
            // A sub-table's key joins the path before its header text is checked, so a part may
            // hold invalid UTF-8 and is made printable here.
            text += utf8_lossy(part);
        }
        return text;
    }

    std::vector<std::string> m_path;
};

void append_escaped(std::string& out, std::string_view text) {
    for (const char ch : text) {
        // As unsigned, bytes from 0x80 up do not compare below 0x20, so UTF-8 sequences are copied
        // unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{:04X}", c);
            else
                out += ch;
        }
    }
}

}  // namespace

std::string toml_key_text(std::string_view key) {
    // An empty key fails this test on purpose, since all_of accepts an empty range, and is written
    // as a pair of quotes.
    if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) return std::string(key);
    return toml_string_text(key);
}

std::string toml_key_path_text(std::span<const std::string> keys) {
    std::string out;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += '.';
        out += toml_key_text(keys[i]);
    }
    return out;
}

std::string toml_string_text(std::string_view text) {
    std::string out = "\"";
    // validate_utf8 gives a true result when it finds a problem. Such text is made valid first, so
    // this function yields a TOML string for arbitrary bytes.
    if (validate_utf8(text))
        append_escaped(out, utf8_lossy(text));
    else
        append_escaped(out, text);
    out += '"';
    return out;
}

std::string toml_float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double,
    // which fits well within the buffer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string out(buffer, result.ptr);
    // A bare 1 would read back as an integer, so it becomes 1.0. Text such as 1e+21 already marks
    // itself as a float.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

std::string toml_datetime_text(const TomlDatetime& value) {
    std::string out;
    if (value.date) out += fmt::format("{:04}-{:02}-{:02}", value.date->year, value.date->month, value.date->day);
    if (value.date && value.time) out += 'T';
    if (value.time) {
        out += fmt::format("{:02}:{:02}:{:02}", value.time->hour, value.time->minute, value.time->second);
        if (value.time->nanosecond != 0) {
            // Padding to nine digits keeps the leading zeros that set the scale, and trimming
            // drops the rest: 500000000 gives .5 and 1000 gives .000001. The loop stops because
            // the value is not zero.
            std::string fraction = fmt::format("{:09}", value.time->nanosecond);
            while (fraction.back() == '0') fraction.pop_back();
            out += '.';
            out += fraction;
        }
    }
    if (value.offset) {
        if (value.offset->utc) {
            out += 'Z';
        } else {
            const int minutes = value.offset->minutes;
            // Splitting the magnitude keeps the sign out of both parts: -90 gives 1 and 30,
            // written as -01:30.
            const int magnitude = minutes < 0 ? -minutes : minutes;
            out += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
        }
    }
    return out;
}

Result<std::string> render_toml_value(const TomlValue& value) {
    std::string out;
    Writer writer;
    MV_TRY(writer.inline_value(value, out));
    return out;
}

Result<std::string> render_toml_inline_table(const TomlTable& table) {
    std::string out;
    Writer writer;
    MV_TRY(writer.inline_table(table, out));
    return out;
}

Result<std::string> render_toml_table_at(const TomlTable& table, std::span<const std::string> header_path) {
    std::string out;
    Writer writer;
    writer.set_path(header_path);
    // This copy grows and shrinks during the recursion. The table's own header is not written;
    // only headers of tables below it appear, prefixed with this path.
    std::vector<std::string> header(header_path.begin(), header_path.end());
    MV_TRY(writer.section_body(table, header, out));
    return out;
}

Result<std::string> render_toml_item(const TomlTable& table) { return render_toml_table_at(table, {}); }

}  // namespace mv_formats
