// The editing model of a text field: code points over valid and invalid
// UTF-8, word moves, deletion by code point, selection, undo runs and
// compositions.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_base/utf8.hpp"
#include "mv_ui/text_edit.hpp"

namespace mv_ui {
namespace {

std::vector<std::size_t> boundaries(std::string_view s) {
    std::vector<std::size_t> out{0};
    for (std::size_t i = 0; i < s.size();) out.push_back(i = next_code_point(s, i));
    return out;
}

TEST(CodePoints, BoundariesOverValidAndInvalidBytes) {
    struct Case {
        std::string text;
        std::vector<std::size_t> want;
    };
    const std::vector<Case> cases = {
        {"", {0}},
        {"ab", {0, 1, 2}},
        {"a\xC3\xA9" "b", {0, 1, 3, 4}},                     // é
        {"\xE2\x80\xA6", {0, 3}},                             // …
        {"\xF0\x9F\x98\x80x", {0, 4, 5}},                     // an emoji outside the BMP
        {"\xC3", {0, 1}},                                     // cut short
        {"\xE2\x80", {0, 1, 2}},                              // cut short: one byte each
        {"\x80\x80" "a", {0, 1, 2, 3}},                       // stray continuations
        {"\xC0\xAF", {0, 1, 2}},                              // overlong
        {"\xED\xA0\x80", {0, 1, 2, 3}},                       // a surrogate
        {"\xF4\x90\x80\x80", {0, 1, 2, 3, 4}},                // past U+10FFFF
        {"\xE2\x82\xAC\x80", {0, 3, 4}},                      // € then a stray continuation
    };
    for (const Case& c : cases) {
        EXPECT_EQ(boundaries(c.text), c.want) << c.text;
        // Walking back lands on the same boundaries, and every boundary is one.
        std::vector<std::size_t> back{c.text.size()};
        for (std::size_t i = c.text.size(); i > 0;) back.insert(back.begin(), i = prev_code_point(c.text, i));
        EXPECT_EQ(back, c.want) << c.text;
        for (std::size_t i = 0; i <= c.text.size(); ++i) {
            const bool want = std::find(c.want.begin(), c.want.end(), i) != c.want.end();
            EXPECT_EQ(is_code_point_start(c.text, i), want) << c.text << " at " << i;
        }
        EXPECT_EQ(count_code_points(c.text), c.want.size() - 1);
    }
}

TEST(CodePoints, CleaningKeepsOneValidLine) {
    EXPECT_EQ(clean_single_line("a\nb\tc\rd"), "a b c d");
    EXPECT_EQ(clean_single_line(std::string("x\0y\x7f", 4)), "xy");
    EXPECT_EQ(clean_single_line("\xFFok\xC3"), "\xEF\xBF\xBDok\xEF\xBF\xBD");
    EXPECT_EQ(clean_single_line("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(WordMoves, StopAtWordAndPunctuationEdges) {
    const std::string s = "set fusion.stale_ms  to 40";
    struct Case {
        std::size_t from, left, right;
    };
    const std::vector<Case> cases = {
        {0, 0, 3},
        {3, 0, 10},    // over the blank to the end of "fusion"
        {10, 4, 11},   // "." is a run of its own
        {11, 10, 19},  // "stale_ms" is one word
        {26, 24, 26},
        {21, 11, 23},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(prev_word_start(s, c.from), c.left) << c.from;
        EXPECT_EQ(next_word_end(s, c.from), c.right) << c.from;
    }
    // Letters outside ASCII belong to words.
    EXPECT_EQ(next_word_end("caf\xC3\xA9 x", 0), 5u);
    EXPECT_EQ(word_at("a b\xC3\xA9z c", 3), (std::pair<std::size_t, std::size_t>{2, 6}));
    // A position inside a character is that character's start, whoever asks.
    const std::string wide_blank = "\xE3\x80\x80x";  // U+3000, then a word
    for (std::size_t inside : {1u, 2u}) {
        EXPECT_EQ(word_at(wide_blank, inside), (std::pair<std::size_t, std::size_t>{0, 3})) << inside;
        EXPECT_EQ(next_word_end(wide_blank, inside), 4u) << inside;
        EXPECT_EQ(prev_word_start(wide_blank, inside), 0u) << inside;
    }
    EditBuffer b;
    b.insert("\xE3\x80\x80");
    b.select_word_at(1);
    EXPECT_EQ(b.anchor(), 0u);
    EXPECT_EQ(b.caret(), 3u);
}

TEST(EditBuffer, TypingRunIsOneUndoStepAndMovesEndIt) {
    EditBuffer b;
    for (const char* c : {"h", "e", "l", "l", "o"}) b.insert(c);
    b.insert(" ");
    b.insert("w");
    EXPECT_EQ(b.text(), "hello w");
    EXPECT_TRUE(b.undo());
    EXPECT_EQ(b.text(), "");
    EXPECT_TRUE(b.redo());
    EXPECT_EQ(b.text(), "hello w");
    EXPECT_EQ(b.caret(), 7u);

    // A move ends the run: two steps.
    b.home(false);
    b.insert(">");
    b.insert(">");
    b.end(false);
    b.insert("!");
    EXPECT_EQ(b.text(), ">>hello w!");
    b.undo();
    EXPECT_EQ(b.text(), ">>hello w");
    b.undo();
    EXPECT_EQ(b.text(), "hello w");
    EXPECT_EQ(b.caret(), 0u);
    // A new edit after undo drops the redo steps.
    b.insert("x");
    EXPECT_FALSE(b.redo());
}

TEST(EditBuffer, DeletesByCodePointAndReplacesSelections) {
    EditBuffer b("a\xC3\xA9\xF0\x9F\x98\x80z");  // a é 😀 z
    b.backspace();
    EXPECT_EQ(b.text(), "a\xC3\xA9\xF0\x9F\x98\x80");
    b.backspace();
    EXPECT_EQ(b.text(), "a\xC3\xA9");
    b.home(false);
    b.delete_forward();
    EXPECT_EQ(b.text(), "\xC3\xA9");
    b.delete_forward();
    EXPECT_EQ(b.text(), "");
    b.delete_forward();
    b.backspace();
    EXPECT_EQ(b.text(), "");
    // Consecutive deletions undo together; the move between made two runs.
    b.undo();
    EXPECT_EQ(b.text(), "a\xC3\xA9");
    b.undo();
    EXPECT_EQ(b.text(), "a\xC3\xA9\xF0\x9F\x98\x80z");

    b.set_text("one two three");
    EXPECT_FALSE(b.can_undo());
    b.set_caret(4, false);
    b.word_right(true);
    EXPECT_EQ(b.selected_text(), "two");
    b.insert("2");
    EXPECT_EQ(b.text(), "one 2 three");
    b.select_all();
    EXPECT_EQ(b.cut(), "one 2 three");
    EXPECT_EQ(b.text(), "");
    b.paste("pasted\nline");
    EXPECT_EQ(b.text(), "pasted line");
    b.undo();
    EXPECT_EQ(b.text(), "");
    b.undo();
    EXPECT_EQ(b.text(), "one 2 three");
}

TEST(EditBuffer, MovesCollapseOrExtendTheSelection) {
    EditBuffer b("abcdef");
    b.set_caret(2, false);
    b.move_right(true);
    b.move_right(true);
    EXPECT_EQ(b.selected_text(), "cd");
    b.move_left(false);  // to the selection's start
    EXPECT_EQ(b.caret(), 2u);
    EXPECT_FALSE(b.has_selection());
    b.end(true);
    EXPECT_EQ(b.selected_text(), "cdef");
    b.move_right(false);
    EXPECT_EQ(b.caret(), 6u);
    b.home(true);
    EXPECT_EQ(b.selected_text(), "abcdef");
    // A caret placed inside a code point goes to its start.
    b.set_text("x\xE2\x80\xA6y");
    b.set_caret(3, false);
    EXPECT_EQ(b.caret(), 1u);
}

TEST(EditBuffer, ProgrammaticSetTextAndCompositions) {
    EditBuffer b;
    for (const char* c : {"j", "a", "w"}) b.insert(c);
    b.set_text("", /*undoable=*/true);  // a "clear" button
    EXPECT_EQ(b.text(), "");
    EXPECT_TRUE(b.undo());
    EXPECT_EQ(b.text(), "jaw");
    EXPECT_TRUE(b.undo());
    EXPECT_EQ(b.text(), "");

    b.set_text("ab");
    b.set_caret(1, false);
    const std::uint64_t v = b.version();
    b.set_composition("\xE3\x81\x8B");  // か, being composed
    EXPECT_EQ(b.text(), "ab");
    EXPECT_EQ(b.version(), v);
    EXPECT_EQ(b.composition(), "\xE3\x81\x8B");
    b.insert("\xE6\xBC\xA2");  // committed as 漢
    EXPECT_EQ(b.text(), "a\xE6\xBC\xA2" "b");
    EXPECT_EQ(b.composition(), "");
    EXPECT_EQ(b.caret(), 4u);
}

}  // namespace
}  // namespace mv_ui
