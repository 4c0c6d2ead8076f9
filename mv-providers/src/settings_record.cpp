#include "mv_providers/settings_record.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace mv_providers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

Result<void> decode_settings(const TomlValue& value, std::string_view record_name,
                             std::span<const RecordField> fields) {
    const TomlTable* table = value.as_table();
    if (!table) return invalid_type_error(value, fmt::format("struct {}", record_name)).to_error();
    for (const auto& [key, field_value] : *table) {
        const RecordField* field = nullptr;
        for (const auto& f : fields)
            if (f.key == key) field = &f;
        if (!field) {
            // Always "one of" and the whole list, however few keys the record has.
            std::string expected = "one of ";
            for (size_t i = 0; i < fields.size(); ++i)
                expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", fields[i].key);
            return FieldError{{}, fmt::format("unknown field `{}`, expected {}", key, expected)}.to_error();
        }
        if (auto error = field->read(field_value)) {
            error->key_path.insert(error->key_path.begin(), key);
            return error->to_error();
        }
    }
    return ok();
}

FieldResult<int32_t> read_i32_field(const TomlValue& value) {
    const int64_t* i = value.as_integer();
    if (!i) return invalid_type_error(value, "i32");
    if (*i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max())
        return FieldError{{}, fmt::format("invalid value: integer `{}`, expected i32", *i)};
    return static_cast<int32_t>(*i);
}

FieldResult<int64_t> read_i64_field(const TomlValue& value) {
    if (const int64_t* i = value.as_integer()) return *i;
    return invalid_type_error(value, "i64");
}

FieldResult<double> read_f64_field(const TomlValue& value) {
    if (const double* f = value.as_float()) return *f;
    if (const int64_t* i = value.as_integer()) return static_cast<double>(*i);
    return invalid_type_error(value, "f64");
}

FieldResult<TomlTable> read_table_field(const TomlValue& value) {
    if (const TomlTable* table = value.as_table()) return *table;
    return invalid_type_error(value, "a map");
}

void settings_serialize_fault() {
    std::fputs("module settings serialize to a TOML table\n", stderr);
    std::abort();
}

}  // namespace mv_providers
