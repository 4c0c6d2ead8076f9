#pragma once

// Configuration values: the TOML data model with exact equality. Values carry
// no comments, layout or source position; tables keep keys in byte order.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mv_formats {

struct TomlDate {
    uint16_t year = 0;
    uint8_t month = 0;
    uint8_t day = 0;
    bool operator==(const TomlDate&) const = default;
};

struct TomlTime {
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    uint32_t nanosecond = 0;
    bool operator==(const TomlTime&) const = default;
};

// UTC written "Z" is kept apart from an offset of zero minutes.
struct TomlOffset {
    bool utc = false;
    int16_t minutes = 0;
    bool operator==(const TomlOffset&) const = default;
};

struct TomlDatetime {
    std::optional<TomlDate> date;
    std::optional<TomlTime> time;
    std::optional<TomlOffset> offset;
    bool operator==(const TomlDatetime&) const = default;
};

class TomlValue;
using TomlArray = std::vector<TomlValue>;
// std::map over std::string orders keys by their bytes, as the config requires.
using TomlTable = std::map<std::string, TomlValue>;

class TomlValue {
public:
    enum class Kind { String, Integer, Float, Boolean, Datetime, Array, Table };

    TomlValue() : m_v(std::string()) {}
    TomlValue(std::string s) : m_v(std::move(s)) {}
    TomlValue(const char* s) : m_v(std::string(s)) {}
    TomlValue(int64_t i) : m_v(i) {}
    TomlValue(int i) : m_v(int64_t{i}) {}
    TomlValue(double f) : m_v(f) {}
    TomlValue(bool b) : m_v(b) {}
    TomlValue(TomlDatetime d) : m_v(d) {}
    TomlValue(TomlArray a) : m_v(std::move(a)) {}
    TomlValue(TomlTable t) : m_v(std::move(t)) {}

    Kind kind() const { return static_cast<Kind>(m_v.index()); }
    bool is_string() const { return kind() == Kind::String; }
    bool is_integer() const { return kind() == Kind::Integer; }
    bool is_float() const { return kind() == Kind::Float; }
    bool is_bool() const { return kind() == Kind::Boolean; }
    bool is_datetime() const { return kind() == Kind::Datetime; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_table() const { return kind() == Kind::Table; }

    // Each returns null when the value is of another kind.
    const std::string* as_string() const { return std::get_if<std::string>(&m_v); }
    const int64_t* as_integer() const { return std::get_if<int64_t>(&m_v); }
    const double* as_float() const { return std::get_if<double>(&m_v); }
    const bool* as_bool() const { return std::get_if<bool>(&m_v); }
    const TomlDatetime* as_datetime() const { return std::get_if<TomlDatetime>(&m_v); }
    const TomlArray* as_array() const { return std::get_if<TomlArray>(&m_v); }
    TomlArray* as_array() { return std::get_if<TomlArray>(&m_v); }
    const TomlTable* as_table() const { return std::get_if<TomlTable>(&m_v); }
    TomlTable* as_table() { return std::get_if<TomlTable>(&m_v); }

    // No operator==: configuration equality is toml_value_eq (NaN != NaN,
    // 1 != 1.0), spelled out at every use.

private:
    std::variant<std::string, int64_t, double, bool, TomlDatetime, TomlArray, TomlTable> m_v;
};

// The type names used in messages: "string", "integer", "float", "boolean",
// "datetime", "array", "table".
const char* toml_type_name(const TomlValue& value);

bool toml_value_eq(const TomlValue& a, const TomlValue& b);
bool toml_table_eq(const TomlTable& a, const TomlTable& b);
// The same, except that NaN matches NaN: whether a text reads back as what
// was meant, and whether a value written as `-nan` is still the one there.
bool toml_value_same(const TomlValue& a, const TomlValue& b);
bool toml_table_same(const TomlTable& a, const TomlTable& b);

// The value stored under exactly `key` (bytes, letter case kept), or null.
const TomlValue* toml_table_get(const TomlTable& table, std::string_view key);
// Takes the entry out and hands its value back; nothing, and the table
// unchanged, when the key is absent.
std::optional<TomlValue> toml_table_remove(TomlTable& table, std::string_view key);

}  // namespace mv_formats
