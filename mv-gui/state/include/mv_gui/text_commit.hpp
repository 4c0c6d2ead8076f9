#pragma once

// What the user types becomes a value, a name, a target list or a pairing
// code; text that does not parse stays beside its field with a message and
// the configuration stays as it was. The strict readers are public so that
// they can be fuzzed alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mv_gui/root_state.hpp"
#include "mv_ui/dispatch.hpp"

namespace mv_gui {

// An optional sign and ASCII digits, within 64 bits; nothing else.
std::optional<int64_t> parse_whole_number(std::string_view text);
// A finite decimal number ("5.", ".5", "1e3"); no hex, words or blanks.
std::optional<double> parse_decimal_number(std::string_view text);
// Every leading and trailing '"' removed.
std::string_view strip_path_quotes(std::string_view text);
// The value limited to min..max; a NaN value comes back unchanged. Bounds
// that are reversed or NaN leave the value as it is and log one error: the
// settings check then refuses a value out of range, so nothing wrong is saved.
double clamp_f64(double value, double min, double max);
// The value a setting field's text gives (numbers clamped into the kind's
// range), or the message that refuses it.
struct SettingText {
    std::optional<mv_formats::TomlValue> value;
    std::optional<std::string> refusal;
};
SettingText read_setting_text(const mv_core::SettingKind& kind, std::string_view text);
// Nothing when the name is usable, else why not ("Names can have letters,
// digits, - and _" or "<name> is taken").
std::optional<std::string> check_new_name(std::string_view name, const mv_runtime::ConfigStore& store, std::string_view table);
// "providers", "consumers", "engines", or empty for a fixed section.
std::string_view section_table(mv_core::SectionKind section);

void commit_text_edit(Root& root);
// The root render's first step, before any page is drawn: the edit in
// progress is committed once its field no longer holds focus (`events` is
// null when no window takes input) or was not drawn in the frame before
// `frame_number` (the frame being built, as `FrameContext` counts it).
void commit_unfocused_text_edit(Root& root, const mv_ui::Dispatcher* events, uint64_t frame_number);
// The edit is given up: nothing is written. A secret or a pairing code box
// is emptied, as after a commit.
void drop_text_edit(Root& root);
// "@adding" paths go to the draft: no status, no undo step.
void apply_settings_change(Root& root, std::string label, const mv_runtime::KeyPath& key_path, mv_formats::TomlValue value);
std::optional<mv_formats::TomlValue> current_setting_value(const Root& root, const mv_runtime::KeyPath& key_path);
// Applies the chosen row of the open menu and closes it.
void edit_rule_targets(Root& root, std::string value);

}  // namespace mv_gui
