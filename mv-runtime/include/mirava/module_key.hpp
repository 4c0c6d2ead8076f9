#pragma once

// ModuleKey: "provider:" or "consumer:" followed by an instance name. It keys
// the supervisor's maps and names the module's thread. std::string compares
// byte-wise, so every consumer key sorts before every provider key.

#include <optional>
#include <string>
#include <string_view>

#include "mv_core/settings.hpp"
#include "mv_base/thread.hpp"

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

// Module threads are named after their keys (cut to the OS's limit).
using mv_base::os_thread_name;

}  // namespace mirava
