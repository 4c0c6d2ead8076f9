#include "mv_base/log_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace mv_base {
namespace {

TEST(LogText, EscapesControlCharactersAndCutsWholeCharacters) {
    struct Case {
        const char* what;
        std::string text;
        size_t max;
        std::string shown;
    };
    const Case cases[] = {
        {"plain", "avtr_1", 200, "avtr_1"},
        {"terminal escape, CR and LF", "avtr_\x1b[2J\r\nINFO x", 200, "avtr_\\x1b[2J\\x0d\\x0aINFO x"},
        {"DEL and NUL", std::string("a\x7f\0b", 4), 200, "a\\x7f\\x00b"},
        {"UTF-8 kept", "caf\xc3\xa9", 200, "caf\xc3\xa9"},
        {"cut before a character that does not fit", "ab\xc3\xa9", 3, "ab\u2026"},
        {"cut before an escape that does not fit", "ab\x1b", 5, "ab\u2026"},
        {"exactly at the bound", "abcd", 4, "abcd"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_text(c.text, c.max), c.shown) << c.what;
}

}  // namespace
}  // namespace mv_base
