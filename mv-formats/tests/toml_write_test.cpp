// test-labels: peer
#include "mv_formats/toml_write.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mv_formats/toml_read.hpp"

namespace mv_formats {

using namespace mv_base;
namespace {

using ::testing::HasSubstr;

// Any of the three parts may be absent, and no combination is rejected here, so the refusal test
// can build invalid datetimes too.
TomlDatetime dt(std::optional<TomlDate> date, std::optional<TomlTime> time,
                std::optional<TomlOffset> offset = std::nullopt) {
    return TomlDatetime{date, time, offset};
}

// Everything the writer has to get right in one table: awkward keys and
// texts, extreme numbers, every datetime form, nesting of every kind.
TomlTable tricky_table(bool with_nan) {
    TomlTable strings;
    strings[""] = "";
    strings["bare_key-1"] = "line1\nline2\r\n";
    strings["with space"] = "\"quoted\" and 'single'";
    strings["dot.ted"] = "back\\slash\\";
    strings["quote\""] = "tab\there";
    // The length 8 carries the text past its embedded NUL.
    strings["back\\slash"] = std::string("nul\0byte", 8);
    strings["ключ"] = "emoji 😀 and é";
    strings["tab\tkey"] = "\x7F del \x1F unit \x1B esc \b\f";
    // The literal is split because the "c" of "ctl" is a hex digit and would extend the \x01
    // escape.
    strings[std::string("\x01" "ctl")] = "'''\"\"\"";
    strings["A"] = "C:\\Program Files\\mirava\\lip \"v2\".onnx";
    strings["a"] = "  spaces  ";
    strings["123"] = "digits";
    strings["-"] = "#not a comment";

    TomlTable numbers;
    numbers["imin"] = std::numeric_limits<int64_t>::min();
    numbers["imax"] = std::numeric_limits<int64_t>::max();
    numbers["izero"] = 0;
    numbers["f1"] = 1.0;
    numbers["fhalf"] = 0.5;
    numbers["fnegzero"] = -0.0;
    numbers["fbig"] = 1e300;
    // The smallest positive double, a subnormal, which is lost if digits are dropped on the way.
    numbers["fsub"] = 5e-324;
    numbers["ftenth"] = 0.1;
    numbers["f1e20"] = 1e20;
    numbers["fneg"] = -123456.789;
    numbers["finf"] = std::numeric_limits<double>::infinity();
    numbers["fminf"] = -std::numeric_limits<double>::infinity();
    // NaN is optional because a table holding one never equals itself, which would defeat the
    // comparison in the reader round trip.
    if (with_nan) numbers["fnan"] = -std::numeric_limits<double>::quiet_NaN();
    numbers["t"] = true;
    numbers["f"] = false;

    TomlTable times;
    times["odt_z"] = dt(TomlDate{1979, 5, 27}, TomlTime{7, 32, 0, 0}, TomlOffset{true, 0});
    times["odt_zero"] = dt(TomlDate{1979, 5, 27}, TomlTime{7, 32, 0, 0}, TomlOffset{false, 0});
    times["odt_neg"] = dt(TomlDate{1979, 5, 27}, TomlTime{0, 32, 0, 999999000}, TomlOffset{false, -450});
    times["ldt"] = dt(TomlDate{2024, 2, 29}, TomlTime{23, 59, 59, 500000000});
    times["ld"] = dt(TomlDate{1, 1, 1}, std::nullopt);
    // 1000 nanoseconds is one microsecond, the finest step Python's datetime can hold.
    times["lt"] = dt(std::nullopt, TomlTime{0, 0, 0, 1000});

    TomlTable inner;
    inner["x"] = 1;
    TomlTable only_tables;
    only_tables["child"] = TomlTable{{"leaf", TomlValue(true)}};
    only_tables["empty child"] = TomlTable{};

    TomlTable root;
    root["strings"] = strings;
    root["numbers"] = numbers;
    root["times"] = times;
    root["plain"] = "top level";
    // Covers an empty array, mixed kinds, empty arrays nested three deep, and tables inside an
    // array, one of them empty.
    root["arrays"] = TomlArray{TomlArray{}, TomlArray{1, 2.5, "s", true},
                               TomlArray{TomlArray{TomlArray{}}}, TomlArray{inner, TomlTable{}}};
    root["rules"] = TomlArray{TomlTable{{"name", TomlValue("one")}, {"sub", TomlValue(inner)}},
                              TomlTable{{"name", TomlValue("two")}}};
    root["only tables"] = only_tables;
    root["empty"] = TomlTable{};
    root["inline in table"] = TomlTable{{"t", TomlValue(TomlTable{{"deeper", TomlValue(inner)}})},
                                        {"v", TomlValue(2)}};
    return root;
}

// A canonical description that both sides can print the same way: texts and
// keys in hex, floats by their bits, datetimes by their parts.
std::string hex(std::string_view bytes) {
    std::string out;
    // Where char is signed, bytes from 0x80 up are negative; the cast makes each come out as
    // exactly two hex digits.
    for (const char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return out;
}

// Declared ahead because tables and values describe each other recursively.
std::string describe(const TomlValue& v);

std::string describe_table(const TomlTable& t) {
    std::string out = "{";
    // Relies on the table walking its keys in byte order; the Python side sorts by encoded bytes
    // to match.
    for (const auto& [k, v] : t) out += hex(k) + ":" + describe(v) + ",";
    return out + "}";
}

std::string describe(const TomlValue& v) {
    switch (v.kind()) {
    case TomlValue::Kind::String: return "s" + hex(*v.as_string());
    case TomlValue::Kind::Integer: return fmt::format("i{}", *v.as_integer());
    case TomlValue::Kind::Float: {
        const double f = *v.as_float();
        // All NaNs collapse to one word, since sign and payload bits need not survive a round trip
        // through text.
        if (std::isnan(f)) return "fnan";
        uint64_t bits;
        // Comparing bits keeps -0.0 apart from 0.0 and leaves no room for rounding: 0.5 gives
        // f3fe0000000000000.
        std::memcpy(&bits, &f, sizeof bits);
        return fmt::format("f{:016x}", bits);
    }
    case TomlValue::Kind::Boolean: return *v.as_bool() ? "btrue" : "bfalse";
    case TomlValue::Kind::Datetime: {
        // Python reads microseconds and cannot tell Z from +00:00.
        const auto& d = *v.as_datetime();
        // Both slashes are written even when parts are absent, so the forms stay distinct: odt_neg
        // gives d1979-5-27/0:32:0.999999/-450 and lt gives d/0:0:0.1/.
        std::string out = "d";
        if (d.date) out += fmt::format("{}-{}-{}", d.date->year, d.date->month, d.date->day);
        out += "/";
        if (d.time)
            out += fmt::format("{}:{}:{}.{}", d.time->hour, d.time->minute, d.time->second,
                               d.time->nanosecond / 1000);
        out += "/";
        if (d.offset) out += fmt::format("{}", d.offset->minutes);
        return out;
    }
    case TomlValue::Kind::Array: {
        std::string out = "[";
        for (const auto& e : *v.as_array()) out += describe(e) + ",";
        return out + "]";
    }
    case TomlValue::Kind::Table: return describe_table(*v.as_table());
    }
    return "?";
}

// Must print exactly what describe() prints, so change both together. bool is tested before int
// because Python's bool is a subclass of int, and floats are packed big-endian so that their hex
// matches the number printed in C++.
constexpr const char* kPythonDescribe = R"PY(
import datetime, math, struct, sys, tomllib
def d(v):
    if isinstance(v, bool): return 'btrue' if v else 'bfalse'
    if isinstance(v, str): return 's' + v.encode().hex()
    if isinstance(v, int): return 'i%d' % v
    if isinstance(v, float):
        return 'fnan' if math.isnan(v) else 'f' + struct.pack('>d', v).hex()
    if isinstance(v, list): return '[' + ''.join(d(e) + ',' for e in v) + ']'
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode())
        return '{' + ''.join(k.encode().hex() + ':' + d(v[k]) + ',' for k in keys) + '}'
    date = tm = off = ''
    if isinstance(v, (datetime.date, datetime.datetime)) and not isinstance(v, datetime.time):
        date = '%d-%d-%d' % (v.year, v.month, v.day)
    if isinstance(v, datetime.datetime) or isinstance(v, datetime.time):
        tm = '%d:%d:%d.%d' % (v.hour, v.minute, v.second, v.microsecond)
    if isinstance(v, datetime.datetime) and v.tzinfo is not None:
        off = '%d' % (v.utcoffset() // datetime.timedelta(minutes=1))
    return 'd' + date + '/' + tm + '/' + off
with open(sys.argv[1], 'rb') as f:
    sys.stdout.write(d(tomllib.load(f)))
)PY";

std::string run_python_describe(const std::string& toml_text) {
    const auto dir = std::filesystem::path(MIRAVA_BINARY_DIR) / "test-tmp";
    std::filesystem::create_directories(dir);
    const auto toml_path = dir / "toml_write_roundtrip.toml";
    const auto script_path = dir / "toml_write_describe.py";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(toml_path, std::ios::binary) << toml_text;
    std::ofstream(script_path, std::ios::binary) << kPythonDescribe;
    // Standard error is merged into the output, so a Python traceback lands in the returned text
    // and shows up in the failed comparison.
    const std::string command = "/usr/bin/python3 '" + script_path.string() + "' '" + toml_path.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

TEST(TomlWrite, PythonReadsBackWhatTheWriterRenders) {
    // NaN can be included here because the comparison is between descriptions, not values.
    const auto table = tricky_table(true);
    auto text = render_toml_item(table);
    ASSERT_TRUE(text.ok()) << format_error_chain(text.error());
    EXPECT_EQ(run_python_describe(*text), describe_table(table)) << *text;
}

TEST(TomlWrite, OurReaderReadsBackEqualValues) {
    const auto table = tricky_table(false);
    auto text = render_toml_item(table);
    ASSERT_TRUE(text.ok());
    auto back = parse_toml_value(*text);
    ASSERT_TRUE(back.ok()) << format_error_chain(back.error()) << "\n" << *text;
    EXPECT_TRUE(toml_table_eq(*back, table)) << *text;

    // Inline and sectioned forms read back alike.
    auto inline_text = render_toml_inline_table(table);
    ASSERT_TRUE(inline_text.ok());
    // An inline table is a value rather than a document, so it is given the key v before parsing.
    auto inline_back = parse_toml_value("v = " + *inline_text);
    ASSERT_TRUE(inline_back.ok()) << format_error_chain(inline_back.error());
    EXPECT_TRUE(toml_value_eq(inline_back->at("v"), TomlValue(table)));
}

TEST(TomlWrite, LaysOutPlainEntriesThenSectionsInKeyOrder) {
    TomlTable t;
    t["b"] = "x";
    t["B"] = 1;
    t["u"] = TomlTable{{"v", TomlValue(TomlTable{{"d", TomlValue(1.0)}})}};
    t["t"] = TomlTable{{"c", TomlValue(true)}, {"lip", TomlValue(TomlTable{{"type", TomlValue("babble")}})}};
    t["arr"] = TomlArray{TomlTable{{"k", TomlValue(1)}}};
    auto text = render_toml_item(t);
    ASSERT_TRUE(text.ok());
    // Plain entries come first in byte order (B, arr, b), and an array of tables counts as plain
    // and is written inline. No [u] header appears, because u holds nothing but the subtable v.
    EXPECT_EQ(*text,
              "B = 1\n"
              "arr = [{ k = 1 }]\n"
              "b = \"x\"\n"
              "\n[t]\nc = true\n"
              "\n[t.lip]\ntype = \"babble\"\n"
              "\n[u.v]\nd = 1.0\n");

    const std::vector<std::string> at = {"providers", "my box"};
    auto nested = render_toml_table_at(*t.at("t").as_table(), at);
    ASSERT_TRUE(nested.ok());
    // The path prefixes the subtable headers and quotes "my box" for its space. The table's own
    // entries come without a header of their own, which is left to the caller.
    EXPECT_EQ(*nested, "c = true\n\n[providers.\"my box\".lip]\ntype = \"babble\"\n");
}

TEST(TomlWrite, WritesScalarsInTheirTomlForms) {
    struct Case {
        TomlValue value;
        std::string text;
    };
    // Whole floats keep a ".0" or an exponent so that they read back as floats. NaN loses its
    // sign, 120000000 nanoseconds shorten to .12, and 90 offset minutes become +01:30.
    const Case cases[] = {
        {1.0, "1.0"},
        {0.5, "0.5"},
        {-0.0, "-0.0"},
        {1e20, "1e+20"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {int64_t{-42}, "-42"},
        {"C:\\my models\\lip \"v2\".onnx", R"("C:\\my models\\lip \"v2\".onnx")"},
        {"a\x01" "b\x7F", R"("a\u0001b\u007F")"},
        {dt(TomlDate{1979, 5, 27}, TomlTime{7, 32, 0, 0}, TomlOffset{true, 0}), "1979-05-27T07:32:00Z"},
        {dt(TomlDate{1979, 5, 27}, TomlTime{7, 32, 0, 120000000}, TomlOffset{false, 90}),
         "1979-05-27T07:32:00.12+01:30"},
        {dt(std::nullopt, TomlTime{7, 32, 0, 0}), "07:32:00"},
        {TomlArray{}, "[]"},
        {TomlTable{}, "{}"},
        {TomlTable{{"a b", TomlValue(1)}}, R"({ "a b" = 1 })"},
    };
    for (const auto& c : cases) {
        auto text = render_toml_value(c.value);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, c.text);
    }
    EXPECT_EQ(toml_key_text("bare-Key_9"), "bare-Key_9");
    EXPECT_EQ(toml_key_text(""), "\"\"");
    EXPECT_EQ(toml_key_text("a.b"), "\"a.b\"");
}

TEST(TomlWrite, RefusesWhatTomlCannotHoldNamingTheKey) {
    TomlTable bad_text{{"outer", TomlValue(TomlTable{{"inner", TomlValue(TomlArray{"ok", "\xFF"})}})}};
    auto r = render_toml_item(bad_text);
    ASSERT_FALSE(r.ok());
    // The message gives the full path to the bad value, with array positions counted from zero:
    // "\xFF" is the second element.
    EXPECT_THAT(r.error().message(), HasSubstr("outer.inner[1]"));

    // 0xC3 opens a two-byte UTF-8 sequence that never completes, so the key itself is invalid.
    TomlTable bad_key{{"\xC3", TomlValue(1)}};
    EXPECT_FALSE(render_toml_item(bad_key).ok());

    // In turn: no parts at all, an offset without a date, month 13, a five-digit year, hour 24,
    // and a fraction that amounts to a whole second.
    const TomlValue bad_datetimes[] = {
        dt(std::nullopt, std::nullopt),
        dt(std::nullopt, TomlTime{1, 2, 3, 0}, TomlOffset{true, 0}),
        dt(TomlDate{2024, 13, 1}, std::nullopt),
        dt(TomlDate{10000, 1, 1}, std::nullopt),
        dt(std::nullopt, TomlTime{24, 0, 0, 0}),
        dt(std::nullopt, TomlTime{0, 0, 0, 1'000'000'000}),
    };
    for (const auto& v : bad_datetimes) EXPECT_FALSE(render_toml_value(v).ok()) << toml_datetime_text(*v.as_datetime());

    TomlValue deep = 1;
    // Wraps the integer in 300 arrays; nesting this deep has to come back as an error result.
    for (int i = 0; i < 300; ++i) deep = TomlArray{deep};
    EXPECT_FALSE(render_toml_value(deep).ok());
}

}  // namespace
}  // namespace mv_formats
