/*
 * Answers each registry query with nothing, so callers see the value or key as absent.
 */
#include "mv_platform/registry.hpp"

namespace mv_platform {

std::optional<std::string> read_registry_string(RegistryRoot, std::string_view, std::string_view) {
    return std::nullopt;
}

std::optional<std::vector<std::string>> list_registry_subkeys(RegistryRoot, std::string_view) {
    return std::nullopt;
}

}  // namespace mv_platform
