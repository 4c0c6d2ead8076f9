/*
 * Checks that a TOML text can be parsed into an editable document, given a table of values and
 * rendered with only the differing parts rewritten. The usual path is that values_of turns the
 * text into a table, the test edits that table, and written parses the text afresh and writes the
 * table into it. The result is compared with exact text, or parsed again and compared with the
 * table. The table stands for the whole wanted content, not a patch, so a key erased from it must
 * vanish from the text. Fixtures are read from under MIRAVA_TEST_DATA, and the exact-text checks
 * depend on their wording.
 */
#include "mv_formats/toml_document.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"

#include "mv_formats/toml_read.hpp"

namespace {

using mirava_testing::read_file;

using mv_formats::document_value_equals;
using mv_formats::TomlDocument;
using mv_formats::write_values_into_document;
using mv_formats::TomlArray;
using mv_formats::TomlTable;
using mv_formats::TomlValue;

std::filesystem::path docs_dir() { return std::filesystem::path(MIRAVA_TEST_DATA) / "toml_docs"; }


// Directory iteration has no fixed order, so the paths are sorted. The random test draws from one
// generator across all files and would give different edits if the order moved.
std::vector<std::filesystem::path> corpus() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(docs_dir()))
        if (e.path().extension() == ".toml") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// A parse failure is recorded but does not stop the test: the caller goes on with an empty table.
TomlTable values_of(std::string_view text) {
    auto parsed = mv_formats::parse_toml_value(text);
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : mv_base::format_error_chain(parsed.error()));
    return parsed.ok() ? parsed.release_value() : TomlTable{};
}

// The text after writing `values` into the document parsed from `text`.
std::string written(std::string_view text, const TomlTable& values) {
    auto doc = TomlDocument::parse(text);
    EXPECT_TRUE(doc.ok());
    // EXPECT_TRUE only records the failure, so this return is what keeps the lines below from
    // using a document that does not exist.
    if (!doc.ok()) return {};
    auto r = write_values_into_document(*doc, values);
    EXPECT_TRUE(r.ok());
    return doc->render();
}

// getline drops the newline and yields no empty last line, so "a\nb" and "a\nb\n" both give two
// lines. A difference in the final newline is therefore invisible here, while a carriage return
// stays part of its line.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in{std::string(text)};
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Lines of `after` that differ from `before`, for texts of equal line count.
std::vector<std::string> changed_lines(std::string_view before, std::string_view after) {
    auto a = lines_of(before);
    auto b = lines_of(after);
    EXPECT_EQ(a.size(), b.size());
    std::vector<std::string> out;
    // Lines are paired by index, and the bound is the shorter text because the size check above
    // does not stop the function.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i]) out.push_back(b[i]);
    return out;
}

// Configuration equality, except that NaN matches NaN, so that files holding
// one can still be checked for reading back what was written.
bool same_table(const TomlTable& a, const TomlTable& b) { return mv_formats::toml_table_same(a, b); }

// Each name in the path must already lead to a table, since the pointer from as_table is followed
// without a test. The returned reference points into t, so assigning through it edits the caller's
// values.
TomlTable& table_at(TomlTable& t, std::initializer_list<const char*> path) {
    TomlTable* cur = &t;
    for (const char* p : path) cur = (*cur)[p].as_table();
    return *cur;
}

TEST(TomlDocument, ParseThenRenderGivesTheExactTextForEveryFixture) {
    auto files = corpus();
    // Without a lower bound, an empty fixture directory would let the loop below pass with nothing
    // checked.
    ASSERT_GE(files.size(), 8u);
    for (const auto& f : files) {
        std::string text = read_file(f);
        auto doc = TomlDocument::parse(text);
        ASSERT_TRUE(doc.ok()) << f << ": " << mv_base::format_error_chain(doc.error());
        EXPECT_EQ(doc->render(), text) << f;
    }
}

