/*
 * Feeds arbitrary bytes to the JSON reader, aborting if a refusal carries any kind but Json; an
 * accepted value is copied first, because folding repeated keys rewrites the tree in place.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mv_formats/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = mv_formats::parse_json(text);
    if (!parsed) {
        if (parsed.error().kind() != mv_base::ErrorKind::Json) std::abort();
        return 0;
    }
    // Every accepted value must survive the lookups and the folding of keys.
    mv_formats::JsonValue copy = *parsed;
    (void)copy.find_ignore_ascii_case("a");
    (void)mv_formats::json_unexpected(copy);
    copy.collapse_repeated_keys();
    return 0;
}
