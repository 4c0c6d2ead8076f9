#pragma once

// Typed readers that fill the fields of a settings record from configuration
// values, a record reader that walks a table and names the key path of the
// first field that fails, and settings records declared once: a table of
// keys and members that serves both reading a record and writing it.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mv_base/error.hpp"
#include "mv_base/result.hpp"
#include "mv_formats/toml_value.hpp"

namespace mv_core {

struct FieldError {
    std::vector<std::string> key_path;  // outermost key first; empty for a bare value
    std::string reason;

    // The reason and a line feed, then "in `a.b`" and a line feed when there
    // is a key path.
    std::string message() const;
    // One line, so that it reads in a log record or a module's state: the
    // reason, then " for key `a.b`" when there is a key path.
    std::string one_line() const;
    mv_base::Error to_error() const { return mv_base::Error::of_kind(mv_base::ErrorKind::Toml, message()); }
};

template <class T>
class [[nodiscard]] FieldResult {
public:
    FieldResult(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    FieldResult(FieldError error) : m_v(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_v.index() == 0; }
    const T& value() const { return std::get<0>(m_v); }
    T& value() { return std::get<0>(m_v); }
    const FieldError& error() const { return std::get<1>(m_v); }
    FieldError& error() { return std::get<1>(m_v); }

private:
    std::variant<T, FieldError> m_v;
};

// "invalid type: {found}, expected {expected}", the found value described as
// the readers do ("integer `5`", "string \"x\"", "sequence", "map").
FieldError invalid_type_error(const mv_formats::TomlValue& value, std::string_view expected);

// An integer from 0 to 255.
FieldResult<uint8_t> read_u8_field(const mv_formats::TomlValue& value);
// An integer from 0 to 65535.
FieldResult<uint16_t> read_u16_field(const mv_formats::TomlValue& value);
// An integer from 0 to 4294967295; a float is never converted, not even 2.0.
FieldResult<uint32_t> read_u32_field(const mv_formats::TomlValue& value);
// An integer of 0 or more.
FieldResult<uint64_t> read_u64_field(const mv_formats::TomlValue& value);
// A text; a datetime gives its TOML text.
FieldResult<std::string> read_text_field(const mv_formats::TomlValue& value);
FieldResult<bool> read_bool_field(const mv_formats::TomlValue& value);
// A float narrowed to 32 bits, or an integer converted to the nearest 32-bit
// float.
FieldResult<float> read_f32_field(const mv_formats::TomlValue& value);
// A signed 32-bit integer; "i32" in the messages.
FieldResult<int32_t> read_i32_field(const mv_formats::TomlValue& value);
// Any 64-bit integer; "i64" in the messages.
FieldResult<int64_t> read_i64_field(const mv_formats::TomlValue& value);
// A float, or an integer converted to the nearest double; "f64" in the messages.
FieldResult<double> read_f64_field(const mv_formats::TomlValue& value);
// A nested table taken over whole (a provider's `lip`); "a map" otherwise.
FieldResult<mv_formats::TomlTable> read_table_field(const mv_formats::TomlValue& value);

// The reader for a field of type `T`: one reader per type a record may hold.
template <class T>
FieldResult<T> read_typed_field(const mv_formats::TomlValue& value) {
    if constexpr (std::is_same_v<T, bool>) return read_bool_field(value);
    else if constexpr (std::is_same_v<T, std::string>) return read_text_field(value);
    else if constexpr (std::is_same_v<T, uint8_t>) return read_u8_field(value);
    else if constexpr (std::is_same_v<T, uint16_t>) return read_u16_field(value);
    else if constexpr (std::is_same_v<T, uint32_t>) return read_u32_field(value);
    else if constexpr (std::is_same_v<T, uint64_t>) return read_u64_field(value);
    else if constexpr (std::is_same_v<T, int32_t>) return read_i32_field(value);
    else if constexpr (std::is_same_v<T, int64_t>) return read_i64_field(value);
    else if constexpr (std::is_same_v<T, float>) return read_f32_field(value);
    else if constexpr (std::is_same_v<T, double>) return read_f64_field(value);
    else if constexpr (std::is_same_v<T, mv_formats::TomlTable>) return read_table_field(value);
    else static_assert(!sizeof(T), "no reader for this field type");
}

// The value a field of type `T` is written as: every integer as TOML's
// signed 64 bits, every float as a double. TOML integers are signed, so an
// unsigned 64-bit value past their range has no text and fails with
// "u64 value was too large".
template <class T>
mv_base::Result<mv_formats::TomlValue> typed_field_value(const T& value) {
    if constexpr (std::is_same_v<T, uint64_t>) {
        if (value > uint64_t{INT64_MAX})
            return mv_base::Error::of_kind(mv_base::ErrorKind::Toml, "u64 value was too large");
        return mv_formats::TomlValue(static_cast<int64_t>(value));
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                         std::is_same_v<T, mv_formats::TomlTable>) {
        return mv_formats::TomlValue(value);
    } else if constexpr (std::is_integral_v<T>) {
        static_assert(sizeof(T) < 8 || std::is_signed_v<T>);
        return mv_formats::TomlValue(static_cast<int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return mv_formats::TomlValue(static_cast<double>(value));
    } else {
        static_assert(!sizeof(T), "no TOML value for this field type");
    }
}

// What a record does with a key it does not declare.
enum class UndeclaredKeys { Refuse, Ignore };

// One declared field of a record: its key and how a value is read into the
// record being filled (nothing on success).
struct RecordField {
    std::string_view key;
    std::function<std::optional<FieldError>(const mv_formats::TomlValue&)> read;
};

// A declared field that stores what `reader` gives into `out`.
template <class T, class Reader>
RecordField record_field(std::string_view key, T& out, Reader reader) {
    return RecordField{key, [&out, reader](const mv_formats::TomlValue& value) -> std::optional<FieldError> {
                           auto r = reader(value);
                           if (!r.ok()) return std::move(r.error());
                           out = std::move(r.value());
                           return std::nullopt;
                       }};
}

// A declared field read by the reader of its type.
template <class T>
RecordField record_field(std::string_view key, T& out) {
    return record_field(key, out, read_typed_field<T>);
}

// Reads `table` in key order into the declared fields; a declared key the
// table lacks keeps the field's default. The first failure ends the read
// with the failing key put in front of its key path; the fields read so far
// stay written, so read into a scratch record and keep it only on success.
std::optional<FieldError> read_record(const mv_formats::TomlTable& table, std::span<const RecordField> fields,
                                      UndeclaredKeys undeclared);

// One field of a settings record: its key and the member that holds it. The
// member's type picks how a value is read into it and how it is written.
template <class Record, class T>
struct SettingsField {
    std::string_view key;
    T Record::*member;
};

template <class Record, class T>
constexpr SettingsField<Record, T> settings_field(std::string_view key, T Record::*member) {
    return {key, member};
}

// How a settings record words a failure to read. Both refuse an undeclared
// key and a value that is not a table ("invalid type: …, expected struct
// Name").
enum class SettingsWording {
    // Each line ended by a line feed, a failing key named on a line of its
    // own ("in `a.b`"); an undeclared key lists the whole record as
    // "expected one of `a`, `b`", however few keys it has.
    Lines,
    // One line, a failing key named at its end (" for key `a.b`"); an
    // undeclared key is listed as `read_record` does ("`a` or `b`" for two).
    OneLine,
};

// Reads `value`, which must be a table, into the declared `fields`; what
// `read_settings` does for every record.
mv_base::Result<void> read_settings_fields(const mv_formats::TomlValue& value, std::string_view record_name,
                                           std::span<const RecordField> fields, SettingsWording wording);
mv_base::Result<void> read_settings_fields(const mv_formats::TomlTable& table, std::string_view record_name,
                                           std::span<const RecordField> fields, SettingsWording wording);

// A record of the type's defaults with the keys of `value` (a TomlValue that
// must be a table, or a TomlTable) read over them: keys in table order,
// compared exactly. The first failure ends the read and no record is given.
template <class Record, class... T, class Value>
mv_base::Result<Record> read_settings(const Value& value, std::string_view record_name,
                                      const std::tuple<SettingsField<Record, T>...>& fields,
                                      SettingsWording wording) {
    Record record;
    const auto declared = std::apply(
        [&record](const auto&... f) {
            return std::array<RecordField, sizeof...(T)>{record_field(f.key, record.*f.member)...};
        },
        fields);
    MV_TRY(read_settings_fields(value, record_name, declared, wording));
    return record;
}

// The table of every declared field of `record`, each written as its type
// is (`typed_field_value`).
template <class Record, class... T>
mv_base::Result<mv_formats::TomlTable> write_settings(const Record& record,
                                                      const std::tuple<SettingsField<Record, T>...>& fields) {
    mv_formats::TomlTable table;
    mv_base::Result<void> written;
    auto put = [&](const auto& f) {
        auto value = typed_field_value(record.*f.member);
        if (!value.ok()) {
            written = std::move(value).error();
            return false;
        }
        table.emplace(std::string(f.key), std::move(value).value());
        return true;
    };
    std::apply([&put](const auto&... f) { (put(f) && ...); }, fields);
    if (!written.ok()) return std::move(written).error();
    return table;
}

}  // namespace mv_core