TEST(TomlDocument, WritingTheFileOwnValuesBackChangesNothing) {
    for (const auto& f : corpus()) {
        std::string text = read_file(f);
        TomlTable values = values_of(text);
        std::string out = written(text, values);
        // NaN never equals itself, so its text is written anew.
        if (text.find("nan") == std::string::npos) {
            EXPECT_EQ(out, text) << f;
        }
        EXPECT_TRUE(same_table(values_of(out), values)) << f << "\n" << out;
        // A second write of the same values leaves the text as it is.
        EXPECT_EQ(written(out, values), out) << f;
    }
}

// One edit adds a key to an existing table and the other adds a whole new table, so both kinds of
// inserted line must pick up the file's line ending.
TEST(TomlDocument, CrlfIsKeptAndNewLinesUseIt) {
    std::string text = read_file(docs_dir() / "crlf.toml");
    TomlTable values = values_of(text);
    table_at(values, {"consumers", "vrchat"})["host"] = "localhost";
    values["providers"] = TomlTable{{"demo", TomlTable{{"type", "demo"}}}};
    std::string out = written(text, values);
    EXPECT_TRUE(mv_formats::toml_table_eq(values_of(out), values)) << out;
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] == '\n') {
            EXPECT_TRUE(i > 0 && out[i - 1] == '\r') << "bare LF at " << i << " in\n" << out;
        }
    EXPECT_NE(out.find("port = 9000\r\nhost = \"localhost\"\r\n"), std::string::npos) << out;
}

TEST(TomlDocument, AnEqualValueKeepsItsSpellingAndAChangedOneOnlyItsLine) {
    std::string text = read_file(docs_dir() / "mirava_commented.toml");
    TomlTable values = values_of(text);

    // The line's own comment calls its number "9000 in hex". Setting 9000 must leave the text
    // alone, because equality is judged on the parsed value and not on its spelling.
    table_at(values, {"consumers", "vrchat"})["port"] = 9000;
    EXPECT_EQ(written(text, values), text);

    // Only the value is replaced; the comment behind it stays word for word, even though it still
    // speaks of 9000.
    table_at(values, {"consumers", "vrchat"})["port"] = 9001;
    std::string out = written(text, values);
    EXPECT_EQ(changed_lines(text, out), std::vector<std::string>{"port = 9001 # 9000 in hex"});

    // A literal string, an exponent and an underscored number stay as written
    // while a neighbour changes.
    values = values_of(text);
    // Reading the values from the text again has dropped the port edit, so lip is the one
    // difference left.
    table_at(values, {"fusion"})["lip"] = "none";
    out = written(text, values);
    EXPECT_EQ(changed_lines(text, out), std::vector<std::string>{"lip = \"none\""});
    EXPECT_NE(out.find("lip = 'sranipal'  # literal string stays literal"), std::string::npos);
    EXPECT_NE(out.find("multiplier = 1.5e0"), std::string::npos);
    EXPECT_NE(out.find("send_rate_hz = 1_000"), std::string::npos);
}

// The type counts as well as the number. The new text needs the fraction, since "a = 1" would read
// back as an integer.
TEST(TomlDocument, AnIntegerBecomingAFloatIsAChange) {
    std::string out = written("a = 1 # one\n", TomlTable{{"a", 1.0}});
    EXPECT_EQ(out, "a = 1.0 # one\n");
}

TEST(TomlDocument, RemovingAnInstanceTakesItsCommentsButNotTheBannerAbove) {
    std::string text = read_file(docs_dir() / "mirava_commented.toml");
    TomlTable values = values_of(text);
    table_at(values, {"providers"}).erase("omnicept");
    std::string out = written(text, values);
    // The search is case-sensitive, so this finds the headset's comment and not its lower-case
    // header. That the table itself is gone follows from the comparison of values at the end.
    EXPECT_EQ(out.find("Omnicept"), std::string::npos) << out;
    EXPECT_EQ(out.find("HP runtime"), std::string::npos) << out;
    EXPECT_EQ(out.find("turn off to stop it"), std::string::npos) << out;
    // A blank line separates the banner from the header under it, so it does not count as that
    // table's comment. Just one blank line may remain once the table between them is gone.
    EXPECT_NE(out.find("# ===== Providers =====\n\n[providers.vive]"), std::string::npos) << out;
    EXPECT_TRUE(mv_formats::toml_table_eq(values_of(out), values));
}

