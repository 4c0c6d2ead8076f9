/*
 * Reads the view choices in two stages: the text is parsed into a table, then the table's entries
 * are collected and laid over the defaults of `View`. The first error ends the read, so a caller
 * never gets a partly filled result.
 */
#include "mirava/gui/view_settings.hpp"

#include <optional>

#include "mv_formats/toml_read.hpp"

namespace mirava::gui {

using mv_base::Error;
using mv_formats::TomlValue;

namespace {

// Gives a pointer into `value`, or null if it holds another kind. Only the two specialisations
// below exist, so a field of another type needs its own.
template <class T>
const T* typed(const TomlValue& value);
template <>
const bool* typed<bool>(const TomlValue& value) { return value.as_bool(); }
template <>
const std::string* typed<std::string>(const TomlValue& value) { return value.as_string(); }

template <class T>
mv_base::Result<void> read_field(std::string_view key, const TomlValue& value, std::optional<T>& field) {
    constexpr const char* expected = std::is_same_v<T, bool> ? "a boolean" : "a string";
    // A filled field means the key came before. This is tested ahead of the type, so a repeated
    // key is reported as a duplicate whatever its value.
    if (field) return Error::format("duplicate field `{}`", key);
    const T* v = typed<T>(value);
    if (!v) return Error::format("invalid type: {}, expected {} for key `{}`", mv_formats::toml_type_name(value), expected, key);
    field = *v;
    return {};
}

}  // namespace

mv_base::Result<View> deserialize_view(const mv_formats::TomlTable& table) {
    // Optionals tell an absent key from one set to false, which matters where the default is true.
    std::optional<bool> show_eyes, show_camera, only_active, close_to_tray, tray_note_shown;
    std::optional<std::string> filter;
    for (const auto& [key, value] : table) {
        if (key == "show_eyes") MV_TRY(read_field(key, value, show_eyes));
        else if (key == "show_camera") MV_TRY(read_field(key, value, show_camera));
        else if (key == "only_active") MV_TRY(read_field(key, value, only_active));
        else if (key == "filter") MV_TRY(read_field(key, value, filter));
        else if (key == "close_to_tray") MV_TRY(read_field(key, value, close_to_tray));
        else if (key == "tray_note_shown") MV_TRY(read_field(key, value, tray_note_shown));
    }
    // Absent keys keep the defaults: an empty table leaves `close_to_tray` true, while an explicit
    // false overrides it.
    View view;
    view.show_eyes = show_eyes.value_or(view.show_eyes);
    view.show_camera = show_camera.value_or(view.show_camera);
    view.only_active = only_active.value_or(view.only_active);
    view.filter = filter.value_or(view.filter);
    view.close_to_tray = close_to_tray.value_or(view.close_to_tray);
    view.tray_note_shown = tray_note_shown.value_or(view.tray_note_shown);
    return view;
}

mv_base::Result<View> view_toml_from_text(std::string_view text) {
    // A parse error is returned as it is, before any key is looked at.
    auto table = MV_TRY(mv_formats::parse_toml_document(text));
    return deserialize_view(table);
}

}  // namespace mirava::gui
