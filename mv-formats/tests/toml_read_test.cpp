/*
 * Feeds short TOML texts to the reader and checks the typed values or the error display that come
 * back. Texts that should read go through a helper which hands over the table; texts that should
 * fail are parsed directly, and the message is cut into lines so that heading, quoted line and
 * caret can be compared one by one. The display is also called on its own with a chosen position,
 * which pins caret arithmetic and masking without depending on where the parser stops. The tests
 * share no state and run in any order.
 */
#include "mv_formats/toml_read.hpp"

#include <cmath>
#include <string>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace mv_formats {

using namespace mv_base;
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns a value, so it cannot use ASSERT; a failed parse is recorded with its error chain and an
// empty table is handed back. The inner check on ok() keeps error() from being asked of a
// successful result.
TomlTable parse_ok(std::string_view text) {
    auto r = parse_toml_value(text);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : format_error_chain(r.error()));
    return r.ok() ? r.release_value() : TomlTable{};
}

// A final newline adds no empty last line: "a\nb\n" gives "a" and "b", because start then equals
// the size. For a last line without newline, the count npos - start is clipped by substr to the
// end of the text.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

TEST(TomlRead, KeepsIntegersFloatsAndSpecialFloatsApart) {
    const auto t = parse_ok("i = 1\nf = 1.0\nhex = 0xff\nbig = 9223372036854775807\n"
                            "n = nan\nmn = -nan\np = +inf\nm = -inf\nz = -0.0\ne = 1e3\n");
    ASSERT_TRUE(t.at("i").is_integer());
    EXPECT_EQ(*t.at("i").as_integer(), 1);
    ASSERT_TRUE(t.at("f").is_float());
    EXPECT_EQ(*t.at("f").as_float(), 1.0);
    EXPECT_EQ(*t.at("hex").as_integer(), 255);
    EXPECT_EQ(*t.at("big").as_integer(), INT64_MAX);
    EXPECT_TRUE(std::isnan(*t.at("n").as_float()));
    EXPECT_TRUE(std::isnan(*t.at("mn").as_float()));
    EXPECT_EQ(*t.at("p").as_float(), INFINITY);
    EXPECT_EQ(*t.at("m").as_float(), -INFINITY);
    // -0.0 equals 0.0 under ==, so only the sign bit shows that the minus survived.
    EXPECT_TRUE(std::signbit(*t.at("z").as_float()));
    EXPECT_EQ(*t.at("e").as_float(), 1000.0);
}

TEST(TomlRead, ReadsTablesArraysAndArraysOfTables) {
    const auto t = parse_ok(R"(
title = "x"
[server]
port = 9000
inline = { a = 1, "b c" = [true, "s"] }
[[rules]]
name = "one"
[[rules]]
name = "two"
dotted.key = 3
)");
    const auto& server = *t.at("server").as_table();
    EXPECT_EQ(*server.at("port").as_integer(), 9000);
    const auto& inl = *server.at("inline").as_table();
    EXPECT_EQ(*inl.at("a").as_integer(), 1);
    ASSERT_EQ(inl.at("b c").as_array()->size(), 2u);
    const auto& rules = *t.at("rules").as_array();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(*rules[1].as_table()->at("name").as_string(), "two");
    EXPECT_EQ(*rules[1].as_table()->at("dotted").as_table()->at("key").as_integer(), 3);
}

TEST(TomlRead, KeepsTheOptionalPartsOfDatetimes) {
    const auto t = parse_ok("odt = 1979-05-27T07:32:00.999999-07:30\nldt = 1979-05-27 07:32:00\n"
                            "ld = 1979-05-27\nlt = 00:32:00.5\n");
    const auto& odt = *t.at("odt").as_datetime();
    EXPECT_EQ(odt.date, (TomlDate{1979, 5, 27}));
    EXPECT_EQ(odt.time, (TomlTime{7, 32, 0, 999999000}));
    // The offset is signed minutes: -07:30 is -(7 * 60 + 30) = -450. The fraction above is in
    // nanoseconds, so .999999 becomes 999999000.
    EXPECT_EQ(odt.offset, (TomlOffset{false, -450}));
    const auto& ldt = *t.at("ldt").as_datetime();
    EXPECT_TRUE(ldt.date && ldt.time && !ldt.offset);
    const auto& ld = *t.at("ld").as_datetime();
    EXPECT_TRUE(ld.date && !ld.time && !ld.offset);
    const auto& lt = *t.at("lt").as_datetime();
    EXPECT_EQ(lt.time, (TomlTime{0, 32, 0, 500000000}));
    EXPECT_FALSE(lt.date);
}