// In TOML a key below a header belongs to that header's table, so a root key appended at the end
// of the file would land in the wrong table.
TEST(TomlDocument, ANewRootKeyGoesBeforeTheFirstHeader) {
    std::string text = read_file(docs_dir() / "mirava_commented.toml");
    TomlTable values = values_of(text);
    values["version"] = 2;
    std::string out = written(text, values);
    auto version = out.find("version = 2");
    ASSERT_NE(version, std::string::npos);
    EXPECT_LT(version, out.find("[fusion]"));
    // The file's opening comment stays on top.
    EXPECT_EQ(out.rfind("# mirava configuration\n", 0), 0u) << out;
    EXPECT_TRUE(mv_formats::toml_table_eq(values_of(out), values));

    // With root keys present, it follows them.
    out = written("a = 1\n\n[t]\nb = 2\n", TomlTable{{"a", 1}, {"c", 3}, {"t", TomlTable{{"b", 2}}}});
    // The new key goes straight after the last root key, and the blank line stays between it and
    // the header.
    EXPECT_EQ(out, "a = 1\nc = 3\n\n[t]\nb = 2\n");
}

TEST(TomlDocument, NewKeysAndTablesLandInsideTheirTable) {
    std::string text = read_file(docs_dir() / "mirava_commented.toml");
    TomlTable values = values_of(text);
    table_at(values, {"consumers", "vrchat"})["zz_last"] = true;
    table_at(values, {"providers"})["demo"] = TomlTable{{"type", "demo"}};
    table_at(values, {"providers"})["livelink"] = TomlTable{{"port", 11111}, {"sub", TomlTable{{"k", 1}}}};
    values["engines"] = TomlTable{{"default", TomlTable{{"type", "sranipal"}}}};
    std::string out = written(text, values);
    EXPECT_TRUE(mv_formats::toml_table_eq(values_of(out), values)) << out;
    EXPECT_NE(out.find("send_rate_hz = 1_000\nzz_last = true\n"), std::string::npos) << out;
    // New providers follow the last provider (in key order among
    // themselves), before the consumers; a new table's sub-table follows it.
    EXPECT_LT(out.find("[providers.vive]"), out.find("[providers.demo]"));
    EXPECT_LT(out.find("[providers.demo]"), out.find("[providers.livelink]"));
    EXPECT_LT(out.find("[providers.livelink]"), out.find("[providers.livelink.sub]"));
    EXPECT_LT(out.find("[providers.livelink.sub]"), out.find("[consumers.vrchat]"));
    // A new top-level table goes to the end of the file.
    EXPECT_LT(out.find("[adjustments.jaw]"), out.find("[engines.default]"));
    // Everything else is still there, byte for byte.
    EXPECT_NE(out.find("# The HP Reverb G2 Omnicept headset.\n# It needs the HP runtime.\n[providers.omnicept]"),
              std::string::npos);
    // Writing the same values again must change nothing, which shows that the inserted lines are
    // recognised as equal when read back.
    EXPECT_EQ(written(out, values), out);
}

TEST(TomlDocument, ReplacingTextWithATableAndBack) {
    std::string text = read_file(docs_dir() / "mirava_commented.toml");
    TomlTable values = values_of(text);
    table_at(values, {"providers", "vive"})["lip"] = TomlTable{{"model", "a.onnx"}};
    std::string out = written(text, values);
    EXPECT_TRUE(mv_formats::toml_table_eq(values_of(out), values)) << out;
    // The closing quote is part of the search, so this looks for the old literal string and not
    // for any mention of the word.
    EXPECT_EQ(out.find("sranipal'"), std::string::npos);

    // And a whole table replaced by a plain value.
    TomlTable back = values_of(out);
    table_at(back, {"providers", "vive"})["lip"] = "plain";
    std::string again = written(out, back);
    EXPECT_TRUE(mv_formats::toml_table_eq(values_of(again), back)) << again;
}

