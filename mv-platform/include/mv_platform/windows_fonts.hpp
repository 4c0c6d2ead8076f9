#pragma once

// Whether a font file is installed in the Windows font folder.

#include <string_view>

namespace mv_platform {

// True when WINDIR is set and WINDIR/Fonts/<file_name> exists. False when
// WINDIR is unset or empty, or the file cannot be examined.
bool windows_font_exists(std::string_view file_name);

}  // namespace mv_platform
