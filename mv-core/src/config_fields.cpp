#include "mv_core/config_fields.hpp"

#include <fmt/format.h>

#include "mv_core/toml_write.hpp"

namespace mv_core {

namespace {

// How a value is named in a reader's message: its kind and, for scalars, its
// text.
std::string describe(const TomlValue& value) {
    switch (value.kind()) {
    case TomlValue::Kind::String: return fmt::format("string {}", toml_string_text(*value.as_string()));
    case TomlValue::Kind::Integer: return fmt::format("integer `{}`", *value.as_integer());
    case TomlValue::Kind::Float: return fmt::format("float `{}`", toml_float_text(*value.as_float()));
    case TomlValue::Kind::Boolean: return fmt::format("boolean `{}`", *value.as_bool());
    default: return toml_type_name(value);
    }
}

FieldError invalid_type(const TomlValue& value, std::string_view expected) {
    return FieldError{{}, fmt::format("invalid type: {}, expected {}", describe(value), expected)};
}

FieldError invalid_value(const TomlValue& value, std::string_view expected) {
    return FieldError{{}, fmt::format("invalid value: {}, expected {}", describe(value), expected)};
}

}  // namespace

std::string FieldError::message() const {
    std::string out = reason + "\n";
    if (!key_path.empty()) {
        out += "in `";
        for (size_t i = 0; i < key_path.size(); ++i) {
            if (i > 0) out += '.';
            out += key_path[i];
        }
        out += "`\n";
    }
    return out;
}

FieldResult<uint32_t> read_u32_field(const TomlValue& value) {
    constexpr std::string_view kExpected = "an integer from 0 to 4294967295";
    const int64_t* i = value.as_integer();
    if (!i) return invalid_type(value, kExpected);
    if (*i < 0 || *i > int64_t{UINT32_MAX}) return invalid_value(value, kExpected);
    return static_cast<uint32_t>(*i);
}

FieldResult<uint64_t> read_u64_field(const TomlValue& value) {
    constexpr std::string_view kExpected = "an integer of 0 or more";
    const int64_t* i = value.as_integer();
    if (!i) return invalid_type(value, kExpected);
    if (*i < 0) return invalid_value(value, kExpected);
    return static_cast<uint64_t>(*i);
}

FieldResult<std::string> read_text_field(const TomlValue& value) {
    if (const auto* s = value.as_string()) return *s;
    if (const auto* d = value.as_datetime()) return toml_datetime_text(*d);
    return invalid_type(value, "a string");
}

FieldResult<bool> read_bool_field(const TomlValue& value) {
    if (const auto* b = value.as_bool()) return *b;
    return invalid_type(value, "a boolean");
}

std::optional<FieldError> read_record(const TomlTable& table, std::span<const RecordField> fields,
                                      UndeclaredKeys undeclared) {
    for (const auto& [key, value] : table) {
        const RecordField* field = nullptr;
        for (const auto& f : fields)
            if (f.key == key) field = &f;
        if (!field) {
            if (undeclared == UndeclaredKeys::Ignore) continue;
            std::string expected;
            for (const auto& f : fields) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", f.key);
            return FieldError{{}, fmt::format("unknown field `{}`, expected one of {}", key, expected)};
        }
        if (auto error = field->read(value)) {
            error->key_path.insert(error->key_path.begin(), key);
            return error;
        }
    }
    return std::nullopt;
}

}  // namespace mv_core
