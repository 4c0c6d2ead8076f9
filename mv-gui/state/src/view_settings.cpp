/*
 * Keeps the window's view settings in a small TOML file under the user's configuration folder.
 * Loading goes from path to bytes to UTF-8 text to TOML table to View, and a failure at one of
 * these steps is logged and answered with a default View, so the caller gets usable settings in
 * each case. Saving renders the View as text and replaces the file. The key names appear in both
 * deserialize_view and view_toml_text and must match, or a saved setting is not read back.
 */
#include "mv_gui/view_settings.hpp"

#include <cstdlib>
#include <optional>
#include <span>
#include <system_error>

#include "mv_base/file_write.hpp"
#include "mv_base/log.hpp"
#include "mv_base/text.hpp"
#include "mv_formats/toml_read.hpp"
#include "mv_formats/toml_write.hpp"

namespace mv_gui {

using mv_base::Error;
using mv_formats::TomlValue;

namespace {

constexpr std::string_view kLogTarget = "mirava::gui::view_settings";
// The file holds six short lines; anything far larger is not ours.
constexpr uint64_t kMaxFileBytes = 1 << 20;

// Declared without a general body: a field type other than bool or std::string needs its own
// specialization before read_field can use it.
template <class T>
const T* typed(const TomlValue& value);
template <>
const bool* typed<bool>(const TomlValue& value) { return value.as_bool(); }
template <>
const std::string* typed<std::string>(const TomlValue& value) { return value.as_string(); }

// The optional doubles as a "seen" mark: an engaged field means the key came before, so a second
// one is an error and does not overwrite the first.
template <class T>
mv_base::Result<void> read_field(std::string_view key, const TomlValue& value, std::optional<T>& field) {
    constexpr const char* expected = std::is_same_v<T, bool> ? "a boolean" : "a string";
    if (field) return Error::format("duplicate field `{}`", key);
    const T* v = typed<T>(value);
    if (!v) return Error::format("invalid type: {}, expected {} for key `{}`", mv_formats::toml_type_name(value), expected, key);
    field = *v;
    return {};
}

// Unset, empty and relative values all count as absent, so a relative XDG_CONFIG_HOME falls
// through to HOME in view_settings_path.
std::optional<std::filesystem::path> absolute_variable(const EnvironmentLookup& env, const char* name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    std::filesystem::path path(*value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

mv_base::Result<View> deserialize_view(const mv_formats::TomlTable& table) {
    std::optional<bool> show_eyes, show_camera, only_active, close_to_tray, tray_note_shown;
    std::optional<std::string> filter;
    // Keys not named here are skipped without an error, so a file with extra settings still loads.
    // A known key of the wrong type fails the whole table.
    for (const auto& [key, value] : table) {
        if (key == "show_eyes") MV_TRY(read_field(key, value, show_eyes));
        else if (key == "show_camera") MV_TRY(read_field(key, value, show_camera));
        else if (key == "only_active") MV_TRY(read_field(key, value, only_active));
        else if (key == "filter") MV_TRY(read_field(key, value, filter));
        else if (key == "close_to_tray") MV_TRY(read_field(key, value, close_to_tray));
        else if (key == "tray_note_shown") MV_TRY(read_field(key, value, tray_note_shown));
    }
    // Each missing key falls back to the value a fresh View has, so the defaults live in View
    // alone and are not repeated here.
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
    // A UTF-8 byte order mark, three bytes long, is dropped before the parser sees the text.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto table = MV_TRY(mv_formats::parse_toml_document(text));
    return deserialize_view(table);
}

mv_base::Result<std::string> view_toml_text(const View& view) {
    auto line = [](std::string_view key, bool value) {
        return fmt::format("{} = {}\n", key, value ? "true" : "false");
    };
    std::string text;
    text += line("show_eyes", view.show_eyes);
    text += line("show_camera", view.show_camera);
    text += line("only_active", view.only_active);
    // The filter is free text, so it goes through the TOML renderer for quoting and escaping. The
    // booleans need neither.
    text += fmt::format("filter = {}\n", MV_TRY(mv_formats::render_toml_value(TomlValue(view.filter))));
    text += line("close_to_tray", view.close_to_tray);
    text += line("tray_note_shown", view.tray_note_shown);
    return text;
}

std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied into a string because the buffer getenv returns may change with later changes to the
    // environment.
    return std::string(value);
}

// With XDG_CONFIG_HOME=/cfg the result is /cfg/mirava/view.toml; with only HOME=/home/u it is
// /home/u/.config/mirava/view.toml. With neither usable there is no path, and load and save then
// do no file work.
std::optional<std::filesystem::path> view_settings_path(const EnvironmentLookup& env) {
    auto base = absolute_variable(env, "XDG_CONFIG_HOME");
    if (!base) {
        auto home = absolute_variable(env, "HOME");
        if (!home) return std::nullopt;
        base = *home / ".config";
    }
    return *base / "mirava" / "view.toml";
}

View load_view_settings(const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    std::error_code ec;
    // A missing file is normal on a first start and gives the defaults without a warning. If the
    // check itself fails, ec is set and the code goes on to the read, whose error is then logged.
    if (!std::filesystem::exists(*path, ec) && !ec) return {};
    mv_base::FileReadLimits limits;
    limits.regular_only = true;
    limits.max_bytes = kMaxFileBytes;
    auto bytes = mv_base::read_file_bytes(*path, limits);
    if (!bytes) {
        mv_base::log::warn(kLogTarget, "view settings {}: {}; using the defaults", path->string(), bytes.error());
        return {};
    }
    auto text = mv_base::decode_utf8(*bytes);
    if (!text) {
        mv_base::log::warn(kLogTarget, "view settings {}: {}; using the defaults", path->string(), text.error());
        return {};
    }
    auto view = view_toml_from_text(*text);
    if (!view) {
        mv_base::log::warn(kLogTarget, "view settings {}: {}; using the defaults", path->string(), view.error());
        return {};
    }
    return view.release_value();
}

// Saving is best effort: the caller is not told of a failure, and a failed write leaves only a
// debug line.
void save_view_settings(const View& view, const std::optional<std::filesystem::path>& path) {
    if (!path) return;
    auto text = view_toml_text(view);
    if (!text) return;
    // A link at the path (settings kept in a dotfiles folder) stays a link.
    mv_base::ReplaceOptions options;
    options.create_folders_mode = 0777;
    auto written = mv_base::write_file_replacing(*path, *text, options);
    if (!written) mv_base::log::debug(kLogTarget, "view settings {} not saved: {}", path->string(), written.error());
}

}  // namespace mv_gui
