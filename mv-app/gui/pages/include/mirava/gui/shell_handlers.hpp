#pragma once

// What the shell's small controls do beyond the toggles and rows that draw
// them: the number steppers, which write their value only when it differs
// from the current one.

#include <string>
#include <string_view>

#include "mirava/gui/root_state.hpp"
#include "mirava/gui/shell_rows.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_ui/element.hpp"

namespace mirava::gui {

// Writes `value` under `key_path` as "Changed " + `label`, unless the current
// value is of the same kind and equal (TOML equality: a NaN is never equal),
// in which case nothing is written and no undo step is added.
void step_setting(Root& root, const KeyPath& key_path, std::string_view label, const mv_formats::TomlValue& value);

// The "dec-" / "inc-" button of a number field; its click steps the setting
// to `value`, computed by the field when drawn.
mv_ui::AnyElement number_stepper(const Root& root, const RootHandle& view, std::string_view id,
                                 std::string_view glyph, KeyPath key_path, std::string label,
                                 mv_formats::TomlValue value);

}  // namespace mirava::gui
