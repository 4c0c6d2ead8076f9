/*
 * Pins down how an avatar's OSC JSON becomes an id, a name, a full-face flag and a parameter map,
 * and which error each bad input gives. The parse tests feed text straight in, partly built by
 * small helpers. The read tests go through fixture files or files made in a folder per test, which
 * adds decoding and the checks on the file itself. Errors are mostly compared as whole chains, so
 * wording, nesting and line and column positions are held fixed too.
 */
#include "mv_consumers/avatar_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace mv_consumers {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::Pair;

const fs::path kData = fs::path(MIRAVA_TEST_DATA) / "avatar";

// Success gives a fixed text, so a case that should have failed shows up as a plain mismatch
// instead of reading an error that is not there.
std::string error_of(const mv_base::Result<AvatarConfig>& r) {
    return r.ok() ? "<ok>" : mv_base::format_error_chain(r.error());
}

// A failed parse is recorded without ending the test; the caller then gets a default config, and
// its own checks still run.
AvatarConfig parse_ok(std::string_view text) {
    auto r = parse_avatar_config(text);
    EXPECT_TRUE(r.ok()) << text << ": " << error_of(r);
    return r.ok() ? *r : AvatarConfig{};
}

// The texts go in unescaped, so callers must not pass quotes or backslashes.
std::string input(std::string_view address, std::string_view type) {
    return "{\"name\":\"ignored\",\"input\":{\"address\":\"" + std::string(address) + "\",\"type\":\"" +
           std::string(type) + "\"}}";
}

std::string params(std::initializer_list<std::string> entries) {
    std::string s = "{\"parameters\":[";
    bool first = true;
    for (const auto& e : entries) {
        if (!first) s += ",";
        s += e;
        first = false;
    }
    return s + "]}";
}

TEST(AvatarConfigParse, EmptyObjectGivesNothing) {
    EXPECT_EQ(parse_ok("{}"), AvatarConfig{});
    // A null name counts as not given, and the other values equal the defaults, so the result
    // matches that of an empty object.
    EXPECT_EQ(parse_ok(R"({"id":"","name":null,"fullFaceTracking":false,"parameters":[]})"), AvatarConfig{});
}

TEST(AvatarConfigParse, ReadsIdNameAndFullFace) {
    // The keys come in a different order than in the array form, and `other` is an unknown key
    // whose nested value has to be skipped.
    const auto c = parse_ok(R"({"name":"Fox","fullFaceTracking":true,"id":"avtr_1","other":[{"x":[[]]}]})");
    EXPECT_EQ(c.id, "avtr_1");
    EXPECT_EQ(c.name, "Fox");
    EXPECT_TRUE(c.full_face_tracking);
}

TEST(AvatarConfigParse, KeepsOnlyDeclaredInputsUnderTheParameterPrefix) {
    const auto c = parse_ok(params({
        R"({"name":"NoInput"})",
        R"({"input":null})",
        input("/avatar/parameters/Lower", "float"),
        input("/avatar/parameters/JawOpen", "Float"),
        input("/avatar/parameters", "Float"),
        input("/avatar/parameters/", "Int"),
        input("/Avatar/parameters/Case", "Float"),
        input("/avatar/parameters/FT/v2/EyeX", "Bool"),
        input("/avatar/parameters/Twice", "Int"),
        input("/avatar/parameters/Twice", "Bool"),
        input("/avatar/parameters/Odd", "String"),
    }));
    // The map is ordered by name, with the prefix cut off. The address that ends at the prefix's
    // slash is kept with nothing left for a name, while the one without that slash is dropped.
    // Lower-case `float`, the type `String` and the capital in `/Avatar` drop their entries as
    // well. `Twice` is declared as Int and then as Bool, and the later one stays.
    EXPECT_THAT(c.parameters, ElementsAre(Pair("", ParamType::Int), Pair("FT/v2/EyeX", ParamType::Bool),
                                          Pair("JawOpen", ParamType::Float), Pair("Twice", ParamType::Bool)));
}

TEST(AvatarConfigParse, ArrayFormsOfTheRecords) {
    // A record may also be an array whose fields go by position: id, name, full-face flag,
    // parameters. Fields past the end of a short array keep their defaults.
    const auto c = parse_ok(R"(["avtr_a", "Name"])");
    EXPECT_EQ(c.id, "avtr_a");
    EXPECT_EQ(c.name, "Name");
    EXPECT_FALSE(c.full_face_tracking);
    EXPECT_TRUE(c.parameters.empty());

    // Within the parameter list `[]` and `[null]` are entries without an input, so only the third
    // one yields a parameter.
    const auto d = parse_ok(R"([null, null, true, [[], [null], [["/avatar/parameters/A", "Float"]]]])");
    EXPECT_TRUE(d.full_face_tracking);
    EXPECT_THAT(d.parameters, ElementsAre(Pair("A", ParamType::Float)));
    EXPECT_EQ(parse_ok("[]"), AvatarConfig{});
}

