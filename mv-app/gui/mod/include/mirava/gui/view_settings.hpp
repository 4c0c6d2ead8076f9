#pragma once

// The window's view choices kept between runs (`view.toml`), and the strict
// reader of that file's root table.

#include <string>
#include <string_view>

#include "mv_base/result.hpp"
#include "mv_formats/toml_value.hpp"

namespace mirava::gui {

struct View {
    bool show_eyes = true;
    bool show_camera = true;
    bool only_active = false;
    std::string filter;
    bool close_to_tray = true;
    bool tray_note_shown = false;
};

// Reads the six keys (exact case) of the root table; other keys are skipped
// unread. A value of the wrong kind fails the whole read, naming the key.
mv_base::Result<View> deserialize_view(const mv_formats::TomlTable& table);
mv_base::Result<View> view_toml_from_text(std::string_view text);

}  // namespace mirava::gui
