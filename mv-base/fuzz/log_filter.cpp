/*
 * Parses the raw input as filter text, then aborts if the filter contradicts itself, first on
 * fixed targets and then on its own directives.
 */
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "mv_base/log.hpp"

// Any directive string parses to a filter whose answers stay consistent.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> notes;
    const auto filter = mv_base::log::Filter::parse(text, &notes);
    constexpr std::string_view targets[] = {"mirava", "mirava::runtime", "mirava::runtime::x",
                                            "mirava::runtimex", "mv_core::fusion", ""};
    for (std::string_view t : targets) {
        if (filter.level_for(t) > filter.max_level()) std::abort();
        // Off is no level to log at, so even a filter set to Off must refuse it.
        if (filter.enabled(t, mv_base::log::Level::Off)) std::abort();
    }
    for (const auto& d : filter.directives()) {
        // Two directives kept for one target with different levels would abort here.
        if (filter.level_for(d.target) != d.level) std::abort();
    }
    return 0;
}