TEST(AvatarConfigParse, ReadsLeadingByteOrderMarkOnce) {
    const std::string body = params({input("/avatar/parameters/X", "Float")});
    EXPECT_EQ(parse_ok("\xEF\xBB\xBF" + body), parse_ok(body));
    // Only one mark is taken off. The second is then the first thing the JSON parser sees, which
    // puts the fault at column 1.
    EXPECT_EQ(error_of(parse_avatar_config("\xEF\xBB\xBF\xEF\xBB\xBF{}")),
              "parse avatar OSC JSON: expected value at line 1 column 1");
}

TEST(AvatarConfigParse, FailuresNameTheProblem) {
    struct Case {
        std::string text;
        std::string error;
    };
    // A wrong scalar is reported at its last character: the `null` for fullFaceTracking fills
    // columns 21 to 24, so 24. A wrong map or sequence is reported just before its opening
    // bracket: the brace for parameters is at 15, so 14. A missing field shows only when its
    // object closes, and a line break restarts the column at 0.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n", "EOF while parsing a value at line 2 column 0"},
        {R"({"fullFaceTracking":null})", "invalid type: null, expected a boolean at line 1 column 24"},
        {R"({"fullFaceTracking":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 26"},
        {R"({"parameters":null})", "invalid type: null, expected a sequence at line 1 column 18"},
        {R"({"parameters":{}})", "invalid type: map, expected a sequence at line 1 column 14"},
        {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {R"({"name":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
        {R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"},
        {R"({"parameters":[null]})", "invalid type: null, expected struct RawParam at line 1 column 19"},
        {R"({"parameters":[{"input":true}]})",
         "invalid type: boolean `true`, expected struct RawEndpoint at line 1 column 28"},
        {R"({"parameters":[{"input":{"address":"/avatar/parameters/A"}}]})",
         "missing field `type` at line 1 column 58"},
        {R"({"parameters":[{"input":{}}]})", "missing field `address` at line 1 column 26"},
        {R"({"parameters":[{"input":["/avatar/parameters/A"]}]})",
         "invalid length 1, expected struct RawEndpoint with 2 elements at line 1 column 48"},
        {R"({"parameters":[{"input":{"address":"/a","type":"Float","type":"Int"}}]})",
         "duplicate field `type` at line 1 column 61"},
        {R"({"parameters":[{"input":null},]})", "trailing comma at line 1 column 31"},
        {R"({"parameters":[[null, 1]]})", "trailing characters at line 1 column 23"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\xEF\xBB\xBF", "trailing characters at line 1 column 3"},
        {"\"avatar\"", "invalid type: string \"avatar\", expected struct RawConfig at line 1 column 8"},
        {R"(["a", "b", 1])", "invalid type: integer `1`, expected a boolean at line 1 column 12"},
        {R"(["a", "b", true, [], 5])", "trailing characters at line 1 column 22"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(parse_avatar_config(c.text)), "parse avatar OSC JSON: " + c.error) << c.text;
}

// The record is checked as the text is read: a fault of the record that
// comes before a syntax error is the one reported, and a syntax error that
// comes first wins over a record fault after it.
TEST(AvatarConfigParse, TheFirstFaultInTheTextIsReported) {
    struct Case {
        std::string text;
        std::string error;
    };
    // In the first case the second `id` ends at column 14 and is reported although the broken
    // `tru` follows. With `x` holding `tru` before a wrong `id`, the syntax error at column 9
    // wins, even though `x` is an unknown key.
    const Case cases[] = {
        {R"({"id":"a","id":"b","z":tru})", "duplicate field `id` at line 1 column 14"},
        {R"({"id":1} x)", "invalid type: integer `1`, expected a string at line 1 column 7"},
        {R"({"id":"a","id")", "duplicate field `id` at line 1 column 14"},
        {R"({"id":"a","id" 5})", "duplicate field `id` at line 1 column 15"},
        {R"({"parameters":[{"input":[1,)", "invalid type: integer `1`, expected a string at line 1 column 26"},
        {R"({"fullFaceTracking":[1, 2)", "invalid type: sequence, expected a boolean at line 1 column 20"},
        {R"({"parameters":[{"input":{"address":"/a")", "EOF while parsing an object at line 1 column 39"},
        {R"({"parameters":[{"input":{}}, tru]})", "missing field `address` at line 1 column 26"},
        {R"({"x":tru, "id":1})", "expected ident at line 1 column 9"},
        {R"({"id":"a", "id":)", "duplicate field `id` at line 1 column 15"},
        {R"({"name":"n",)", "EOF while parsing a value at line 1 column 12"},
        {R"({"id":5)", "invalid type: integer `5`, expected a string at line 1 column 7"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(parse_avatar_config(c.text)), "parse avatar OSC JSON: " + c.error) << c.text;
}

TEST(AvatarConfigRead, EncodingsGiveTheSameRecord) {
    auto expected = read_avatar_config(kData / "utf8.json");
    ASSERT_TRUE(expected.ok()) << error_of(expected);
    EXPECT_EQ(expected->id, "avtr_3f2a9c1e-0000-4000-8000-000000000001");
    // The bytes C3 A9 are é in UTF-8. The name is held as UTF-8 whatever encoding the file used,
    // which the loop below relies on when it compares whole records.
    EXPECT_EQ(expected->name, "Fox \xC3\xA9t\xC3\xA9");
    EXPECT_THAT(expected->parameters,
                ElementsAre(Pair("Emote", ParamType::Int), Pair("EyeTrackingActive", ParamType::Bool),
                            Pair("FT/v2/JawOpen", ParamType::Float)));
    // The double-mark file is expected to read, although parse_avatar_config refuses two marks:
    // reading from a file has to take one off before the parser takes the other.
    for (const char* file : {"utf8_bom.json", "utf8_double_bom.json", "utf16le_bom.json", "utf16be_bom.json",
                             "utf16le.json"}) {
        auto r = read_avatar_config(kData / file);
        ASSERT_TRUE(r.ok()) << file << ": " << error_of(r);
        EXPECT_EQ(*r, *expected) << file;
    }
}

TEST(AvatarConfigRead, FixturesWithStructure) {
    auto arrays = read_avatar_config(kData / "array_forms.json");
    ASSERT_TRUE(arrays.ok()) << error_of(arrays);
    EXPECT_EQ(arrays->id, "avtr_arr");
    // A name that is not given is kept apart from one that is given as text.
    EXPECT_EQ(arrays->name, std::nullopt);
    EXPECT_THAT(arrays->parameters, ElementsAre(Pair("EyeX", ParamType::Bool), Pair("JawOpen", ParamType::Float)));

    // Nesting within the parser's limit is accepted; too_deep.json in the next test is the case
    // beyond it.
    auto deep = read_avatar_config(kData / "deep_nesting.json");
    ASSERT_TRUE(deep.ok()) << error_of(deep);
    EXPECT_EQ(deep->id, "avtr_deep");
}

TEST(AvatarConfigRead, FailuresCarryThePath) {
    struct Case {
        const char* file;
        std::string cause;
    };
    const Case cases[] = {
        {"empty.json", "EOF while parsing a value at line 1 column 0"},
        {"duplicate_id.json", "duplicate field `id` at line 3 column 6"},
        {"trailing_comma.json", "trailing comma at line 4 column 3"},
        {"too_deep.json", "recursion limit exceeded at line 1 column 159"},
    };
    for (const auto& c : cases) {
        const fs::path path = kData / c.file;
        // The path is put around the parse error as an outer link of the chain, so the cause keeps
        // its own wording and position.
        EXPECT_EQ(error_of(read_avatar_config(path)),
                  "in " + mv_base::path_text(path) + ": parse avatar OSC JSON: " + c.cause);
    }
}

class AvatarConfigFiles : public testing::Test {
protected:
    void SetUp() override {
        // Naming the folder after the running test keeps the tests from sharing files. It is
        // removed first as well, since a run that was killed never reached TearDown.
        m_dir = fs::path(MIRAVA_BINARY_DIR) / "avatar_config_test" /
                testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
};

TEST_F(AvatarConfigFiles, RefusesWhatIsNotARegularFile) {
    const fs::path fifo = m_dir / "fifo.json";
    // No process opens the writing end, so an ordinary blocking open for reading would hang the
    // test here. The refusal must come without such a wait.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_of(read_avatar_config(fifo)), "reading " + mv_base::path_text(fifo) + ": not a regular file");
    EXPECT_EQ(error_of(read_avatar_config(m_dir)), "reading " + mv_base::path_text(m_dir) + ": not a regular file");
    // This device never reports an end, so a reader that did not check the file type could not
    // simply read until the end.
    EXPECT_EQ(error_of(read_avatar_config("/dev/zero")), "reading /dev/zero: not a regular file");
}

TEST_F(AvatarConfigFiles, RefusesOversizedAndUndecodableFiles) {
    const fs::path big = m_dir / "big.json";
    { std::ofstream(big) << "{}"; }
    // The stream above is a temporary in its own block, closed before this call. Growing the file
    // to 4194304 + 1 bytes gives the smallest size that is refused.
    fs::resize_file(big, kAvatarConfigMaxBytes + 1);
    EXPECT_EQ(error_of(read_avatar_config(big)),
              "reading " + mv_base::path_text(big) + ": file too large (4194305 bytes, at most 4194304)");

    const fs::path bad = m_dir / "bad.json";
    { std::ofstream(bad, std::ios::binary) << "{\"id\":\"\xff\"}"; }
    // The byte FF cannot occur in UTF-8. Only the start of the message is compared, which leaves
    // room for detail after it.
    EXPECT_THAT(error_of(read_avatar_config(bad)),
                testing::StartsWith("decoding " + mv_base::path_text(bad) + ": not valid UTF-8 or UTF-16 text"));

    const fs::path missing = m_dir / "missing.json";
    auto r = read_avatar_config(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "reading " + mv_base::path_text(missing));
    // The system's error code stays with the error, so a caller can tell a missing file from other
    // failures without reading the text.
    EXPECT_EQ(r.error().os_code(), ENOENT);
}

}  // namespace
}  // namespace mv_consumers
