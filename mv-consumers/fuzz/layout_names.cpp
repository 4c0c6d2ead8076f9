/*
 * Turns fuzzed lines into a parameter map, builds a layout from it and aborts if the layout's
 * counts, entry order or bit order are inconsistent.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mv_consumers/layout.hpp"

// Input: one declared parameter per line; the first byte of a line picks the
// type ('f', 'i', anything else Bool), the rest is the name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    mv_consumers::AvatarConfig config;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // On the last line end is npos, and npos + 1 wraps to 0, which would keep the whole text
        // and loop forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty()) continue;
        const auto type = line[0] == 'f'   ? mv_consumers::ParamType::Float
                          : line[0] == 'i' ? mv_consumers::ParamType::Int
                                           : mv_consumers::ParamType::Bool;
        // A repeated name keeps its last type, and a one-byte line declares the empty name.
        config.parameters.insert_or_assign(std::string(line.substr(1)), type);
    }
    const auto layout = mv_consumers::build_layout_from_avatar(config);
    const auto& s = layout.summary;
    if (s.driven > s.declared || s.v2_count + s.v1_count + s.flag_count != s.driven) std::abort();
    // Strictly rising indexes also mean that no catalogue entry appears twice.
    for (size_t i = 1; i < layout.entries.size(); ++i)
        if (layout.entries[i - 1].index >= layout.entries[i].index) std::abort();
    // Bit numbers stay within 0 to 30 and strictly rise, so a target has one address per bit.
    for (const auto& e : layout.entries)
        for (const auto& t : e.binary_targets)
            for (size_t i = 0; i < t.bits.size(); ++i)
                if (t.bits[i].first > 30 || (i > 0 && t.bits[i - 1].first >= t.bits[i].first)) std::abort();
    (void)mv_consumers::describe_layout(layout);
    return 0;
}
