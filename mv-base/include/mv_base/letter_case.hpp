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

// The first character mapped and every byte after it copied unchanged; an
// empty text stays empty.
std::string map_first_case(std::string_view text, LetterCase to);

}  // namespace mv_base
