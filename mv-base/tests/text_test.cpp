/*
 * Checks how decode_text() turns raw bytes into UTF-8 and how read_text_file() applies it to
 * files. A byte order mark decides first; without one, zero bytes near the start may suggest
 * UTF-16, unless the caller asks for marked UTF-16 only. The tables compare decoded text or the
 * full error chain, and the file tests use samples from the test data folder.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "mv_base/text.hpp"

namespace mv_base {
namespace {

using namespace std::string_literals;

// Folds both outcomes into one string so that a table row needs a single comparison. The "error: "
// prefix keeps a failure from passing as decoded text.
std::string decoded_or_error(std::string_view bytes) {
    auto r = decode_text(bytes);
    return r ? *r : "error: " + format_error_chain(r.error());
}

TEST(DecodeText, RecognisesMarksZeroPatternsAndUtf8) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // The s suffix keeps embedded NULs, where a plain literal would end at the first. The
    // surrogate row reads D83D DE00 in little-endian order: 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    const Case cases[] = {
        {""s, ""},
        {"a"s, "a"},
        {"\x61\x00\x62\x00"s, "ab"},  // little-endian by the zero count
        {"\x00\x61\x00\x62"s, "ab"},  // big-endian by the zero count
        {"\xEF\xBB\xBF\x61"s, "a"},
        {"\xEF\xBB\xBF"s, ""},
        {"\xFF\xFE\x61\x00"s, "a"},
        {"\xFE\xFF\x00\x61"s, "a"},
        {"\xFF\xFE"s, ""},
        {"\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},  // a surrogate pair: U+1F600
        {"\xFE\xFF\x00\xE9\x26\x3A"s, "\xC3\xA9\xE2\x98\xBA"},
        {"\x61\x00\x62"s, "a\0b"s},  // odd length without a mark: UTF-8, NUL and all
        // A U+FEFF that is not at a mark position survives.
        {"a\xEF\xBB\xBF"s, "a\xEF\xBB\xBF"},
        {"ab"s, "ab"},
        {"caf\xC3\xA9"s, "caf\xC3\xA9"},
    };
    for (const Case& c : cases) EXPECT_EQ(decoded_or_error(c.bytes), c.expected) << testing::PrintToString(c.bytes);
}

TEST(DecodeText, ReportsEachFailureWithItsCause) {
    struct Case {
        std::string bytes;
        std::string error;
    };
    // Odd lengths are counted without the mark, so FF FE 61 reports 1. For bad UTF-8 the length
    // covers the bytes that began well: in E2 98 41 two bytes fit before 41 breaks the sequence,
    // while E0 80 fails after one.
    const Case cases[] = {
        {"\xFF\xFE\x61"s, "UTF-16 text with an odd number of bytes (1)"},
        {"\xFE\xFF\x00\x61\x00"s, "UTF-16 text with an odd number of bytes (3)"},
        {"\xFE\xFF\xD8\x00"s, "invalid UTF-16 (unpaired surrogate): unpaired surrogate found: 0xD800"},
        {"\xFF\xFE\x00\xDC\x61\x00"s, "invalid UTF-16 (unpaired surrogate): unpaired surrogate found: 0xDC00"},
        {"\xFF\xFE\x3D\xD8\x61\x00"s, "invalid UTF-16 (unpaired surrogate): unpaired surrogate found: 0xD83D"},
        {"\x61\x00\xFF"s, "not valid UTF-8 or UTF-16 text: invalid utf-8 sequence of 1 bytes from index 2"},
        {"ab\xE2\x98"s, "not valid UTF-8 or UTF-16 text: incomplete utf-8 byte sequence from index 2"},
        {"a\xE0\x80\x80"s, "not valid UTF-8 or UTF-16 text: invalid utf-8 sequence of 1 bytes from index 1"},
        {"a\xE2\x98\x41"s, "not valid UTF-8 or UTF-16 text: invalid utf-8 sequence of 2 bytes from index 1"},
        // Positions count after a removed mark.
        {"\xEF\xBB\xBF\x61\xFF"s, "not valid UTF-8 or UTF-16 text: invalid utf-8 sequence of 1 bytes from index 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(decoded_or_error(c.bytes), "error: " + c.error) << testing::PrintToString(c.bytes);
}

TEST(DecodeText, LooksOnlyAtTheFirst64BytesToChoose) {
    // 64 ASCII bytes, then zeros at odd offsets: still UTF-8 (and valid, NULs included).
    std::string bytes(64, 'x');
    bytes += "a\0b\0"s;
    EXPECT_EQ(decoded_or_error(bytes), bytes);
}

TEST(DecodeText, WithMarkedUtf16OnlyZeroBytesStayUtf8) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // Zero bytes alone no longer select UTF-16 here, so the first three rows come back unchanged,
    // NULs included. The marked rows decode as before.
    const Case cases[] = {
        {"\x61\x00\x62\x00"s, "a\0b\0"s},
        {"\x00\x61\x00\x62"s, "\0a\0b"s},
        {"x = \"\0\"\n"s, "x = \"\0\"\n"s},
        {"\xFF\xFE\x61\x00"s, "a"},
        {"\xFE\xFF\x00\x61"s, "a"},
        {"\xEF\xBB\xBF\x61"s, "a"},
    };
    for (const Case& c : cases) {
        auto r = decode_text(c.bytes, Utf16::MarkedOnly);
        ASSERT_TRUE(r) << testing::PrintToString(c.bytes);
        EXPECT_EQ(*r, c.expected) << testing::PrintToString(c.bytes);
    }
    // UTF-16 without its mark is then not text.
    const std::string path = std::string(MIRAVA_TEST_DATA) + "/text/utf16be.toml";
    auto r = read_text_file(path, FileReadLimits{false, std::nullopt, Utf16::MarkedOnly});
    ASSERT_FALSE(r);
    // rfind() with position 0 tests for a prefix only, which leaves the details of the UTF-8 error
    // open.
    EXPECT_EQ(format_error_chain(r.error()).rfind("decoding " + path + ": not valid UTF-8 or UTF-16 text: ", 0), 0u)
        << format_error_chain(r.error());
}

TEST(ReadTextFile, DecodesEveryEncodingAnEditorSaves) {
    // All four files must give this same text. The one without a mark, utf16be.toml, takes the
    // zero count path that the MarkedOnly test above switches off.
    const std::string expected = "name = \"Zo\xC3\xAB \xE2\x98\xBA\"\nport = 9000\n";
    for (const char* name : {"utf8.toml", "utf8-bom.toml", "utf16le-bom.toml", "utf16be.toml"}) {
        auto text = read_text_file(std::string(MIRAVA_TEST_DATA) + "/text/" + name);
        ASSERT_TRUE(text) << name << ": " << format_error_chain(text.error());
        EXPECT_EQ(*text, expected) << name;
    }
}

TEST(ReadTextFile, NamesTheFileInEveryFailure) {
    const std::string missing = std::string(MIRAVA_TEST_DATA) + "/text/missing.toml";
    auto r = read_text_file(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(format_error_chain(r.error()), "reading " + missing + ": No such file or directory (os error 2)");

    const std::string folder = std::string(MIRAVA_TEST_DATA) + "/text";
    r = read_text_file(folder);
    ASSERT_FALSE(r);
    // Only the outer message is compared, so the system's reason for refusing to read a folder is
    // not fixed here.
    EXPECT_EQ(r.error().message(), "reading " + folder);

    const std::string latin1 = std::string(MIRAVA_TEST_DATA) + "/text/latin1.toml";
    r = read_text_file(latin1);
    ASSERT_FALSE(r);
    // A file that was read but could not be decoded says "decoding" and not "reading", so the two
    // stages can be told apart.
    EXPECT_EQ(format_error_chain(r.error()), "decoding " + latin1 +
                                                 ": not valid UTF-8 or UTF-16 text: invalid utf-8 sequence of 1 "
                                                 "bytes from index 10");
}

}  // namespace
}  // namespace mv_base
