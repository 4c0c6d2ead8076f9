/*
 * Picks the name this PC shows: COMPUTERNAME first, then HOSTNAME, then the host name file, and a
 * fixed name at the end. The sources are passed in, so the lookup itself never touches the
 * environment directly.
 */
#include "mv_providers/pc_name.hpp"

#include <cstdlib>
#include <string_view>

#include "mv_base/text.hpp"
#include "mv_base/utf8.hpp"

namespace mv_providers {

PcNameSources PcNameSources::system() {
    PcNameSources s;
    s.env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    return s;
}

std::string pc_display_name(const PcNameSources& sources) {
    constexpr std::string_view kFallback = "mirava";
    const auto from_env = [&](const char* name) -> std::optional<std::string> {
        if (!sources.env) return std::nullopt;
        auto v = sources.env(name);
        // A variable that is not valid UTF-8 counts as unset, so the next source gets its turn.
        if (!v || mv_base::validate_utf8(*v)) return std::nullopt;
        return v;
    };
    std::optional<std::string> name = from_env("COMPUTERNAME");
    if (!name) name = from_env("HOSTNAME");
    if (!name) {
        mv_base::FileReadLimits limits;
        limits.regular_only = true;
        limits.max_bytes = 4096;
        auto text = mv_base::read_text_file(sources.hostname_file, limits);
        if (text.ok()) name = std::string(mv_base::trim_unicode(text.value()));
    }
    // Catches a blank file too, whose text is empty once trimmed.
    if (!name || name->empty()) return std::string(kFallback);
    return *name;
}

}  // namespace mv_providers
