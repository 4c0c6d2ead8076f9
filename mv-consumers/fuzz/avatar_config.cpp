/*
 * Parses arbitrary bytes as avatar config text and aborts if an accepted config has a parameter
 * type above 2 (Bool) or an id that is present but empty.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mv_consumers/avatar_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = mv_consumers::parse_avatar_config(text);
    if (!config) return 0;
    for (const auto& [name, type] : config->parameters)
        if (static_cast<uint8_t>(type) > 2) std::abort();
    if (config->id && config->id->empty()) std::abort();
    return 0;
}
