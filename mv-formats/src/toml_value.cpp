/*
 * Names the kind of a TOML value, compares values and tables deeply, and looks up or removes table
 * entries. The two comparison helpers call each other to descend through arrays and tables,
 * carrying one flag that decides whether two NaNs match. The eq functions pass false and follow
 * IEEE, so a value holding NaN differs from its own copy; the same functions pass true.
 */
#include "mv_formats/toml_value.hpp"

#include <cmath>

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

namespace {

bool value_equal(const TomlValue& a, const TomlValue& b, bool nan_matches);

bool table_equal(const TomlTable& a, const TomlTable& b, bool nan_matches) {
    if (a.size() != b.size()) return false;
    // The sizes are already known to be equal, so j stays in range for as long as i does. Entries
    // are paired by iteration position, and both key and value must agree.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || !value_equal(i->second, j->second, nan_matches)) return false;
    return true;
}

bool value_equal(const TomlValue& a, const TomlValue& b, bool nan_matches) {
    // Kinds must agree before anything is dereferenced below; integer 1 and float 1.0 are
    // therefore unequal.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case TomlValue::Kind::String: return *a.as_string() == *b.as_string();
    case TomlValue::Kind::Integer: return *a.as_integer() == *b.as_integer();
    case TomlValue::Kind::Float: {
        const double x = *a.as_float();
        const double y = *b.as_float();
        // Comparing with == also makes 0.0 and -0.0 equal in both modes.
        return x == y || (nan_matches && std::isnan(x) && std::isnan(y));  // IEEE: NaN unequal
    }
    case TomlValue::Kind::Boolean: return *a.as_bool() == *b.as_bool();
    case TomlValue::Kind::Datetime: return *a.as_datetime() == *b.as_datetime();
    case TomlValue::Kind::Array: {
        const auto& x = *a.as_array();
        const auto& y = *b.as_array();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!value_equal(x[i], y[i], nan_matches)) return false;
        return true;
    }
    case TomlValue::Kind::Table: return table_equal(*a.as_table(), *b.as_table(), nan_matches);
    }
    return false;
}

}  // namespace

bool toml_value_eq(const TomlValue& a, const TomlValue& b) { return value_equal(a, b, false); }
bool toml_table_eq(const TomlTable& a, const TomlTable& b) { return table_equal(a, b, false); }
bool toml_value_same(const TomlValue& a, const TomlValue& b) { return value_equal(a, b, true); }
bool toml_table_same(const TomlTable& a, const TomlTable& b) { return table_equal(a, b, true); }

const TomlValue* toml_table_get(const TomlTable& table, std::string_view key) {
    auto it = table.find(std::string(key));
    // The pointer refers into the table and dangles once that entry is erased.
    return it == table.end() ? nullptr : &it->second;
}

std::optional<TomlValue> toml_table_remove(TomlTable& table, std::string_view key) {
    // Extracting unlinks the entry, so its value can be moved out; an absent key gives an empty
    // node and leaves the table as it was.
    auto node = table.extract(std::string(key));
    if (!node) return std::nullopt;
    return std::move(node.mapped());
}

}  // namespace mv_formats
