#pragma once

// The program's one JSON reader: strict RFC 8259 text into a value tree, and
// helpers that read records from that tree with the error texts users and
// peers see ("invalid type: null, expected a string at line 1 column 10").
//
// Written by hand rather than over a library parser: the error vocabulary, the
// position of each error and the integer kinds are part of what callers rely
// on, and a library's own messages and token boundaries do not map onto them.
//
// Objects keep every member in document order, repeated keys included, so
// record readers can refuse a repeated field. Nesting is limited to 127 levels
// of arrays and objects; the 128th fails with "recursion limit exceeded".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mv_base/result.hpp"

namespace mv_formats {

inline constexpr size_t kJsonMaxDepth = 127;

// Where the reader stood: lines from 1, the column in bytes from the start of
// that line.
struct JsonPos {
    size_t line = 1;
    size_t column = 0;
    bool operator==(const JsonPos&) const = default;
};

class JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<JsonMember>;

enum class JsonKind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

// Non-negative integers are Unsigned, negative ones Signed; a number with a
// fraction or exponent, "-0", and an integer outside both 64-bit ranges are
// Float.
class JsonValue {
public:
    JsonValue();
    JsonValue(std::nullptr_t);
    JsonValue(bool b);
    JsonValue(uint64_t u);
    JsonValue(int64_t i);
    // A literal integer takes the kind the reader would give it.
    JsonValue(int i);
    JsonValue(double f);
    JsonValue(std::string s);
    JsonValue(const char* s);
    JsonValue(JsonArray a);
    JsonValue(JsonObject o);
    JsonValue(const JsonValue&);
    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(const JsonValue&);
    JsonValue& operator=(JsonValue&&) noexcept;
    ~JsonValue();

    JsonKind kind() const { return static_cast<JsonKind>(m_v.index()); }
    bool is_null() const { return kind() == JsonKind::Null; }
    bool is_integer() const { return kind() == JsonKind::Unsigned || kind() == JsonKind::Signed; }
    bool is_number() const { return is_integer() || kind() == JsonKind::Float; }

    // Each returns null when the value is of another kind.
    const bool* as_bool() const { return std::get_if<bool>(&m_v); }
    const uint64_t* as_unsigned() const { return std::get_if<uint64_t>(&m_v); }
    const int64_t* as_signed() const { return std::get_if<int64_t>(&m_v); }
    const double* as_float() const { return std::get_if<double>(&m_v); }
    const std::string* as_string() const { return std::get_if<std::string>(&m_v); }
    const JsonArray* as_array() const { return std::get_if<JsonArray>(&m_v); }
    JsonArray* as_array() { return std::get_if<JsonArray>(&m_v); }
    const JsonObject* as_object() const { return std::get_if<JsonObject>(&m_v); }
    JsonObject* as_object() { return std::get_if<JsonObject>(&m_v); }
    // Any number as a double (integers converted); null for other kinds.
    std::optional<double> number() const;

    // Member lookup on an object (null otherwise). A repeated key answers with
    // its last value, as a map built from the document would.
    const JsonValue* find(std::string_view key) const;
    // As `find`, falling back to the first key equal to `key` ignoring ASCII
    // case when no key matches exactly.
    const JsonValue* find_ignore_ascii_case(std::string_view key) const;

    // Folds repeated keys of every object in the tree into one member at the
    // place of the first occurrence holding the value of the last.
    void collapse_repeated_keys();

