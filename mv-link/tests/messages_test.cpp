// The headset's messages read from bytes, and the PC's messages written.
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mv_link/messages.hpp"

namespace mv_link {
namespace {

using mv_formats::JsonValue;

// Raw records go through parse_to_pc, and outcome flattens whatever returns, a message or an error
// chain, into one line that a table can compare. Status members are free-form JSON, so dump walks
// them recursively and leaves plain values to json_unexpected, the wording the type errors use as
// well. In the other direction to_headset_json is held to exact bytes, and its floats are read
// back through parse_json to show that no precision is lost.
std::string dump(const JsonValue& v) {
    if (const auto* o = v.as_object()) {
        std::string out = "{";
        // The text already holds the opening brace, so a size above 1 means that a member came
        // before and a comma is due.
        for (const auto& m : *o) out += (out.size() > 1 ? "," : "") + m.key + ":" + dump(m.value);
        return out + "}";
    }
    if (const auto* a = v.as_array()) {
        std::string out = "[";
        for (const auto& e : *a) out += (out.size() > 1 ? "," : "") + dump(e);
        return out + "]";
    }
    return mv_formats::json_unexpected(v);
}

// One line per outcome, so a table can hold values and errors alike.
std::string outcome(std::string_view record) {
    auto r = parse_to_pc(record);
    if (!r) return "error: " + mv_base::format_error_chain(r.error());
    // There is one overload for each kind of message and no catch-all, so a kind added to the
    // variant won't compile here until it is described.
    struct Describe {
        std::string operator()(const to_pc::Hello& m) const { return "hello " + m.hello.name; }
        std::string operator()(const to_pc::PairOk& m) const { return "pair_ok " + hex_lower(m.token); }
        // The quotes make an empty reason visible, as a missing one becomes ''.
        std::string operator()(const to_pc::PairFail& m) const { return "pair_fail '" + m.reason + "'"; }
        std::string operator()(const to_pc::AuthOk& m) const { return fmt::format("auth_ok {}", m.session_id); }
        std::string operator()(const to_pc::AuthFail& m) const { return "auth_fail '" + m.reason + "'"; }
        std::string operator()(const to_pc::Configured& m) const {
            std::string out = "configured";
            // An absent number prints as 0, so a stream with only a name reads "eyes 0x0@0".
            for (const auto& s : m.streams)
                out += fmt::format(" {} {}x{}@{}", s.name, s.width.value_or(0), s.height.value_or(0), s.fps.value_or(0));
            return out;
        }
        std::string operator()(const to_pc::Status& m) const { return "status " + dump(JsonValue(m.members)); }
        std::string operator()(const to_pc::Log& m) const { return "log " + m.level + "/" + m.msg; }
        // The reason is optional here, so its absence prints differently from an empty text.
        std::string operator()(const to_pc::Bye& m) const { return "bye " + m.reason.value_or("(none)"); }
        std::string operator()(const to_pc::Unknown&) const { return "unknown"; }
    };
    return std::visit(Describe{}, *r);
}

// Two levels give [[]]. Inside a message 126 levels make 127 with the message itself and are read;
// 127 make 128 and are refused at the last opening bracket, column 21 + 127 = 148.
std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ParseToPc, MessagesAndTheirErrors) {
    // The token mixes cases on purpose: it is accepted and comes back in lower case.
    const std::string zeros(64, '0'), token = std::string(32, 'a') + std::string(32, 'B');
    struct Case {
        std::string record;
        std::string outcome;
    };
    // Columns count from 1: in the repeated `type` of the bye record, the second key's closing
    // quote is character 20. In the array form the tag isn't counted, so ["log","a","b","c"] has
    // length 3 where 2 are expected.
    const Case cases[] = {
        // The tag anywhere, exact, once.
        {R"({"streams":[{"name":"face","width":400,"height":400,"fps":60}],"type":"configured"})",
         "configured face 400x400@60"},
        {R"({"type":"Hello","a":{"b":[1,{"c":null}]},"a":2})", "unknown"},
        {R"({"type":"bye","type":"bye"})", "error: duplicate field `type` at line 1 column 20"},
        {R"({"reason":"x"})", "error: missing field `type` at line 1 column 14"},
        {R"({"type":1})", "error: invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"({"type":[1]})", "error: invalid type: sequence, expected variant identifier at line 1 column 8"},
        {R"("hello")", "error: invalid type: string \"hello\", expected internally tagged enum ToPc at line 1 column 7"},
        {"null", "error: invalid type: null, expected internally tagged enum ToPc at line 1 column 4"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
        {"{\"type\":\"bye\"}\n", "bye (none)"},
        {"{\"type\":\"bye\"} x", "error: trailing characters at line 1 column 16"},
        // Members: defaults, ranges, repeats; errors of this step carry no position.
        {R"({"type":"pair_ok"})", "pair_ok " + zeros},
        {R"({"type":"pair_ok","token":")" + token + R"("})", "pair_ok " + std::string(32, 'a') + std::string(32, 'b')},
        {R"({"type":"pair_ok","token":")" + zeros.substr(1) + R"("})", "error: expected 32 hex-encoded bytes"},
        {R"({"type":"pair_ok","token":")" + zeros + R"(0"})", "error: expected 32 hex-encoded bytes"},
        {R"({"type":"auth_ok"})", "auth_ok 0"},
        {R"({"type":"auth_ok","session_id":4294967295})", "auth_ok 4294967295"},
        {R"({"type":"auth_ok","session_id":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"auth_ok","session_id":-1})", "error: invalid value: integer `-1`, expected u32"},
        {R"({"type":"auth_ok","session_id":7.0})", "error: invalid type: floating point `7.0`, expected u32"},
        {R"({"type":"bye","reason":null})", "bye (none)"},
        {R"({"type":"pair_fail","reason":null})", "error: invalid type: null, expected a string"},
        {R"({"type":"auth_fail"})", "auth_fail ''"},
        {R"({"type":"log","level":"warn"})", "log warn/"},
        {R"({"type":"log","msg":"a","msg":"b"})", "error: duplicate field `msg`"},
        {R"({"type":"status"})", "status {}"},
        {R"({"type":"status","b":1,"a":{"x":1,"y":2,"x":3},"b":2})", "status {b:integer `2`,a:{x:integer `3`,y:integer `2`}}"},
        {R"({"type":"configured","streams":[{"name":"eyes"}],"extra":true})", "configured eyes 0x0@0"},
        {R"({"type":"hello","name":"Frame","sid":null})", "error: invalid type: null, expected a string"},
        // The array form.
        {R"(["pair_fail","busy"])", "pair_fail 'busy'"},
        {R"(["pair_fail","a","b"])", "error: invalid length 2, expected 1 element in sequence"},
        {R"(["log","a","b","c"])", "error: invalid length 3, expected 2 elements in sequence"},
        {R"(["whatever",1])", "error: invalid length 1, expected 0 elements in sequence"},
        {R"([])", "error: missing field `type` at line 1 column 2"},
        {R"(["status"])", "error: invalid type: sequence, expected a map"},
        {R"(["hello","mv-link",1,"Frame"])", "hello Frame"},
        // Nesting: the message is the first level.
        {R"({"type":"status","s":)" + nested(126) + "}", "status {s:" + nested(126) + "}"},
        {R"({"type":"status","s":)" + nested(127) + "}", "error: recursion limit exceeded at line 1 column 148"},
        // A fault of the message before a syntax error is the one reported.
        {R"({"type":"bye","type":tru})", "error: duplicate field `type` at line 1 column 20"},
        {R"({"type":"auth_ok","session_id":-1,)", "error: EOF while parsing a value at line 1 column 34"},
    };
    // Reading takes two steps. The first goes through the text and finds the tag, with positions
    // in its errors; the second reads the members, without them. So a repeated tag is reported
    // ahead of the bad `tru` after it, but a session_id of -1 gives way to the text ending early.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.record), c.outcome) << c.record;
}

TEST(ParseToPc, TagsCompareExactly) {
    EXPECT_EQ(to_pc_tag_from_str("hello"), 0u);
    // The nine known tags have the numbers 0 to 8, and 9 stands for anything else, the word
    // "unknown" included.
    EXPECT_EQ(to_pc_tag_from_str("bye"), 8u);
    for (const char* other : {"Hello", " hello", "hello ", "", "unknown"}) EXPECT_EQ(to_pc_tag_from_str(other), 9u);
}

TEST(ToHeadsetJson, ExactBytes) {
    // The name holds quotes to show escaping, and the nonce starts as all zeros.
    to_headset::Hello hello{"mv-link", 1, "Desk \"PC\"", "0011223344556677", {}};
    hello.nonce_pc[0] = 0xAB;
    // Setting the first and the last byte pins down the order and the full 16 bytes, 32 digits.
    hello.nonce_pc[15] = 0x01;
    EXPECT_EQ(to_headset_json(hello),
              R"({"type":"hello","proto":"mv-link","v":1,"name":"Desk \"PC\"","pc_id":"0011223344556677","nonce_pc":"ab000000000000000000000000000001"})");
    EXPECT_EQ(to_headset_json(to_headset::Pair{"123456"}), R"({"type":"pair","code":"123456"})");
    to_headset::Auth auth;
    auth.proof.fill(0xFF);
    EXPECT_EQ(to_headset_json(auth), R"({"type":"auth","proof":")" + std::string(64, 'f') + "\"}");
    // An empty list is still written, unlike the empty members of a single stream below.
    EXPECT_EQ(to_headset_json(to_headset::Configure{}), R"({"type":"configure","streams":[]})");
    // Empty texts and zeros are left out, so the first stream shrinks to its name and channel,
    // while the second shows the order of all members.
    EXPECT_EQ(to_headset_json(to_headset::Configure{{StreamRequest{.name = "eyes", .channel = 2, .codec = "", .quality = 0, .region = "", .max_fps = 0}, StreamRequest{"face", 3, "jpeg", 80, "left", 60}}}),
              R"({"type":"configure","streams":[{"name":"eyes","channel":2},{"name":"face","channel":3,"codec":"jpeg","quality":80,"region":"left","max_fps":60}]})");
    // NaN has no JSON form and becomes null, whereas an unset optional is left out: rtt_ms is
    // present here and fps is not.
    to_headset::Stats stats{10, 2, 5, std::numeric_limits<float>::quiet_NaN(), std::nullopt, 1234.5f, std::nullopt};
    EXPECT_EQ(to_headset_json(stats),
              R"({"type":"stats","frames_ok":10,"frames_dropped":2,"loss_permille":5,"rtt_ms":null,"kbps":1234.5})");
    // Written as 0.1, the short text for this float, not the longer digits it would have when
    // widened to a double.
    stats.rtt_ms = 0.1f;
    // Infinity also becomes null, and fps now takes its place between rtt_ms and kbps.
    stats.fps = std::numeric_limits<float>::infinity();
    EXPECT_EQ(to_headset_json(stats),
              R"({"type":"stats","frames_ok":10,"frames_dropped":2,"loss_permille":5,"rtt_ms":0.1,"fps":null,"kbps":1234.5})");
    EXPECT_EQ(to_headset_json(to_headset::Bye{}), R"({"type":"bye"})");
    EXPECT_EQ(to_headset_json(to_headset::Bye{"a\nb\x01"}), R"({"type":"bye","reason":"a\nb\u0001"})");
}

TEST(ToHeadsetJson, FloatsReadBackToTheSameValue) {
    // The list covers repeating fractions, both ends of the range and a value that needs rounding:
    // 16777217 is 2^24 + 1, which a float can only hold as 16777216.
    for (const float f : {0.1f, 1.0f / 3.0f, 16777217.0f, 1e-30f, -2.5e12f, std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::denorm_min()}) {
        to_headset::Stats stats;
        stats.rtt_ms = f;
        auto parsed = mv_formats::parse_json(to_headset_json(stats));
        // Stops the test before the parsed value is used, as there is none after an error.
        ASSERT_TRUE(parsed.ok());
        const auto back = parsed->find("rtt_ms")->number();
        ASSERT_TRUE(back);
        // Narrowing to float first means the text needs just enough digits to single out that
        // float; the comparison is then exact.
        EXPECT_EQ(static_cast<float>(*back), f);
    }
}

}  // namespace
}  // namespace mv_link
