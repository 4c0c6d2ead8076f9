#include "mv_base/letter_case.hpp"

#include <gtest/gtest.h>

#include "mv_base/utf8.hpp"

namespace mv_base {
namespace {

struct Case {
    const char* name;
    std::string_view text;
    LetterCase to;
    std::string_view first;  // map_first_case
    std::string_view whole;  // map_case
};

// "ß" upper-cases to two letters, "ŉ" to a letter and a modifier, "İ" lower-
// cases to "i" and a combining dot in the root locale (no Turkish rules).
const Case kCases[] = {
    {"empty", "", LetterCase::Upper, "", ""},
    {"ascii", "changed port", LetterCase::Upper, "Changed port", "CHANGED PORT"},
    {"sharp s grows", "\xC3\x9F" "e", LetterCase::Upper, "SSe", "SSE"},
    {"napostrophe", "\xC5\x89x", LetterCase::Upper, "\xCA\xBCNx", "\xCA\xBCNX"},
    {"digit stays", "2 modules", LetterCase::Upper, "2 modules", "2 MODULES"},
    {"lower ascii", "Changed Port", LetterCase::Lower, "changed Port", "changed port"},
    {"dotted capital i", "\xC4\xB0x", LetterCase::Lower, "i\xCC\x87x", "i\xCC\x87x"},
    {"greek final sigma", "\xCE\xA3\xCE\x91\xCE\xA3", LetterCase::Lower, "\xCF\x83\xCE\x91\xCE\xA3",
     "\xCF\x83\xCE\xB1\xCF\x82"},
    {"astral letter", "\xF0\x90\x90\x80z", LetterCase::Lower, "\xF0\x90\x90\xA8z", "\xF0\x90\x90\xA8z"},
    // Bytes that are not UTF-8: the bad character reads as U+FFFD, the rest
    // of the text is left exactly as it was.
    {"bad lead byte", "\xFF" "ab\xFE", LetterCase::Upper, "\xEF\xBF\xBD" "ab\xFE", "\xEF\xBF\xBD" "AB\xEF\xBF\xBD"},
    {"cut sequence", "\xE2\x82", LetterCase::Upper, "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    {"broken sequence", "\xE2" "a", LetterCase::Upper, "\xEF\xBF\xBD" "a", "\xEF\xBF\xBD" "A"},
};

TEST(LetterCase, MapsWithTheFullUnicodeMappingOfTheRootLocale) {
    for (const auto& c : kCases) {
        EXPECT_EQ(map_first_case(c.text, c.to), c.first) << c.name;
        EXPECT_EQ(map_case(c.text, c.to), c.whole) << c.name;
    }
}

TEST(LetterCase, ValidTextStaysValidWhateverTheMapping) {
    const std::string_view texts[] = {"\xC3\x9F\xC3\x9F", "\xEF\xAC\x80", "\xE1\xBE\x80 x", "a\xCC\x81"};
    for (auto text : texts)
        for (auto to : {LetterCase::Upper, LetterCase::Lower}) {
            EXPECT_FALSE(validate_utf8(map_case(text, to))) << text;
            EXPECT_FALSE(validate_utf8(map_first_case(text, to))) << text;
        }
}

}  // namespace
}  // namespace mv_base
