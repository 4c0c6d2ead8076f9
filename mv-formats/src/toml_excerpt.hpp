#pragma once

// The line that a TOML error display quotes, with secrets masked: a parse
// error goes to the console, the log file and message boxes, and the line
// it quotes may be the one that holds a password.

#include <cstddef>
#include <string>
#include <string_view>

namespace mv_formats {

struct ExcerptLine {
    std::string text;
    size_t at = 0;  // the byte offset asked about, moved into `text`
};

// `line` is a view into `text`. Every value written under a key that names
// a secret (mv_base::names_secret) is shown as the mask, whether it starts
// on this line or on an earlier one (an array or a multi-line string).
// `at` is a byte offset in `line`; inside a masked value it moves to the
// mask's start.
ExcerptLine mask_secret_values(std::string_view text, std::string_view line, size_t at);

}  // namespace mv_formats
