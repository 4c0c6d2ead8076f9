/*
 * Converts TOML values into typed settings and reports the key whose value does not fit. The
 * single-value readers return either the value or a `FieldError` with an empty key path. The
 * record readers walk a table, pass each value to the reader declared for its key, and put that
 * key in front of the path when it fails, so nested records build the full path from the inside
 * out. The walk stops at the first error, when earlier entries have already been read. The
 * settings readers then word the error in one of two styles.
 */
#include "mv_core/config_fields.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mv_formats/toml_write.hpp"

namespace mv_core {

using namespace mv_base;
using namespace mv_formats;

namespace {

// How a value is named in a reader's message: its kind and, for scalars, its
// text.
std::string describe(const TomlValue& value) {
    // Datetimes are described as strings, in line with `read_text_field`, which accepts both.
    switch (value.kind()) {
    case TomlValue::Kind::String: return fmt::format("string {}", toml_string_text(*value.as_string()));
    case TomlValue::Kind::Integer: return fmt::format("integer `{}`", *value.as_integer());
    case TomlValue::Kind::Float: return fmt::format("floating point `{}`", toml_float_text(*value.as_float()));
    case TomlValue::Kind::Boolean: return fmt::format("boolean `{}`", *value.as_bool());
    case TomlValue::Kind::Datetime:
        return fmt::format("string {}", toml_string_text(toml_datetime_text(*value.as_datetime())));
    case TomlValue::Kind::Array: return "sequence";
    case TomlValue::Kind::Table: return "map";
    }
    return toml_type_name(value);
}

FieldError invalid_type(const TomlValue& value, std::string_view expected) {
    return invalid_type_error(value, expected);
}

// For a value of the right kind that does not fit, such as 300 for a u8.
FieldError invalid_value(const TomlValue& value, std::string_view expected) {
    return FieldError{{}, fmt::format("invalid value: {}, expected {}", describe(value), expected)};
}

template <class T>
FieldResult<T> read_unsigned(const TomlValue& value, uint64_t max, std::string_view expected) {
    const int64_t* i = value.as_integer();
    if (!i) return invalid_type(value, expected);
    // The sign must be tested before the cast: -1 would become the largest uint64_t and pass as a
    // u64.
    if (*i < 0 || static_cast<uint64_t>(*i) > max) return invalid_value(value, expected);
    return static_cast<T>(*i);
}

// "a.b", the key path's keys joined by dots.
std::string dotted(const std::vector<std::string>& key_path) {
    std::string out;
    for (size_t i = 0; i < key_path.size(); ++i) {
        if (i > 0) out += '.';
        out += key_path[i];
    }
    return out;
}

}  // namespace

// Leaves the key path empty; the record walk that called the reader fills it in.
FieldError invalid_type_error(const TomlValue& value, std::string_view expected) {
    return FieldError{{}, fmt::format("invalid type: {}, expected {}", describe(value), expected)};
}

// The multi-line form, ending in a line break with or without a key path.
std::string FieldError::message() const {
    if (key_path.empty()) return reason + "\n";
    return fmt::format("{}\nin `{}`\n", reason, dotted(key_path));
}

// The same error on a single line without a closing line break, ending for example in "for key
// `a.b`".
std::string FieldError::one_line() const {
    if (key_path.empty()) return reason;
    return fmt::format("{} for key `{}`", reason, dotted(key_path));
}

FieldResult<uint8_t> read_u8_field(const TomlValue& value) { return read_unsigned<uint8_t>(value, UINT8_MAX, "u8"); }

FieldResult<uint16_t> read_u16_field(const TomlValue& value) {
    return read_unsigned<uint16_t>(value, UINT16_MAX, "u16");
}

FieldResult<uint32_t> read_u32_field(const TomlValue& value) {
    return read_unsigned<uint32_t>(value, UINT32_MAX, "u32");
}

// TOML integers arrive as int64_t, so only negative values can be refused here.
FieldResult<uint64_t> read_u64_field(const TomlValue& value) {
    return read_unsigned<uint64_t>(value, UINT64_MAX, "u64");
}

// A datetime is accepted as its text, so a date written without quotes still reads as a string.
FieldResult<std::string> read_text_field(const TomlValue& value) {
    if (const auto* s = value.as_string()) return *s;
    if (const auto* d = value.as_datetime()) return toml_datetime_text(*d);
    return invalid_type(value, "a string");
}

// Nothing is converted: 0, 1 and a quoted "true" are refused.
FieldResult<bool> read_bool_field(const TomlValue& value) {
    if (const auto* b = value.as_bool()) return *b;
    return invalid_type(value, "a boolean");
}

FieldResult<float> read_f32_field(const TomlValue& value) {
    if (const auto* f = value.as_float()) {
        // A cast beyond float's range is undefined; IEEE narrowing rounds to
        // the largest float up to half a step past it, else to infinity.
        constexpr double kMax = std::numeric_limits<float>::max();
        const double magnitude = std::fabs(*f);
        // Infinities and not-a-number skip this branch, and the plain cast below carries them
        // over.
        if (std::isfinite(*f) && magnitude > kMax) {
            const float sign = std::signbit(*f) ? -1.0f : 1.0f;
            // Neighbouring floats at the top of the range are 2^104 apart, so half a step is
            // 2^103. A magnitude exactly half a step past the maximum goes to infinity, as in IEEE
            // rounding to even.
            if (magnitude < kMax + std::ldexp(1.0, 103)) return sign * std::numeric_limits<float>::max();
            return sign * std::numeric_limits<float>::infinity();
        }
        return static_cast<float>(*f);
    }
    // Whole numbers may be written without a decimal point. Beyond 2^24 they can be rounded:
    // 16777217 becomes 16777216.
    if (const auto* i = value.as_integer()) return static_cast<float>(*i);
    return invalid_type(value, "f32");
}

FieldResult<int32_t> read_i32_field(const TomlValue& value) {
    const int64_t* i = value.as_integer();
    if (!i) return invalid_type(value, "i32");
    // Compared as int64_t before narrowing, so 2147483648 is refused and does not wrap to a
    // negative number.
    if (*i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max())
        return FieldError{{}, fmt::format("invalid value: integer `{}`, expected i32", *i)};
    return static_cast<int32_t>(*i);
}

FieldResult<int64_t> read_i64_field(const TomlValue& value) {
    if (const int64_t* i = value.as_integer()) return *i;
    return invalid_type(value, "i64");
}

FieldResult<double> read_f64_field(const TomlValue& value) {
    if (const double* f = value.as_float()) return *f;
    // An integer such as 2 is accepted as 2.0; beyond 2^53 not every integer is exact.
    if (const int64_t* i = value.as_integer()) return static_cast<double>(*i);
    return invalid_type(value, "f64");
}

// Returns a copy, so the result does not depend on how long `value` lives.
FieldResult<TomlTable> read_table_field(const TomlValue& value) {
    if (const TomlTable* table = value.as_table()) return *table;
    return invalid_type(value, "a map");
}

namespace {

// How an undeclared key is refused: the declared keys as `read_record`
// lists them, or always "one of" and the whole list.
enum class KeyList { ByCount, AlwaysOneOf };

// By count, the text reads "there are no fields", "expected `a`", "expected `a` or `b`", or
// "expected one of `a`, `b`, `c`".
std::string expected_keys(std::span<const RecordField> fields, KeyList list) {
    if (list == KeyList::ByCount) {
        if (fields.empty()) return "there are no fields";
        if (fields.size() == 2) return fmt::format("expected `{}` or `{}`", fields[0].key, fields[1].key);
    }
    // Under `AlwaysOneOf` even a single key is introduced with "expected one of".
    std::string expected = list == KeyList::ByCount && fields.size() == 1 ? "expected " : "expected one of ";
    for (size_t i = 0; i < fields.size(); ++i) expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", fields[i].key);
    return expected;
}

// Walks the table's entries and not the declared fields, so a declared key that is absent is no
// error and its reader is not called.
std::optional<FieldError> read_fields(const TomlTable& table, std::span<const RecordField> fields,
                                      UndeclaredKeys undeclared, KeyList list) {
    for (const auto& [key, value] : table) {
        const RecordField* field = nullptr;
        // The search runs to the end, so if two fields declare the same key, the later one is
        // used.
        for (const auto& f : fields)
            if (f.key == key) field = &f;
        if (!field) {
            if (undeclared == UndeclaredKeys::Ignore) continue;
            return FieldError{{}, fmt::format("unknown field `{}`, {}", key, expected_keys(fields, list))};
        }
        if (auto error = field->read(value)) {
            // The inner error may already carry a path: if it holds `b` and this key is `a`, the
            // result is `a.b`.
            error->key_path.insert(error->key_path.begin(), key);
            return error;
        }
    }
    return std::nullopt;
}

// Only the one-line style sets the error kind to Toml here; the other leaves the conversion to
// `to_error`.
Result<void> settings_error(const FieldError& error, SettingsWording wording) {
    if (wording == SettingsWording::Lines) return error.to_error();
    return Error::of_kind(ErrorKind::Toml, error.one_line());
}

}  // namespace

std::optional<FieldError> read_record(const TomlTable& table, std::span<const RecordField> fields,
                                      UndeclaredKeys undeclared) {
    return read_fields(table, fields, undeclared, KeyList::ByCount);
}

// Undeclared keys are always refused here, whereas `read_record` lets its caller choose. The
// record's name is not needed, because it appears only in the error for a value that is not a
// table.
Result<void> read_settings_fields(const TomlTable& table, std::string_view /*record_name*/,
                                  std::span<const RecordField> fields, SettingsWording wording) {
    // The wording also decides how the declared keys are listed in an unknown-field error.
    const KeyList list = wording == SettingsWording::Lines ? KeyList::AlwaysOneOf : KeyList::ByCount;
    if (auto error = read_fields(table, fields, UndeclaredKeys::Refuse, list)) return settings_error(*error, wording);
    return ok();
}

Result<void> read_settings_fields(const TomlValue& value, std::string_view record_name,
                                  std::span<const RecordField> fields, SettingsWording wording) {
    if (const TomlTable* table = value.as_table()) return read_settings_fields(*table, record_name, fields, wording);
    // The value itself is at fault, so no key is named: the message says "expected struct" and the
    // record's name.
    return settings_error(invalid_type_error(value, fmt::format("struct {}", record_name)), wording);
}

}  // namespace mv_core