TEST(TomlDocument, EmptyTablesStayInTheText) {
    // An empty table without a line of its own would be lost on reading back.
    TomlTable values{{"consumers", TomlTable{{"console", TomlTable{{"enabled", false}}},
                                            {"vrchat_oscquery", TomlTable{}}}}};
    std::string out = written("", values);
    EXPECT_TRUE(mv_formats::toml_table_eq(values_of(out), values)) << out;

    // A header table emptied keeps its header; a dotted table emptied becomes `{}`.
    out = written("[a]\nx = 1\n[b.c]\ny = 2\n", TomlTable{{"a", TomlTable{}}, {"b", TomlTable{}}});
    // The header [b.c] cannot simply stay as [a] does: it would read back as b holding an empty c,
    // while b itself must be empty.
    EXPECT_TRUE(mv_formats::toml_table_eq(values_of(out), TomlTable{{"a", TomlTable{}}, {"b", TomlTable{}}}))
        << out;
    out = written("p.q = 1\nz = 2\n", TomlTable{{"p", TomlTable{}}, {"z", 2}});
    EXPECT_TRUE(mv_formats::toml_table_eq(values_of(out), TomlTable{{"p", TomlTable{}}, {"z", 2}})) << out;
}

TEST(TomlDocument, InlineTablesAreEditedInPlace) {
    std::string text = "inline = { name = \"x\",  port = 0o17, nested = { on = true } } # keep\n";
    TomlTable values = values_of(text);
    table_at(values, {"inline"})["port"] = 15;  // same number as 0o17
    EXPECT_EQ(written(text, values), text);

    table_at(values, {"inline", "nested"})["on"] = false;
    table_at(values, {"inline"}).erase("name");
    table_at(values, {"inline"})["zz"] = 1;
    std::string out = written(text, values);
    // The erased entry takes its comma and the double space with it, the new key goes last, and
    // 0o17 survives because it equals 15 (1 * 8 + 7).
    EXPECT_EQ(out, "inline = { port = 0o17, nested = { on = false }, zz = 1 } # keep\n");
}

TEST(TomlDocument, ArraysOfTablesKeepTheirFormUnlessTheirLengthChanges) {
    std::string text = read_file(docs_dir() / "arrays.toml");
    TomlTable values = values_of(text);
    EXPECT_EQ(written(text, values), text);

    // An edit inside one table of the array touches only its line.
    TomlTable edited = values;
    // This is a reference into edited, so the changes made through it, including the later
    // push_back, are what the writes below receive.
    auto& products = *edited["products"].as_array();
    *products[2].as_table() = TomlTable{{"name", "Nail"}, {"sku", 284758393}, {"color", "blue"}};
    (*products[1].as_table())["size"] = 3;
    std::string out = written(text, edited);
    std::string expected = text;
    // The third product was assigned as a whole table, yet only its color line may differ: name
    // and sku must keep their text. The count 14 is the length of the replaced color text, and 30
    // below is that of the header line with its comment and newline.
    expected.replace(expected.find("color = \"gray\""), 14, "color = \"blue\"");
    expected.replace(expected.find("[[products]]  # empty element\n"), 30,
                     "[[products]]  # empty element\nsize = 3\n");
    EXPECT_EQ(out, expected);

    // Another length is a new value: an inline array that reads back equal.
    products.push_back(TomlTable{{"name", "Saw"}});
    out = written(text, edited);
    EXPECT_EQ(out.find("[[products]]"), std::string::npos) << out;
    // Only products changed length, so fruits must keep its headers, including the sub-table that
    // belongs to its last element.
    EXPECT_NE(out.find("[[fruits]]\nname = \"apple\"\n\n[fruits.physical]  # belongs to the last apple"),
              std::string::npos)
        << out;
    EXPECT_TRUE(mv_formats::toml_table_eq(values_of(out), edited)) << out;
}

