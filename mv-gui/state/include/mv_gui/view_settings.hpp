#pragma once

// The window's view choices kept between runs (`view.toml`): the record, the
// strict reader of the file's root table, where the file lives, and loading
// and saving it. Only the window's thread uses them; headless runs never do.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mv_base/result.hpp"
#include "mv_formats/toml_value.hpp"

namespace mv_gui {

struct View {
    bool show_eyes = true;
    bool show_camera = true;
    bool only_active = false;
    std::string filter;
    bool close_to_tray = true;
    bool tray_note_shown = false;

    bool operator==(const View&) const = default;
};

// Reads the six keys (exact case) of the root table; other keys are skipped
// unread. A value of the wrong kind fails the whole read, naming the key.
mv_base::Result<View> deserialize_view(const mv_formats::TomlTable& table);
// A leading byte-order mark is skipped.
mv_base::Result<View> view_toml_from_text(std::string_view text);
// The six keys, one line each, in the record's order. Fails only for a
// filter that is not valid UTF-8.
mv_base::Result<std::string> view_toml_text(const View& view);

// The value of an environment variable, or nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_environment(const char* name);

// `$XDG_CONFIG_HOME/mirava/view.toml` when that variable holds an absolute
// path, else `$HOME/.config/mirava/view.toml` when HOME does; nothing
// otherwise. Empty or relative values are skipped, so the file never lands
// in whatever folder the program was started from.
std::optional<std::filesystem::path> view_settings_path(const EnvironmentLookup& env = process_environment);

// Never fails: no path, no file, or a file that does not read gives the
// defaults. A file that is there but does not read is logged as a warning
// naming the file and what is wrong with it.
View load_view_settings(const std::optional<std::filesystem::path>& path);

// Creates the folder, then replaces the file whole through a temporary file
// and a rename (the old file's mode kept), so a crash leaves the previous
// file. Every failure is dropped: the next save tries again.
void save_view_settings(const View& view, const std::optional<std::filesystem::path>& path);

}  // namespace mv_gui
