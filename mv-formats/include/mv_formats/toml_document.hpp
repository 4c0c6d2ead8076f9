#pragma once

// A TOML document as the user wrote it: every comment, blank line, key order,
// quoting style, number spelling and line ending survives, so rendering an
// unedited document gives back the exact text it was parsed from. Values are
// written into it with `write_values_into_document`, which touches only the
// text of what differs.

#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_formats/toml_value.hpp"

namespace mv_formats {

// One line-level piece of the text. Rendering is prefix + head + value +
// suffix + eol, and the pieces of all statements tile the text exactly.
struct TomlStatement {
    enum class Kind {
        KeyValue,    // `key = value`
        Table,       // `[a.b]`
        ArrayTable,  // `[[a.b]]`
        Trivia,      // comments and blank lines that belong to no statement
    };
    Kind kind = Kind::Trivia;
    std::string prefix;  // blank lines, comments and indentation in front
    std::string head;    // `key = ` (with its blanks) or the whole header
    std::string value;   // the value's text as written (KeyValue only)
    std::string suffix;  // blanks and a comment after it on the same line
    std::string eol;     // "\n", "\r\n", or "" at the end of the text
    // Decoded key pieces: the dotted key of a KeyValue (relative to its table)
    // or the full path of a header.
    std::vector<std::string> keys;
};

class TomlDocument {
public:
    TomlDocument() = default;

    // Reads the layout of a text. The text is expected to be valid TOML (the
    // TOML reader checks that); anything this editor cannot follow gives an
    // mv_base::ErrorKind::Toml error naming the line and column.
    static mv_base::Result<TomlDocument> parse(std::string_view text);

    std::string render() const;
    void render_into(std::string& out) const;

    const std::list<TomlStatement>& statements() const { return m_statements; }
    std::list<TomlStatement>& statements() { return m_statements; }
    // The line ending that new lines get: the text's first one, else "\n".
    const std::string& newline() const { return m_newline; }

private:
    std::list<TomlStatement> m_statements;
    std::string m_newline = "\n";
};

// Brings the document's root table to hold exactly `values`: keys missing
// from `values` are removed with their comments, values that still denote
// the same thing keep their text, changed values are replaced in place
// (keeping the line's blanks and comment), and new keys go to the end of
// their table. A new table goes after the last line of its parent's family
// (the parent's other tables and their sub-tables), a new top-level table at
// the end of the text; a table that takes the place of an erased one (a
// rename) goes where that one was and keeps the order of the keys they
// share. An array of tables keeps its form when it holds the
// same values or as many tables as before (edited table by table); otherwise
// it becomes an inline array. Fails when a value has no TOML text (text that
// is not UTF-8, a datetime without a TOML form, nesting past the reader's
// limit) or when the document's structure cannot be followed; the document
// is then left as it was.
mv_base::Result<void> write_values_into_document(TomlDocument& document,
                                                 const mv_formats::TomlTable& values);

// Whether the value text `value_text` (no blanks or comment around it) read
// as TOML denotes `value` under configuration equality.
bool document_value_equals(std::string_view value_text, const mv_formats::TomlValue& value);

}  // namespace mv_formats
