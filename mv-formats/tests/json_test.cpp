/*
 * Pins down how JSON text is parsed, how numbers are classified, how objects are searched and how
 * records are read from parsed values. Most tests run a table of inputs through a helper that
 * flattens the outcome to one string, so success and failure compare alike. The exact message and
 * position are part of what is checked. The record tests go through a small sample struct whose
 * reader shows the field visitor in use.
 */
#include "mv_formats/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace mv_formats {

using namespace mv_base;
namespace {

// Success comes back as a marker string, so an input that wrongly parses shows up as an ordinary
// mismatch in the caller's comparison. The error kind is checked here for each failing input.
std::string parse_error(std::string_view text) {
    auto r = parse_json(text);
    if (r.ok()) return "<ok>";
    EXPECT_EQ(r.error().kind(), ErrorKind::Json);
    return format_error_chain(r.error());
}

struct SyntaxCase {
    std::string text;
    std::string error;
};

TEST(JsonSyntax, ErrorsNameWhatIsWrongAndWhere) {
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n  ", "EOF while parsing a value at line 2 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[,]", "expected value at line 1 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\n\n  ]", "trailing characters at line 3 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trxe", "expected ident at line 1 column 3"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\", "EOF while parsing a string at line 1 column 3"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{\"a\":\n  [1,\n   2,]}", "trailing comma at line 3 column 6"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
}

// The cases sit on both sides of each integer limit: 18446744073709551615 is still Unsigned and
// one more turns into Float, as does one below -9223372036854775808. A fraction or exponent makes
// a Float even when the value is whole. Overflow is an error in the syntax table, while underflow
// such as 1E-400 quietly becomes zero.
TEST(JsonValues, IntegerKindsStayApart) {
    struct NumberCase {
        std::string text;
        JsonKind kind;
        double as_double;
    };
    const NumberCase cases[] = {
        {"0", JsonKind::Unsigned, 0},
        {"18446744073709551615", JsonKind::Unsigned, 18446744073709551615.0},
        {"18446744073709551616", JsonKind::Float, 18446744073709551616.0},
        {"-1", JsonKind::Signed, -1},
        {"-9223372036854775808", JsonKind::Signed, -9223372036854775808.0},
        {"-9223372036854775809", JsonKind::Float, -9223372036854775809.0},
        {"-0", JsonKind::Float, -0.0},
        {"7.0", JsonKind::Float, 7.0},
        {"7e0", JsonKind::Float, 7.0},
        {"1E-400", JsonKind::Float, 0.0},
        {"2.5e-3", JsonKind::Float, 0.0025},
    };
    for (const auto& c : cases) {
        auto v = parse_json(c.text);
        // The assertion ends the test on a failed parse, because the lines after it dereference
        // the result.
        ASSERT_TRUE(v.ok()) << c.text << ": " << format_error_chain(v.error());
        EXPECT_EQ(v->kind(), c.kind) << c.text;
        // Equality cannot tell -0.0 from 0.0, so the sign of "-0" gets its own check after the
        // loop.
        EXPECT_EQ(v->number(), c.as_double) << c.text;
    }
    // The limits are checked again as integers, since a double cannot hold them all:
    // 18446744073709551615 rounds up to 2^64.
    EXPECT_EQ(*parse_json("18446744073709551615")->as_unsigned(), UINT64_MAX);
    EXPECT_EQ(*parse_json("-9223372036854775808")->as_signed(), INT64_MIN);
    EXPECT_TRUE(std::signbit(*parse_json("-0")->as_float()));
    // A value built from an int is classified by its sign, matching what the parser does with 5
    // and -5.
    EXPECT_EQ(JsonValue(5).kind(), JsonKind::Unsigned);
    EXPECT_EQ(JsonValue(-5).kind(), JsonKind::Signed);
}

