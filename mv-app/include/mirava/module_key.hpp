#pragma once

// ModuleKey: "provider:" or "consumer:" followed by an instance name. It keys
// the supervisor's maps and names the module's thread. std::string compares
// byte-wise, so every consumer key sorts before every provider key.

#include <optional>
#include <string>
#include <string_view>

#include "mv_core/settings.hpp"

namespace mirava {

using ModuleKey = std::string;

inline constexpr std::string_view kProviderKeyPrefix = "provider:";
inline constexpr std::string_view kConsumerKeyPrefix = "consumer:";

ModuleKey provider_key(std::string_view name);
ModuleKey consumer_key(std::string_view name);
// The key of an instance of `section` (Provider or Consumer).
ModuleKey module_key(mv_core::SectionKind section, std::string_view name);

struct ParsedModuleKey {
    mv_core::SectionKind section;
    std::string_view name;
};
// The section and instance name of a key; none when it has neither prefix.
std::optional<ParsedModuleKey> parse_module_key(std::string_view key);

// Linux allows a thread name of 15 bytes: the key cut to that, at a UTF-8
// character boundary. Logs and states always use the whole key.
std::string os_thread_name(std::string_view key);
// Names the calling thread (best effort; a refusal changes nothing else).
void set_current_thread_name(std::string_view name);

}  // namespace mirava
