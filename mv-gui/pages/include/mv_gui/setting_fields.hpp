#pragma once

// The control of one setting, by kind: a switch, a number box (with − and +
// for a small span), a text, secret or path box, a choice dropdown, or the
// provider-instance dropdown. Every change goes through
// `apply_settings_change`; nothing is kept between frames.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mv_gui/settings_form.hpp"
#include "mv_base/result.hpp"
#include "mv_ui/picker.hpp"

namespace mv_gui {

// The control of `field`, whose full key path is `key_path`. `value` is the
// value shown (absent settings come as empty text).
mv_ui::Element& render_setting_field(FormContext& form, const mv_core::FieldSpec& field,
                                     const mv_formats::TomlValue& value, const mv_runtime::KeyPath& key_path);

// The full key as the form's ids, badges and problems name it: the pieces
// joined by ".", unquoted.
std::string join_key(const mv_runtime::KeyPath& key_path);

// ---- pure pieces, public for the tests and fuzzers

// The − and + values of an integer field showing `value`: v ∓ 1 held at the
// 64-bit limits, then clamped to [min, max].
struct IntegerNeighbours {
    int64_t shown = 0;
    int64_t lower = 0;
    int64_t upper = 0;
    bool steppers = false;  // max − min is 1000 or less
};
IntegerNeighbours integer_neighbours(const mv_core::SettingKind::Integer& kind, const mv_formats::TomlValue& value);

// How many decimals write `step` exactly enough: ceil(−log10 step), at
// least 0, with a little slack so 0.1 gives 1 and 0.05 gives 2.
int float_decimals(double step);

// The shown text of a float field and its neighbours: each the multiple of
// the step nearest to v ∓ step, printed with the field's decimals and read
// back, so no binary noise reaches the file; then clamped.
struct FloatNeighbours {
    std::string text;
    double lower = 0.0;
    double upper = 0.0;
};
FloatNeighbours float_neighbours(const mv_core::SettingKind::Float& kind, const mv_formats::TomlValue& value);

// "*.onnx *.bin".
std::string extension_patterns(const std::vector<mv_core::SchemaText>& extensions);

// The rows of a provider-instance dropdown and the title of its changes.
std::vector<MenuChoice> provider_instance_rows(const mv_core::ModuleRegistry& registry, const mv_runtime::Config& config,
                                               std::string_view capability, const mv_formats::TomlValue& value);
std::string provider_dropdown_title(std::string_view label);

// The rows of a choice dropdown and the text its trigger shows.
std::vector<MenuChoice> choice_rows(const mv_core::SettingKind::Choice& kind, std::string_view current);
std::string choice_shown_text(const mv_core::SettingKind::Choice& kind, std::string_view current);

// The open dialog the window asks: the system's (the desktop portal, else
// zenity) unless the application holds another as a global.
struct WindowDialog {
    std::shared_ptr<mv_ui::OpenDialog> dialog;
};
std::shared_ptr<mv_ui::OpenDialog> window_dialog(mv_ui::App& app);

// Browse…: asks the dialog for one file with "Choose " + label, on the pool;
// the answer comes back to the root view. Each call runs its own task.
void browse_for_setting_path(mv_ui::App& app, const RootHandle& view, mv_runtime::KeyPath key_path, std::string label);
// The dialog's answer: the first path is written as "Changed " + label. A
// cancel, an error or no path changes nothing; a path that is not valid
// UTF-8 (TOML holds only text) is refused with an error naming it.
void apply_picked_setting_path(Root& root, const mv_runtime::KeyPath& key_path, std::string_view label,
                               const mv_base::Result<mv_ui::Picked>& answer);

}  // namespace mv_gui
