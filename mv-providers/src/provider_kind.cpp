/*
 * Registers a provider kind under the id from its own descriptor, and answers yes-or-no questions
 * about raw settings tables that may lack keys or hold wrong types.
 */
#include "mv_providers/provider_kind.hpp"

#include <string>

#include "mv_core/settings.hpp"

namespace mv_providers {

using namespace mv_formats;
using namespace mv_core;

void add_provider_kind(ModuleRegistry& registry, std::shared_ptr<const Module> kind) {
    // Copied out first, because kind is moved away in the next call.
    std::string key = kind->describe().id.str();
    registry.insert_provider(std::move(key), std::move(kind));
}

// Only an explicit false gives false; a missing key or a value of another type reads as true.
bool setting_not_false(const TomlTable& settings, std::string_view key) {
    const auto it = settings.find(std::string(key));
    if (it == settings.end()) return true;
    const bool* b = it->second.as_bool();
    return !b || *b;
}

bool lip_model_named(const TomlTable& settings) {
    const TomlTable lip = settings_subtable(settings, "lip");
    const auto it = lip.find("model");
    if (it == lip.end()) return false;
    const std::string* model = it->second.as_string();
    return model && !model->empty();
}

}  // namespace mv_providers
