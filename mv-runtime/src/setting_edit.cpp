/*
 * Sends an edited setting to the right place in the store: a run_only field becomes an override,
 * anything else is set in the store itself. The field is found through the type stored beside it.
 */
#include "mv_runtime/setting_edit.hpp"

namespace mv_runtime {

using namespace mv_core;
using namespace mv_formats;

bool is_run_only_setting(const ConfigStore& store, const ModuleRegistry& registry, const KeyPath& key_path) {
    if (key_path.size() != 3) return false;
    SectionKind kind;
    if (key_path[0] == "providers") kind = SectionKind::Provider;
    else if (key_path[0] == "consumers") kind = SectionKind::Consumer;
    else return false;
    const TomlValue* type = store.get({key_path[0], key_path[1], "type"});
    const std::string* type_text = type ? type->as_string() : nullptr;
    // With no readable type the field cannot be looked up, so the edit is stored like an ordinary
    // one.
    if (!type_text) return false;
    const ModuleDescriptor* descriptor = registry.descriptor(kind, *type_text);
    const FieldSpec* field = descriptor ? descriptor->field(key_path[2]) : nullptr;
    return field && field->run_only;
}

void edit_setting(ConfigStore& store, const ModuleRegistry& registry, const KeyPath& key_path, TomlValue value) {
    if (is_run_only_setting(store, registry, key_path)) store.set_override(key_path, value);
    else store.set(key_path, std::move(value));
}

}  // namespace mv_runtime
