/*
 * Checks how log_text() makes foreign text fit for one log line: controls, bidi overrides and
 * stray bytes become visible escapes, other valid UTF-8 stays, and long text is cut at a whole
 * character. A table covers the rules, and a huge input covers the default bound.
 */
#include "mv_base/log_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace mv_base {
namespace {

TEST(LogText, EscapesControlsAndTurningCharactersAndCutsWholeCharacters) {
    struct Case {
        const char* what;
        std::string text;
        size_t max;
        std::string shown;
    };
    // The bound counts bytes of output, not input, and leaves out the ellipsis. With "ab\x1b" and
    // 5, the escape takes four bytes, 2 + 4 = 6 is too long, and the whole escape is dropped.
    const Case cases[] = {
        {"plain", "avtr_1", 200, "avtr_1"},
        {"terminal escape, CR and LF", "avtr_\x1b[2J\r\nINFO x", 200, "avtr_\\x1b[2J\\x0d\\x0aINFO x"},
        {"DEL and NUL", std::string("a\x7f\0b", 4), 200, "a\\x7f\\x00b"},
        {"UTF-8 kept", "caf\xc3\xa9 \xe3\x80\x80 \xf0\x9f\x98\x80", 200, "caf\xc3\xa9 \xe3\x80\x80 \xf0\x9f\x98\x80"},
        {"C1 CSI and NEL", "a\xc2\x9b" "2Jb\xc2\x85" "c\xc2\x80\xc2\x9f\xc2\xa0", 200, "a\\u{9b}2Jb\\u{85}c\\u{80}\\u{9f}\xc2\xa0"},
        {"bidi overrides and isolates", "x\xe2\x80\xae" "evil\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\xa9", 200,
         "x\\u{202e}evil\\u{202a}\\u{2066}\\u{2069}\\u{2029}"},
        {"marks next to the controls kept", "\xe2\x80\x8f\xe2\x81\xaa", 200, "\xe2\x80\x8f\xe2\x81\xaa"},
        {"bytes that are not UTF-8", "a\x9b" "b\xc2" "c\xe3\xe3\x80\x80\xed\xa0\x80", 200,
         "a\\x9bb\\xc2c\\xe3\xe3\x80\x80\\xed\\xa0\\x80"},
        {"a C1 control after a stray continuation byte", "\x80\xc2\x9b", 200, "\\x80\\u{9b}"},
        {"cut before a character that does not fit", "ab\xc3\xa9", 3, "ab\u2026"},
        {"cut before an escape that does not fit", "ab\x1b", 5, "ab\u2026"},
        {"cut before a C1 escape that does not fit", "abc\xc2\x9b", 8, "abc\u2026"},
        {"exactly at the bound", "abcd", 4, "abcd"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_text(c.text, c.max), c.shown) << c.what;
    // A 60,000-byte name from the network is one short line.
    EXPECT_EQ(log_text(std::string(60000, 'A')), std::string(kMaxLoggedTextBytes, 'A') + "\u2026");
}

}  // namespace
}  // namespace mv_base