TEST(JsonValues, StringsDecodeEscapes) {
    // In a raw string the backslashes reach the parser as JSON escapes. The pair D83D DE00
    // combines to U+1F600, which is the four bytes F0 9F 98 80, and 00e9 becomes the two bytes C3
    // A9.
    auto v = parse_json(R"("a\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v->as_string(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonValues, ObjectsKeepDocumentOrderAndRepeatedKeys) {
    auto v = parse_json(R"( {"b": 1, "a": [true, null], "b": "x", "Mixed": 2} )");
    ASSERT_TRUE(v.ok());
    const auto& obj = *v->as_object();
    ASSERT_EQ(obj.size(), 4u);
    EXPECT_EQ(obj[0].key, "b");
    EXPECT_EQ(obj[1].key, "a");
    EXPECT_EQ(obj[2].key, "b");
    // Among repeated keys find returns the last one, the "x" and not the 1.
    EXPECT_EQ(*v->find("b")->as_string(), "x");
    EXPECT_EQ(v->find("mixed"), nullptr);
    EXPECT_EQ(*v->find_ignore_ascii_case("mixed")->as_unsigned(), 2u);
    EXPECT_EQ(v->find_ignore_ascii_case("nope"), nullptr);

    JsonValue collapsed = *v;
    // Collapsing keeps the place of the first "b" but takes the value of the last, so the four
    // entries become b, a, Mixed.
    collapsed.collapse_repeated_keys();
    const auto& c = *collapsed.as_object();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].key, "b");
    EXPECT_EQ(*c[0].value.as_string(), "x");
    EXPECT_EQ(c[1].key, "a");
    EXPECT_EQ(c[2].key, "Mixed");
}

// Wraps the number 1 in the given number of arrays or objects: nested(2) is [[1]], and with
// objects set it is {"k":{"k":1}}.
std::string nested(size_t levels, bool objects = false) {
    std::string s;
    for (size_t i = 0; i < levels; ++i) s += objects ? "{\"k\":" : "[";
    s += "1";
    for (size_t i = 0; i < levels; ++i) s += objects ? "}" : "]";
    return s;
}

TEST(JsonNesting, AcceptsDepthLimitAndRefusesOneMore) {
    EXPECT_TRUE(parse_json(nested(127)).ok());
    EXPECT_TRUE(parse_json(nested(127, true)).ok());
    EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
    // Each opening {"k": takes 5 bytes, so the 128th brace stands at 127 * 5 + 1 = 636.
    EXPECT_EQ(parse_error(nested(128, true)), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonNesting, HugeDepthFailsWithoutExhaustingTheStack) {
    // Nothing here is ever closed, yet the error names column 128 and not the end of input, which
    // shows that parsing stops at the limit.
    const std::string deep(4'000'000, '[');
    EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
    std::string mixed;
    for (int i = 0; i < 1'000'000; ++i) mixed += "{\"a\":[";
    // Arrays and objects alternate here, so the two must share one depth count. The column is left
    // open.
    EXPECT_THAT(parse_error(mixed), testing::StartsWith("recursion limit exceeded at line 1 column "));
}

// The found text keeps the number kinds apart: 7 is an integer and 7.0 a floating point value.
// Floats are spelled out without an exponent, and whole ones end in ".0".
TEST(JsonErrors, DescribeFoundValues) {
    struct Case {
        std::string text;
        std::string found;
    };
    const Case cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"7", "integer `7`"},
        {"-7", "integer `-7`"},
        {"7.0", "floating point `7.0`"},
        {"7.5", "floating point `7.5`"},
        {"1e21", "floating point `1000000000000000000000.0`"},
        {"1e-7", "floating point `0.0000001`"},
        {"-0", "floating point `-0.0`"},
        {R"("a\"b\n")", R"(string "a\"b\n")"},
        {"[]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) {
        auto v = parse_json(c.text);
        ASSERT_TRUE(v.ok()) << c.text;
        EXPECT_EQ(json_unexpected(*v), c.found) << c.text;
    }
}

// A record with two required string fields and an optional boolean.
struct Endpoint {
    std::string address;
    std::string type;
    bool flag = false;
};

