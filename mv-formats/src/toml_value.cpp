#include "mv_formats/toml_value.hpp"

namespace mv_formats {


const char* toml_type_name(const TomlValue& value) {
    switch (value.kind()) {
    case TomlValue::Kind::String: return "string";
    case TomlValue::Kind::Integer: return "integer";
    case TomlValue::Kind::Float: return "float";
    case TomlValue::Kind::Boolean: return "boolean";
    case TomlValue::Kind::Datetime: return "datetime";
    case TomlValue::Kind::Array: return "array";
    case TomlValue::Kind::Table: return "table";
    }
    return "value";
}

bool toml_value_eq(const TomlValue& a, const TomlValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case TomlValue::Kind::String: return *a.as_string() == *b.as_string();
    case TomlValue::Kind::Integer: return *a.as_integer() == *b.as_integer();
    case TomlValue::Kind::Float: return *a.as_float() == *b.as_float();  // IEEE: NaN unequal
    case TomlValue::Kind::Boolean: return *a.as_bool() == *b.as_bool();
    case TomlValue::Kind::Datetime: return *a.as_datetime() == *b.as_datetime();
    case TomlValue::Kind::Array: {
        const auto& x = *a.as_array();
        const auto& y = *b.as_array();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!toml_value_eq(x[i], y[i])) return false;
        return true;
    }
    case TomlValue::Kind::Table: return toml_table_eq(*a.as_table(), *b.as_table());
    }
    return false;
}

bool toml_table_eq(const TomlTable& a, const TomlTable& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || !toml_value_eq(i->second, j->second)) return false;
    return true;
}

const TomlValue* toml_table_get(const TomlTable& table, std::string_view key) {
    auto it = table.find(std::string(key));
    return it == table.end() ? nullptr : &it->second;
}

std::optional<TomlValue> toml_table_remove(TomlTable& table, std::string_view key) {
    auto node = table.extract(std::string(key));
    if (!node) return std::nullopt;
    return std::move(node.mapped());
}

}  // namespace mv_formats