// toml++ stores "Z" as an offset of zero minutes; the reader must look at
// the text, wherever the value sits.
TEST(TomlRead, TellsZFromPlusZeroOffsetWherever) {
    const auto t = parse_ok("a = 1979-05-27T07:32:00Z\n"
                            "b = 1979-05-27T07:32:00+00:00\n"
                            "c = 1979-05-27t07:32:00.25z\n"
                            "\"ключ\" = 1979-05-27 07:32:00Z\n"
                            "arr = [1979-05-27T07:32:00-00:00, 1979-05-27T07:32:00Z]\n"
                            "tab = { x = 1979-05-27T07:32:00Z }\n");
    // Dereferences both the datetime and its offset, so it may only be given values that carry an
    // offset.
    const auto utc = [&](const TomlValue& v) { return v.as_datetime()->offset->utc; };
    EXPECT_TRUE(utc(t.at("a")));
    EXPECT_FALSE(utc(t.at("b")));
    EXPECT_TRUE(utc(t.at("c")));
    EXPECT_TRUE(utc(t.at("ключ")));
    // -00:00 is a numeric offset of zero just like +00:00, so it must not be taken for Z. Its
    // neighbour in the same array checks that each element is matched with its own text.
    EXPECT_FALSE(utc(t.at("arr").as_array()->at(0)));
    EXPECT_TRUE(utc(t.at("arr").as_array()->at(1)));
    EXPECT_TRUE(utc(t.at("tab").as_table()->at("x")));
    EXPECT_FALSE(toml_value_eq(t.at("a"), t.at("b")));
}

TEST(TomlRead, SkipsAByteOrderMark) {
    // The literal is split because "a" is a hex digit and would otherwise be swallowed by the \xBF
    // escape.
    const auto t = parse_ok("\xEF\xBB\xBF" "a = 1979-05-27T07:32:00Z\n");
    EXPECT_TRUE(t.at("a").as_datetime()->offset->utc);
}

