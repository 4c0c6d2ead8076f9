#pragma once

// What the shell's small controls do beyond the toggles and rows that draw
// them: the number steppers, which write their value only when it differs
// from the current one, the Adjustments page's "to-live" link and
// "target-help" disclosure, and the device list's entries.

#include <string>
#include <string_view>

#include "mv_gui/root_state.hpp"
#include "mv_gui/shell_rows.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_core/settings.hpp"
#include "mv_ui/element.hpp"

namespace mv_gui {

// Writes `value` under `key_path` as "Changed " + `label`, unless the current
// value is of the same kind and equal (TOML equality: a NaN is never equal),
// in which case nothing is written and no undo step is added.
void step_setting(Root& root, const mv_runtime::KeyPath& key_path, std::string_view label, const mv_formats::TomlValue& value);

// The "dec-" / "inc-" button of a number field; its click steps the setting
// to `value`, computed by the field when drawn.
mv_ui::AnyElement number_stepper(const Root& root, const RootHandle& view, std::string_view id,
                                 std::string_view glyph, mv_runtime::KeyPath key_path, std::string label,
                                 mv_formats::TomlValue value);

// "to-live": a click (pointer or keyboard) goes to the Live page.
mv_ui::Element& on_to_live_click(mv_ui::Element& link, const RootHandle& view);
// "target-help": a click flips the explanation of targets.
mv_ui::Element& on_target_help_click(mv_ui::Element& row, const RootHandle& view);
// "device-" + title: a click goes to the add-device flow of that device.
mv_ui::Element& on_device_entry_click(mv_ui::Element& entry, const RootHandle& view, mv_core::SectionKind section,
                                      std::string title);

}  // namespace mv_gui
