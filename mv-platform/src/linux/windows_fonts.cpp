/*
 * Tells whether a path exists under the Fonts folder of WINDIR; an unset or empty variable counts
 * as no font.
 */
#include "mv_platform/windows_fonts.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace mv_platform {

bool windows_font_exists(std::string_view file_name) {
    const char* windir = std::getenv("WINDIR");
    if (!windir || !*windir) return false;
    std::string path(windir);
    path += "/Fonts/";
    path += file_name;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace mv_platform