TEST(TomlDocument, DottedKeysGrowAsDottedKeys) {
    std::string text = read_file(docs_dir() / "dotted.toml");
    TomlTable values = values_of(text);
    table_at(values, {"fruit", "apple"})["size"] = 3;
    table_at(values, {"physical"})["shape"] = "square";
    std::string out = written(text, values);
    EXPECT_TRUE(mv_formats::toml_table_eq(values_of(out), values)) << out;
    // TOML does not let a header reopen a table that dotted keys have defined, so the new key has
    // to repeat the apple prefix beside its siblings.
    EXPECT_NE(out.find("apple.taste.sweet = true # nested dotted\napple.size = 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("physical.shape = \"square\"   # shape\n"), std::string::npos) << out;
}

TEST(TomlDocument, AFileWithoutAFinalNewlineGetsOneOnlyWhenALineFollows) {
    std::string text = read_file(docs_dir() / "no_trailing_newline.toml");
    TomlTable values = values_of(text);
    table_at(values, {"b"})["z"] = 1;
    std::string out = written(text, values);
    // The last line of the fixture has no newline, so one must be added before the new key.
    // Otherwise the two would run together as y = "last"z = 1, which is not TOML.
    EXPECT_EQ(out, "[a]\nx = 1\n# no newline at end\n[b]\ny = \"last\"\nz = 1\n");
}

TEST(TomlDocument, TextThatIsNotTomlGivesAnErrorNotACrash) {
    // Most entries break the syntax near a bracket, quote, key or separator, and "a = 1\n[a]\n"
    // defines one name twice. The last two are about depth: in the final one all 5000 brackets are
    // closed, so only the nesting is unusual.
    const std::vector<std::string> bad = {
        "[a",          "a = ",         "a = \"x",      "= 1",          "a = 1 b",       "[[a]",
        "a = [1, 2",   "a = {b = 1",   "a = \"\"\"x",  "a = '''x''",   "a\r= 1",        "a = {b = 1,,}",
        "a = [1 2]",   "a = \"\\u12\"", "\"k = 1",       "a.=1",         "[a]]\n",        "a = 1\n[a]\n",
        std::string(5000, '['), "a = " + std::string(5000, '[') + std::string(5000, ']'),
    };
    for (const auto& text : bad) {
        auto doc = TomlDocument::parse(text);
        // Either outcome of the parse is accepted. A refusal must carry the Toml kind, and an
        // accepted text goes on to the render and write checks.
        if (!doc.ok()) {
            EXPECT_EQ(doc.error().kind(), mv_base::ErrorKind::Toml);
            continue;
        }
        // What the reader let through must still render as it was, and a
        // structure it cannot follow fails the write without touching it.
        EXPECT_EQ(doc->render(), text);
        auto r = write_values_into_document(*doc, TomlTable{{"a", 1}});
        if (!r.ok()) {
            EXPECT_EQ(doc->render(), text);
        }
    }
    auto error = TomlDocument::parse("a = 1\nb = \"open\n");
    ASSERT_FALSE(error.ok());
    EXPECT_NE(error.error().message().find("line 2"), std::string::npos) << error.error().message();
}