// Reads one Endpoint from an object or an array. The visitor passes each field's index in kFields,
// so the order of the names, the switch cases and the array form must stay in step.
Result<Endpoint> read_endpoint(const JsonValue& v) {
    static constexpr std::string_view kFields[] = {"address", "type", "flag"};
    // The 2 covers the leading fields that must be present, address and type; the tests below read
    // a record without flag and it stays false.
    const JsonRecordShape shape{"struct Endpoint", kFields, 2};
    Endpoint out;
    MV_TRY(visit_json_record(v, shape, [&](size_t field, const JsonValue& value) -> Result<void> {
        switch (field) {
        // On failure MV_TRY returns the error from the lambda, which ends the visit and reaches
        // the outer MV_TRY. The text is copied into a string of the record's own.
        case 0: out.address = std::string(MV_TRY(json_string(value))); break;
        case 1: out.type = std::string(MV_TRY(json_string(value))); break;
        default: out.flag = MV_TRY(json_bool(value)); break;
        }
        return ok();
    }));
    return out;
}

// A parse failure gets a prefix, so that a typo in a test input cannot pass for an error of the
// record reader.
std::string record_error(std::string_view text) {
    auto v = parse_json(text);
    if (!v) return "parse: " + format_error_chain(v.error());
    auto r = read_endpoint(*v);
    return r.ok() ? "<ok>" : format_error_chain(r.error());
}

TEST(JsonRecords, ReadObjectAndArrayForms) {
    // The keys come in another order than the fields, and the unknown "extra" with its nested
    // value is passed over without an error.
    auto v = parse_json(R"({"extra": {"deep": [[{}]]}, "type": "Float", "address": "/a"})");
    ASSERT_TRUE(v.ok());
    auto e = read_endpoint(*v);
    ASSERT_TRUE(e.ok()) << format_error_chain(e.error());
    EXPECT_EQ(e->address, "/a");
    EXPECT_EQ(e->type, "Float");
    EXPECT_FALSE(e->flag);

    // The parsed value is a temporary that ends with this statement, which is fine because
    // Endpoint owns its strings.
    auto a = read_endpoint(*parse_json(R"(["/b", "Int", true])"));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->address, "/b");
    EXPECT_TRUE(a->flag);
}

// A scalar of the wrong type is reported at its last byte: null ends at column 15. A wrong array
// is reported just before it opens, at column 11. A repeated key is reported at the end of its
// second appearance, and a missing field at the closing brace.
TEST(JsonRecords, ShapeErrorsNameTheFieldAndPosition) {
    const SyntaxCase cases[] = {
        {R"({"address":"/a","address":"/b","type":"x"})", "duplicate field `address` at line 1 column 25"},
        {R"({"type":"x"})", "missing field `address` at line 1 column 12"},
        {R"({})", "missing field `address` at line 1 column 2"},
        {R"({"address":null,"type":"x"})", "invalid type: null, expected a string at line 1 column 15"},
        {R"({"address":[1],"type":"x"})", "invalid type: sequence, expected a string at line 1 column 11"},
        {R"({"address":"/a","type":"x","flag":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 39"},
        {R"(["/a"])", "invalid length 1, expected struct Endpoint with 3 elements at line 1 column 6"},
        {R"(["/a","x",false, 5])", "trailing characters at line 1 column 18"},
        {"null", "invalid type: null, expected struct Endpoint at line 1 column 4"},
        {"\n  {\"address\" :1}", "invalid type: integer `1`, expected a string at line 2 column 15"},
    };
    for (const auto& c : cases) EXPECT_EQ(record_error(c.text), c.error) << "input: " << c.text;
}

// The record is also wrong further on, with a repeated address and no type. The bad flag at column
// 9 is reported because fields are converted as they are met, before the rest of the object is
// checked.
TEST(JsonRecords, FirstFailureInDocumentOrderWins) {
    EXPECT_EQ(record_error(R"({"flag":1,"address":"/a","address":"/b"})"),
              "invalid type: integer `1`, expected a boolean at line 1 column 9");
}

}  // namespace
}  // namespace mv_formats
