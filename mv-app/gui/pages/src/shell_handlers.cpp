/*
 * Connects a number field's buttons to the settings. A click runs `step_setting` with the value
 * captured when the button was built; it reads the current value and goes on to
 * `apply_settings_change` only when there is something to change.
 */
#include "mirava/gui/shell_handlers.hpp"

#include <utility>

#include "mirava/gui/text_commit.hpp"
#include "mv_base/letter_case.hpp"

namespace mirava::gui {

void step_setting(Root& root, const KeyPath& key_path, std::string_view label, const mv_formats::TomlValue& value) {
    const auto current = current_setting_value(root, key_path);
    // A setting with no current value passes this test and is written.
    if (current && mv_formats::toml_value_eq(*current, value)) return;
    // The label is lower-cased for the undo text, so "Port" gives "Changed port".
    apply_settings_change(root, "Changed " + mv_base::map_case(label, mv_base::LetterCase::Lower), key_path, value);
}

mv_ui::AnyElement number_stepper(const Root&, const RootHandle& view, std::string_view id, std::string_view glyph,
                                 KeyPath key_path, std::string label, mv_formats::TomlValue value) {
    return stepper_button(id, glyph, view,
                          [key_path = std::move(key_path), label = std::move(label), value = std::move(value)](
                              Root& root, const mv_ui::ClickEvent&, mv_ui::EventContext&) {
                              step_setting(root, key_path, label, value);
                          });
}

}  // namespace mirava::gui
