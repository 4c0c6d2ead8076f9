#pragma once

// Upper- and lower-casing of user-visible text with the full Unicode mapping
// of the root locale, so that one character may become several (ß gives SS).
// Bytes that are not UTF-8 are read lossily (as U+FFFD), never trusted.

#include <string>
#include <string_view>

namespace mv_base {

enum class LetterCase { Upper, Lower };

// The whole text mapped.
std::string map_case(std::string_view text, LetterCase to);

// Only A–Z lowered, every other byte kept: for names and keywords, which
// are ASCII, compared in any case.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The first character mapped and every byte after it copied unchanged; an
// empty text stays empty.
std::string map_first_case(std::string_view text, LetterCase to);

}  // namespace mv_base
