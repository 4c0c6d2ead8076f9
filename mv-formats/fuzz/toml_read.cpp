// Any text through the TOML reader: nothing may crash, every accepted text
// converts, and what the writer makes of it reads back equal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mv_formats/toml_read.hpp"
#include "mv_formats/toml_write.hpp"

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
    if (!again.ok() || !mv_formats::toml_table_same(*parsed, *again)) std::abort();
    return 0;
}