TEST(TomlDocument, DocumentValueEqualsReadsTheTextAsToml) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* text;
        TomlValue value;
        bool equal;
    };
    // Equality here is stricter than numeric or calendar equality: an integer never matches a
    // float, and Z differs from +00:00 although both mean the same instant. It is looser about
    // layout: spacing, inline key order and a trailing comment do not matter. The text must hold
    // exactly one value, so a second line with another key gives false.
    const Case cases[] = {
        {"0x2328", 9000, true},
        {"9_000", 9000, true},
        {"9000.0", 9000, false},
        {"9000", 9000.0, false},
        {"'lit'", "lit", true},
        {"\"\\u0041\"", "A", true},
        {"nan", nan, false},
        {"-0.0", 0.0, true},
        {"1979-05-27T00:00:00Z", mv_formats::TomlDatetime{mv_formats::TomlDate{1979, 5, 27},
                                                       mv_formats::TomlTime{0, 0, 0, 0},
                                                       mv_formats::TomlOffset{true, 0}},
         true},
        {"1979-05-27T00:00:00+00:00", mv_formats::TomlDatetime{mv_formats::TomlDate{1979, 5, 27},
                                                            mv_formats::TomlTime{0, 0, 0, 0},
                                                            mv_formats::TomlOffset{true, 0}},
         false},
        {"[ 1, 2 ]", TomlArray{1, 2}, true},
        {"[1, 2.0]", TomlArray{1, 2}, false},
        {"{ b = 1, a = 2 }", TomlTable{{"a", 2}, {"b", 1}}, true},
        {"1 # comment", 1, true},
        {"not toml", "not toml", false},
        {"1\nw = 2", 1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(document_value_equals(c.text, c.value), c.equal) << c.text;
}

// Random small tables written into every fixture must read back equal.
TomlValue random_value(std::mt19937& rng, int depth) {
    // Kinds 5 and 6 are the array and the table, which call this function again with a greater
    // depth. Beyond depth 2 only the scalar kinds 0 to 4 can be drawn, so the recursion ends.
    std::uniform_int_distribution<int> kind(0, depth > 2 ? 4 : 6);
    // Quotes, a backslash and a line break need escaping in a basic string, and the accented
    // letter takes more than one byte.
    static const char* kTexts[] = {"x", "", "with \"quotes\"", "back\\slash", "line\nbreak", "é"};
    switch (kind(rng)) {
    // The cast comes before the subtraction because the generator's result is unsigned: a draw of
    // 300 must give -700 and not wrap to a huge number.
    case 0: return static_cast<int64_t>(rng() % 2000) - 1000;
    // Eighths are exact in binary and short in decimal, for example 99 / 8 = 12.375, so rounding
    // cannot blur the comparison after reading back.
    case 1: return static_cast<double>(rng() % 100) / 8.0;
    case 2: return (rng() & 1) != 0;
    case 3: return kTexts[rng() % 6];
    case 4: return mv_formats::TomlDatetime{mv_formats::TomlDate{2024, 2, 29}, std::nullopt, std::nullopt};
    case 5: {
        TomlArray a;
        for (unsigned i = rng() % 3; i > 0; --i) a.push_back(random_value(rng, depth + 1));
        return a;
    }
    default: {
        TomlTable t;
        // "x y" has a space and so must be quoted as a key. Several of the others also occur in
        // the fixtures, which makes new values meet existing names.
        static const char* kKeys[] = {"a", "b", "enabled", "port", "fusion", "vrchat", "x y", "apple"};
        // Up to three draws are made, and a key drawn twice overwrites the first, so the table may
        // end up smaller than the count.
        for (unsigned i = rng() % 4; i > 0; --i) t[kKeys[rng() % 8]] = random_value(rng, depth + 1);
        return t;
    }
    }
}

// Keeps some of the document's own values, so that edits hit existing lines.
void mutate(std::mt19937& rng, TomlTable& t, int depth) {
    // The keys are copied first because the loop below erases entries, which must not happen to a
    // table while it is being iterated.
    std::vector<std::string> keys;
    for (const auto& [k, v] : t) keys.push_back(k);
    for (const auto& k : keys) {
        // One roll in eight removes the key and one replaces its value. The other six keep it,
        // though a sub-table is then entered and edited in turn.
        unsigned roll = rng() % 8;
        if (roll == 0) {
            t.erase(k);
        } else if (roll == 1) {
            t[k] = random_value(rng, depth);
        } else if (TomlTable* sub = t[k].as_table(); sub && depth < 4) {
            mutate(rng, *sub, depth + 1);
        }
    }
    // This comes after the loop, so the added value is not mutated again at this level. With only
    // five possible names it may overwrite a key of an earlier write.
    if (rng() % 3 == 0) t[fmt::format("new{}", rng() % 5)] = random_value(rng, depth);
}

// Applies the edits of a fixture: "set a.b = <TOML value>" or "remove a.b".
void apply_edits(TomlTable& values, const std::string& edits) {
    std::istringstream in(edits);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream words(line);
        std::string verb, path;
        words >> verb >> path;
        std::vector<std::string> keys;
        // Splits the path at its dots: "a.b" gives "a" from 0, then "b" from 2. On the last part
        // dot is npos, and substr cuts the oversized count at the end of the string. Quotes get no
        // special treatment, so a key that itself contains a dot cannot be named.
        for (size_t start = 0;;) {
            size_t dot = path.find('.', start);
            keys.push_back(path.substr(start, dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        TomlTable* t = &values;
        for (size_t i = 0; i + 1 < keys.size(); ++i) {
            TomlValue& slot = (*t)[keys[i]];
            // A parent that is missing or holds a plain value becomes an empty table, so "set a.b
            // = 1" works even where a was a number. This happens before the verb is looked at and
            // so applies to remove as well.
            if (!slot.is_table()) slot = TomlTable{};
            t = slot.as_table();
        }
        if (verb == "remove") {
            t->erase(keys.back());
        } else {
            ASSERT_EQ(verb, "set") << line;
            std::string rest;
            std::getline(words, rest);
            // The rest of the line still begins with the equals sign, so "set a.b = 5" is parsed
            // as "v = 5". This lets an edit hold any TOML value that fits on one line.
            TomlTable v = values_of("v" + rest);
            (*t)[keys.back()] = v["v"];
        }
    }
}

TEST(TomlDocument, EditFixturesGiveTheirExpectedText) {
    const auto dir = std::filesystem::path(MIRAVA_TEST_DATA) / "toml_edits";
    size_t cases = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        const std::string suffix = ".before.toml";
        // The length test comes first so that the subtraction cannot wrap below zero. It also
        // skips a file named just like the suffix, which would have an empty stem.
        if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) continue;
        std::string stem = name.substr(0, name.size() - suffix.size());
        std::string before = read_file(dir / (stem + ".before.toml"));
        TomlTable values = values_of(before);
        apply_edits(values, read_file(dir / (stem + ".edits")));
        std::string out = written(before, values);
        EXPECT_EQ(out, read_file(dir / (stem + ".after.toml"))) << stem;
        // This does not rely on the expected file: the written text must also read back as the
        // values that were asked for.
        EXPECT_TRUE(same_table(values_of(out), values)) << stem << "\n" << out;
        ++cases;
    }
    // Guards against a pass in which no fixture matched the suffix.
    EXPECT_GT(cases, 0u);
}

TEST(TomlDocument, AValueWithoutTomlTextFailsTheWriteAndLeavesTheDocument) {
    const std::string text = "[providers.demo]\nname = \"ok\" # kept\n";
    // The document is parsed here and not through written, which expects the write to succeed and
    // gives no access to the error.
    auto doc = TomlDocument::parse(text);
    ASSERT_TRUE(doc.ok());
    TomlTable values = values_of(text);
    // The byte 0xFF cannot occur in UTF-8, and TOML text must be UTF-8, so this value has no valid
    // spelling.
    table_at(values, {"providers", "demo"})["name"] = std::string("bad \xFF text");
    // This edit would be fine on its own. It must still not show up in the text, because a failed
    // write may not leave part of its changes behind.
    table_at(values, {"providers", "demo"})["other"] = 1;
    auto r = write_values_into_document(*doc, values);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "the text at providers.demo.name is not valid UTF-8");
    EXPECT_EQ(doc->render(), text);
}

TEST(TomlDocument, RandomEditsOfEveryFixtureReadBackEqualAndSettle) {
    // The fixed seed makes a failure repeatable. The generator runs on across files and rounds, so
    // adding a fixture changes the edits of those sorted after it.
    std::mt19937 rng(12345);
    for (const auto& f : corpus()) {
        std::string text = read_file(f);
        for (int round = 0; round < 60; ++round) {
            // Every round starts again from the fixture's own values, so edits do not pile up and
            // a reported round stands on its own file text.
            TomlTable values = values_of(text);
            mutate(rng, values, 0);
            std::string out = written(text, values);
            ASSERT_TRUE(same_table(values_of(out), values)) << f << " round " << round << "\n" << out;
            ASSERT_EQ(written(out, values), out) << f << " round " << round;
        }
    }
}

}  // namespace
