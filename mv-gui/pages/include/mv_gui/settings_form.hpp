#pragma once

// The settings form of a module kind: one row per setting (label, first
// sentence of its help, problems, the "Overridden" badge, the control),
// less common settings behind "Advanced", show-if settings left out until
// their condition holds, and lip-engine tables handed to the lip-model
// section. Rebuilt every frame; only `Root::expanded` outlives a frame.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mv_runtime/config.hpp"
#include "mv_gui/root_state.hpp"
#include "mv_gui/shell_rows.hpp"
#include "mv_core/module.hpp"
#include "mv_core/settings.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_ui/element.hpp"

namespace mv_gui {

// What every form, row and lip-model section is drawn with.
struct FormContext {
    Root& root;
    const RootHandle& view;
    mv_ui::FrameContext& window;
    const mv_core::ModuleRegistry& registry;
    const mv_runtime::Config& config;
};

// The whole form of `descriptor` over `settings`, whose table is addressed by
// `key_path` ("providers", name; "fusion"; "@adding"; a lip-engine path).
mv_ui::Element& render_advanced_settings(FormContext& form, const mv_core::ModuleDescriptor& descriptor,
                                         const mv_formats::TomlTable& settings, const mv_runtime::KeyPath& key_path);

// One row: `value` is the setting's current value (null when absent);
// `first` drops the hairline above the row.
mv_ui::Element& render_setting_row(FormContext& form, const mv_core::FieldSpec& field,
                                   const mv_formats::TomlValue* value, const mv_runtime::KeyPath& key_path, bool first);

// Opens a closed disclosure, closes an open one, and repaints.
void toggle_expanded(Root& root, std::string_view key);

// Which settings of a form get a row now, which sit under "Advanced" and
// which are lip-engine tables, in the descriptor's order.
struct FormLayout {
    std::vector<const mv_core::FieldSpec*> ordinary;
    std::vector<const mv_core::FieldSpec*> advanced;
    std::vector<const mv_core::FieldSpec*> lip;
};
// With `adding` (the add-device flow), run-only settings are left out: there
// is no instance yet to send them to.
FormLayout sort_form_fields(const std::vector<mv_core::FieldSpec>& fields, const mv_formats::TomlTable& settings,
                            bool adding = false);

// The override badge's tooltip for the `--set` entry that sets `full_key`;
// a secret or run-only value is masked.
std::string override_tooltip(std::string_view entry, bool masked);

// "3 settings", "1 setting".
std::string settings_count_text(size_t count);

}  // namespace mv_gui