TEST(TomlRead, ShowsABadFileInFiveLines) {
    auto r = parse_toml_value("a = 1\nb = 2\nc = 1,\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Toml);
    const auto lines = split_lines(r.error().message());
    ASSERT_EQ(lines.size(), 5u) << r.error().message();
    EXPECT_EQ(lines[0], "TOML parse error at line 3, column 6");
    EXPECT_EQ(lines[1], "  |");
    EXPECT_EQ(lines[2], "3 | c = 1,");
    EXPECT_EQ(lines[3], "  |      ^");
    EXPECT_FALSE(lines[4].empty());
    EXPECT_EQ(r.error().message().back(), '\n');
}

TEST(TomlRead, ErrorAtTheVeryEndStillShowsOneCaret) {
    // The text has four characters and the error sits one past them, at column 5, so the caret has
    // to stand beyond the quoted text.
    auto r = parse_toml_value("a = ");
    ASSERT_FALSE(r.ok());
    const auto lines = split_lines(r.error().message());
    ASSERT_EQ(lines.size(), 5u) << r.error().message();
    EXPECT_EQ(lines[0], "TOML parse error at line 1, column 5");
    EXPECT_EQ(lines[2], "1 | a = ");
    EXPECT_EQ(lines[3], "  |     ^");
}

TEST(TomlRead, CountsColumnsInCharactersAndWidensTheGutter) {
    std::string text;
    for (int i = 0; i < 9; ++i) text += fmt::format("k{} = {}\n", i, i);
    text += "\"ключ\" = = 1\n";
    auto r = parse_toml_value(text);
    ASSERT_FALSE(r.ok());
    const auto lines = split_lines(r.error().message());
    ASSERT_EQ(lines.size(), 5u) << r.error().message();
    // The second "=" is the tenth character: six for the quoted key, then space, "=", space.
    // Counted in bytes it would be 14, as the four Cyrillic letters take two bytes each.
    EXPECT_EQ(lines[0], "TOML parse error at line 10, column 10");
    EXPECT_EQ(lines[1], "   |");
    EXPECT_EQ(lines[2], "10 | \"ключ\" = = 1");
    EXPECT_EQ(lines[3], "   |          ^");
}

TEST(TomlRead, RefusesDuplicateKeysAndBadUtf8) {
    EXPECT_FALSE(parse_toml_value("a = 1\na = 2\n").ok());
    EXPECT_FALSE(parse_toml_value("a = \"\xFF\"\n").ok());
    // The explicit length 6 keeps the NUL in the view; built from the pointer alone it would end
    // before it and the text would be valid.
    EXPECT_FALSE(parse_toml_value(std::string_view("a = 1\0", 6)).ok());
}

TEST(TomlDisplay, CutsTheCaretsAtTheLineEnd) {
    // Arguments are text, line, column, span length and reason. A span of 10 from column 2 of
    // "def" is cut to the two characters left, and the carriage return is not shown. Below, a zero
    // span still draws one caret, and a line past the end is quoted as empty.
    EXPECT_EQ(format_toml_parse_error("abc\ndef\r\n", 2, 2, 10, "why"),
              "TOML parse error at line 2, column 2\n  |\n2 | def\n  |  ^^\nwhy\n");
    EXPECT_EQ(format_toml_parse_error("x", 4, 1, 0, "past the end"),
              "TOML parse error at line 4, column 1\n  |\n4 | \n  | ^\npast the end\n");
}

TEST(TomlDisplay, ShowsATabAsASpaceAndOtherControlsEscapedWithTheCaretMovedAlong) {
    EXPECT_EQ(format_toml_parse_error("\ta = 1,\n", 1, 7, 1, "why"),
              "TOML parse error at line 1, column 7\n  |\n1 |  a = 1,\n  |       ^\nwhy\n");
    // The escape byte is one character in the source but four in the display, so the caret moves
    // from 12 to 15 while the heading keeps column 12.
    EXPECT_EQ(format_toml_parse_error("a = \"\x1b[2J\" x\n", 1, 12, 1, "why"),
              "TOML parse error at line 1, column 12\n  |\n1 | a = \"\\x1b[2J\" x\n  |               ^\nwhy\n");
}

std::string repeated(std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(TomlRead, RefusesNestingDeeperThanTheLimitHoweverItIsSpreadOverLines) {
    const size_t n = 1000;
    struct Case {
        const char* what;
        std::string text;
    };
    // Each text passes 128 levels by a different route. The combined case adds 50 header parts, 50
    // key parts and 40 brackets to 140, though no part alone is over the limit, so the count has
    // to carry across headers, keys and lines.
    const std::vector<Case> deep = {
        {"dotted key", repeated("a.", n) + "a = 1\n"},
        {"table header", "[" + repeated("a.", n) + "a]\n"},
        {"arrays on one line", "v = " + repeated("[", n) + repeated("]", n) + "\n"},
        {"arrays over lines", "v = " + repeated("[\n", n) + repeated("]\n", n)},
        {"inline tables over lines", "v = " + repeated("{ a =\n", n) + "1" + repeated("}\n", n)},
        {"header, dotted keys and arrays together",
         "[" + repeated("a.", 49) + "a]\n" + repeated("b.", 49) + "b = " + repeated("[\n# c\n", 40) + "]"},
        {"arrays of tables", repeated("[[a]]\n", 1) + "[[" + repeated("a.", 200) + "a]]\n"},
    };
    for (const auto& c : deep) {
        auto r = parse_toml_value(c.text);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_THAT(r.error().message(), StartsWith("TOML parse error at line ")) << c.what;
        EXPECT_THAT(r.error().message(),
                    HasSubstr("values are nested deeper than this reader supports (at most 128 levels)"))
            << c.what;
    }
    // The line of the bracket that goes too deep is named.
    auto lines = parse_toml_value("v = " + repeated("[\n", n));
    ASSERT_FALSE(lines.ok());
    EXPECT_THAT(lines.error().message(), StartsWith("TOML parse error at line 129, column 1\n"));

    // At the limit everything still reads.
    EXPECT_TRUE(parse_toml_value("v = " + repeated("[\n", 128) + repeated("]\n", 128)).ok());
    // Each key part counts as one level: 127 repeats plus the last "a" make exactly 128. The next
    // line reaches the same total as 64 in the header plus 64 in the key.
    EXPECT_TRUE(parse_toml_value(repeated("a.", 127) + "a = 1\n").ok());
    EXPECT_TRUE(parse_toml_value("[" + repeated("a.", 63) + "a]\n" + repeated("b.", 63) + "b = 1\n").ok());
    // Brackets and dots inside strings and comments are no nesting.
    EXPECT_TRUE(parse_toml_value("s = \"" + repeated("[{.", n) + "\"\n# " + repeated("[", n) +
                                 "\nm = \'\'\'\n" + repeated("[\n", n) + "\'\'\'\n")
                    .ok());
}

TEST(TomlRead, LongLinesOfNumbersAndDottedStringsStillRead) {
    std::string numbers = "v = [";
    std::string dots(5000, '.');
    for (int i = 0; i < 3000; ++i) numbers += "0.5, ";
    // TOML drops a newline directly after the opening ''', so m holds just the 5000 dots. Neither
    // those nor the 3001 decimal points may count as nesting.
    numbers += "1.5]\ns = \"" + dots + "\"\nm = '''\n" + dots + "'''\n";
    const auto t = parse_ok(numbers);
    EXPECT_EQ(t.at("v").as_array()->size(), 3001u);
    EXPECT_EQ(*t.at("s").as_string(), dots);
    EXPECT_EQ(*t.at("m").as_string(), dots);
}

// The display goes to consoles, logs and message boxes: the quoted line
// shows no value of a key that names a secret, however the value is
// written, and the caret still points into what is shown.
TEST(TomlDisplay, MasksTheValuesOfSecretKeysInTheQuotedLine) {
    struct Case {
        const char* text;
        size_t line;
        size_t column;
        const char* shown;  // the quoted line
        size_t caret;       // the caret's column in it
    };
    // A mask is always eight stars, whatever the value's length. Carets behind it shift by the
    // difference: 1234 grows by four, so 32 becomes 36. Carets inside it go to the first star.
    // Masking carries over lines within an open array, string or secret table, and ends at the
    // next header that names no secret.
    const Case cases[] = {
        {"password = \"hunter2\n", 1, 20, "password = ********", 20},
        {"[providers.x]\npin = 987654 x\n", 2, 14, "pin = ********", 7},
        {"tokens = [\n  \"abc\",\n  \"def\" x\n]\n", 3, 9, "  ********", 3},
        {"lip = { pin = 1234, model = 12 3 }\n", 1, 32, "lip = { pin = ********, model = 12 3 }", 36},
        {"list = [{ Auth_Token = 'p' }, 3 x]\n", 1, 33, "list = [{ Auth_Token = ******** }, 3 x]", 38},
        {"secret = \"\"\"\none\ntwo x\n", 3, 5, "********", 1},
        {"[auth] # table\nuser = \"bob\" x\n", 2, 14, "user = ********", 8},
        {"[auth]\n[fusion]\nport = 90x0\n", 3, 10, "port = 90x0", 10},
        {"key_note = \"a # b\" pin\n", 1, 20, "key_note = ********", 12},
    };
    for (const Case& c : cases) {
        const std::string out = format_toml_parse_error(c.text, c.line, c.column, 1, "why");
        // Skips the heading and the bare bar line, so start is at the quoted line.
        const size_t start = out.find('\n', out.find('\n') + 1) + 1;
        const std::string expected =
            fmt::format("{} | {}\n  |{}^\n", c.line, c.shown, std::string(c.caret, ' '));
        // The last four characters are "why\n"; dropping them leaves the quoted line and the caret
        // line.
        EXPECT_EQ(out.substr(start, out.size() - start - 4), expected) << c.text << "\n" << out;
    }
}

}  // namespace
}  // namespace mv_formats
