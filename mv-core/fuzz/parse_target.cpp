#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "mv_core/adjust.hpp"

// Any text gives either channels that each appear once, or one of the four
// error forms; nothing crashes and nothing takes more than linear time.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto result = mv_core::parse_target(text);
    if (result.ok()) {
        if (result->empty() || result->size() > mv_core::kAdjustChannelCount) std::abort();
        std::set<size_t> seen;
        for (const auto c : *result) {
            if (c.ordinal() >= mv_core::kAdjustChannelCount) std::abort();
            if (!seen.insert(c.ordinal()).second) std::abort();
        }
        return 0;
    }
    const std::string& m = result.error().message();
    const bool known = m == "empty pattern" || m.starts_with("unknown group '") ||
                       m.ends_with("': names use letters and digits, with * as a wildcard") ||
                       m.ends_with("' matches nothing");
    if (!known) std::abort();
    return 0;
}