    // Where the value starts (the reader just before its first byte) and ends
    // (just after its last byte). Values built in code sit at line 1 column 0.
    JsonPos begin() const { return m_begin; }
    JsonPos end() const { return m_end; }
    void set_span(JsonPos begin, JsonPos end) { m_begin = begin; m_end = end; }

private:
    std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject> m_v;
    JsonPos m_begin;
    JsonPos m_end;
};

struct JsonMember {
    std::string key;  // escapes decoded
    JsonValue value;
    JsonPos colon;  // the reader just before the ':' after the key
};

// Parses one JSON value; only space, tab, line feed and carriage return may
// surround it. Errors are mv_base::ErrorKind::Json and read "{message} at line L column C".
mv_base::Result<JsonValue> parse_json(std::string_view text);

// Reads JSON text with `read` as a reader that checks the record while it
// parses would: the first fault in the text is the one reported. When the
// text has a syntax error, `read` also sees what came before it (open arrays
// and objects with what they held), and a record fault found there that lies
// before the syntax error (a repeated field, a value of the wrong type) is
// reported in its place.
mv_base::Result<void> read_json_document(std::string_view text,
                                         const std::function<mv_base::Result<void>(const JsonValue&)>& read);

// --- Errors in the reader's vocabulary ---------------------------------

// "{message} at line L column C", of kind Json.
mv_base::Error json_error_at(std::string_view message, JsonPos pos);
// A record-shape error without a position, of kind Json.
mv_base::Error json_error(std::string message);

// How a found value is named in "invalid type" and "invalid value" texts:
// "null", "sequence", "map", "boolean `true`", "integer `7`",
// "floating point `7.0`", "string \"text\"".
std::string json_unexpected(const JsonValue& found);

// The same texts without a position, for values interpreted after reading.
mv_base::Error json_invalid_type_text(const JsonValue& found, std::string_view expected);
mv_base::Error json_invalid_value_text(const JsonValue& found, std::string_view expected);

// "invalid type: {found}, expected {expected}", positioned where the reader
// stands after a scalar, or before the bracket of an array or object.
mv_base::Error json_invalid_type(const JsonValue& found, std::string_view expected);
// "invalid value: {found}, expected {expected}", positioned as above.
mv_base::Error json_invalid_value(const JsonValue& found, std::string_view expected);
// The position `json_invalid_type` uses for a value.
JsonPos json_value_error_pos(const JsonValue& value);

// --- Reading records ------------------------------------------------------

// A record given either as an object with its declared keys (others are
// skipped; a declared key may occur once) or as an array of its declared
// values in declaration order.
struct JsonRecordShape {
    // How an array form holding more values than declared fields fails.
    enum class Surplus : uint8_t {
        TrailingCharacters,  // "trailing characters" where the first surplus value starts
        InvalidLength,       // "invalid length {n}, expected {k} elements in sequence"
    };

    std::string_view name;                     // "struct RawEndpoint": the invalid-type expectation
    std::span<const std::string_view> fields;  // declared keys, in order
    size_t required = 0;                       // the first `required` fields must be present
    Surplus surplus = Surplus::TrailingCharacters;
    // Whether errors end with " at line L column C". A record read from a value
    // stored whole before it was interpreted reports none.
    bool positions = true;
};

// Calls `visit(field index, value)` for each declared field present, in
// document order. Failures: "invalid type: …, expected {name}" for any other
// JSON kind, "duplicate field `{}`", "missing field `{}`" (map form; at the
// closing brace), "invalid length {n}, expected {name} with {k} elements"
// (array form shorter than `required`; at the closing bracket), and for an
// array value beyond the declared ones what `shape.surplus` says, after the
// declared values were visited.
mv_base::Result<void> visit_json_record(const JsonValue& value, const JsonRecordShape& shape,
                               const std::function<mv_base::Result<void>(size_t, const JsonValue&)>& visit);

// Typed field readers; the expectation texts are "a string", "a boolean" and
// "a sequence".
mv_base::Result<std::string_view> json_string(const JsonValue& value);
mv_base::Result<bool> json_bool(const JsonValue& value);
mv_base::Result<std::span<const JsonValue>> json_sequence(const JsonValue& value);
// Null gives none; anything else as `json_string`.
mv_base::Result<std::optional<std::string_view>> json_optional_string(const JsonValue& value);

}  // namespace mv_formats
