#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mv_core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = mv_core::parse_json(text);
    if (!parsed) {
        if (parsed.error().kind() != mv_core::ErrorKind::Json) std::abort();
        return 0;
    }
    // Every accepted value must survive the lookups and the folding of keys.
    mv_core::JsonValue copy = *parsed;
    (void)copy.find_ignore_ascii_case("a");
    (void)mv_core::json_unexpected(copy);
    copy.collapse_repeated_keys();
    return 0;
}
