#pragma once

#include <string>
#include <string_view>

namespace mv_ui {

// Text from another process as an error shows it: control bytes, quotes and
// backslashes escaped, cut after 200 bytes.
std::string shown_text(std::string_view text);

}  // namespace mv_ui
