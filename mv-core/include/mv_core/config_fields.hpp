#pragma once

// Typed readers that fill the fields of a settings record from configuration
// values, and a record reader that walks a table and names the key path of
// the first field that fails.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mv_base/error.hpp"
#include "mv_formats/toml_value.hpp"

namespace mv_core {

struct FieldError {
    std::vector<std::string> key_path;  // outermost key first; empty for a bare value
    std::string reason;

    // The reason and a line feed, then "in `a.b`" and a line feed when there
    // is a key path.
    std::string message() const;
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

// Reads `table` in key order into the declared fields; a declared key the
// table lacks keeps the field's default. The first failure ends the read
// with the failing key put in front of its key path; the fields read so far
// stay written, so read into a scratch record and keep it only on success.
std::optional<FieldError> read_record(const mv_formats::TomlTable& table, std::span<const RecordField> fields,
                                      UndeclaredKeys undeclared);

}  // namespace mv_core
