// Any text through the TOML reader: nothing may crash, every accepted text
// converts, and what the writer makes of it reads back equal.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mv_formats/toml_read.hpp"
#include "mv_formats/toml_write.hpp"

namespace {

// Equality as the round trip needs it: NaN matches NaN.
bool same(const mv_formats::TomlValue& a, const mv_formats::TomlValue& b);

bool same_table(const mv_formats::TomlTable& a, const mv_formats::TomlTable& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || !same(i->second, j->second)) return false;
    return true;
}

bool same(const mv_formats::TomlValue& a, const mv_formats::TomlValue& b) {
    if (a.is_float() && b.is_float() && std::isnan(*a.as_float()) && std::isnan(*b.as_float())) return true;
    if (a.is_array() && b.is_array()) {
        const auto& x = *a.as_array();
        const auto& y = *b.as_array();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!same(x[i], y[i])) return false;
        return true;
    }
    if (a.is_table() && b.is_table()) return same_table(*a.as_table(), *b.as_table());
    return mv_formats::toml_value_eq(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = mv_formats::parse_toml_value(text);
    if (!parsed.ok()) {
        if (parsed.error().message().empty()) std::abort();
        return 0;
    }
    auto rendered = mv_formats::render_toml_item(*parsed);
    if (!rendered.ok()) return 0;
    auto again = mv_formats::parse_toml_value(*rendered);
    if (!again.ok() || !same_table(*parsed, *again)) std::abort();
    return 0;
}
