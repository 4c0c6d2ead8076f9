// The headset's records: defaults, ranges, the array form and the exact texts.
#include <gtest/gtest.h>

#include "mv_formats/json.hpp"
#include "mv_link/records.hpp"

namespace mv_link {
namespace {

using mv_formats::JsonValue;

// JSON texts become hello, capability and stream records, and the tests check both the values and
// the exact wording of failures. json parses the text first and reports a broken sample as a test
// failure, going on with a default value instead of reading a result that isn't there. The record
// readers therefore see a parsed value and no text, which is why their errors carry no line or
// column. error_of then turns any result into a string that can be compared directly.
JsonValue json(std::string_view text) {
    auto v = mv_formats::parse_json(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(*v) : JsonValue();
}

// Success gives "ok", so a record accepted by mistake shows up as a plain text mismatch.
template <class T>
std::string error_of(const mv_base::Result<T>& r) {
    return r.ok() ? "ok" : mv_base::format_error_chain(r.error());
}

TEST(HexFields, WriteLowerCaseAndReadEitherCase) {
    const uint8_t bytes[] = {0x00, 0xAB, 0x0F};
    EXPECT_EQ(hex_lower(bytes), "00ab0f");
    EXPECT_EQ(hex_lower({}), "");
    // 64 digits make 32 bytes; the mixed text must give the same bytes as the upper-case one.
    const std::string upper(64, 'A'), mixed = std::string(32, 'a') + std::string(32, 'A');
    auto from_upper = hex_bytes(upper, 32);
    ASSERT_TRUE(from_upper.ok());
    EXPECT_EQ(hex_lower(*from_upper), std::string(64, 'a'));
    EXPECT_EQ(*hex_bytes(mixed, 32), *from_upper);
    // Sixteen bytes need exactly 32 digits: one fewer, one more, and the right length with a
    // letter that isn't a hex digit.
    for (const std::string& bad : {std::string(31, '0'), std::string(33, '0'), std::string(30, '0') + "g0"})
        EXPECT_EQ(error_of(hex_bytes(bad, 16)), "expected 16 hex-encoded bytes") << bad;
    // The number in the message is the byte count asked for, not the length of the text.
    EXPECT_EQ(error_of(hex_bytes(std::string(63, '0'), 32)), "expected 32 hex-encoded bytes");
}

TEST(HeadsetHelloRecord, MissingMembersTakeTheirDefaults) {
    auto hello = headset_hello_from_json(json("{}"));
    ASSERT_TRUE(hello.ok());
    EXPECT_EQ(*hello, HeadsetHello{});
    // Null counts as absent only for optional members such as this one; for `sid` it is an error,
    // as the table of failures shows.
    auto absent = headset_hello_from_json(json(R"({"paired_to":null})"));
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->paired_to);
}

TEST(HeadsetHelloRecord, ReadsEveryMemberInBothForms) {
    const std::string nonce = "00112233445566778899AABBCCDDEEFF";
    // The unknown member `x` is passed over, whatever it contains, and fps is given as an integer.
    auto object = headset_hello_from_json(json(R"({"proto":"mv-link","v":1,"name":"Frame","version":"0.9","sid":"S1",
        "nonce_hs":")" + nonce + R"(","paired_to":"pc","busy":true,"capabilities":[{"name":"eyes","fps":30}],"x":{"y":[]}})"));
    ASSERT_TRUE(object.ok()) << error_of(object);
    EXPECT_EQ(object->proto, "mv-link");
    EXPECT_EQ(object->v, 1u);
    // The digits went in with upper-case letters; the bytes keep no trace of that.
    EXPECT_EQ(hex_lower(object->nonce_hs), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(object->paired_to, "pc");
    EXPECT_TRUE(object->busy);
    ASSERT_EQ(object->capabilities.size(), 1u);
    EXPECT_EQ(object->capabilities[0].fps, 30.0f);
    // The array form has no names, so the values must stand in the order of the record's members.
    // fps is 30.0 here and 30 above, and both must read alike.
    auto array = headset_hello_from_json(json(R"(["mv-link",1,"Frame","0.9","S1",")" + nonce +
                                              R"(","pc",true,[{"name":"eyes","fps":30.0}]])"));
    ASSERT_TRUE(array.ok()) << error_of(array);
    // Comparing whole records also covers version and sid, which have no check of their own above.
    EXPECT_EQ(*array, *object);
}

TEST(CapabilityRecord, ArrayFormAndUnknownKeys) {
    // A short array is accepted: two of the eight members are given and the rest stay at their
    // defaults.
    auto pair = capability_from_json(json(R"(["eyes","camera"])"));
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(pair->name, "eyes");
    EXPECT_EQ(pair->kind, "camera");
    EXPECT_FALSE(pair->width);
    // Unknown keys, even repeated and however nested, read as absent.
    auto unknown = capability_from_json(json(R"({"Name":{"a":[1]},"Name":2,"name":"face"})"));
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(unknown->name, "face");
}

TEST(ConfiguredStreamRecord, ErrorMeansRefusedEvenWhenEmpty) {
    EXPECT_FALSE(configured_stream_from_json(json(R"({"error":null})"))->refused());
    EXPECT_FALSE(configured_stream_from_json(json(R"({})"))->refused());
    // An empty text still refuses the stream: what counts is that `error` is there and not null,
    // never what it says.
    EXPECT_TRUE(configured_stream_from_json(json(R"({"error":""})"))->refused());
    // 255 is the highest channel that fits; the table below has 256 fail.
    auto stream = configured_stream_from_json(json(R"({"name":"face","channel":255,"width":400,"height":400,"fps":60})"));
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(stream->channel, 255);
    EXPECT_EQ(stream->width, 400u);
    EXPECT_EQ(stream->fps, 60.0f);
}

TEST(HeadsetRecords, FailuresNameTheProblemWithoutAPosition) {
    struct Case {
        // Picks the reader in the loop below; any text other than the first two names means a
        // stream.
        const char* record;  // hello, capability or stream
        std::string text;
        std::string error;
    };
    // One digit short of the 32 that a 16-byte nonce needs.
    const std::string nonce31(31, '0');
    // Array elements are read in order and the length is judged last. Ten numbers therefore fail
    // on the first, which should be a string, and "invalid length 10" appears only once the nine
    // expected elements have all been read without error.
    const Case cases[] = {
        {"hello", R"({"sid":null})", "invalid type: null, expected a string"},
        {"hello", R"({"busy":null})", "invalid type: null, expected a boolean"},
        {"hello", R"({"busy":"true"})", "invalid type: string \"true\", expected a boolean"},
        {"hello", R"({"nonce_hs":")" + nonce31 + R"("})", "expected 16 hex-encoded bytes"},
        {"hello", R"({"nonce_hs":5})", "invalid type: integer `5`, expected a string"},
        {"hello", R"({"v":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {"hello", R"({"v":-1})", "invalid value: integer `-1`, expected u32"},
        {"hello", R"({"v":1.0})", "invalid type: floating point `1.0`, expected u32"},
        {"hello", R"({"v":null})", "invalid type: null, expected u32"},
        {"hello", R"({"capabilities":{}})", "invalid type: map, expected a sequence"},
        {"hello", R"({"capabilities":null})", "invalid type: null, expected a sequence"},
        {"hello", R"({"capabilities":["eyes"]})", "invalid type: string \"eyes\", expected struct Capability"},
        {"hello", R"([1,2,3,4,5,6,7,8,9,10])", "invalid type: integer `1`, expected a string"},
        {"hello", R"(["","0","","","","00000000000000000000000000000000",null,false,[],10])",
         "invalid type: string \"0\", expected u32"},
        {"hello", R"(["",0,"","","","00000000000000000000000000000000",null,false,[],10])",
         "invalid length 10, expected 9 elements in sequence"},
        {"hello", "7", "invalid type: integer `7`, expected struct HeadsetHello"},
        {"capability", R"({"fps":"30"})", "invalid type: string \"30\", expected f32"},
        {"capability", R"({"schema":65536})", "invalid value: integer `65536`, expected u16"},
        {"capability", R"({"name":"a","name":"a"})", "duplicate field `name`"},
        {"capability", R"({"codecs":[1]})", "invalid type: integer `1`, expected a string"},
        {"capability", R"(["a","b",null,null,null,null,null,[],9])", "invalid length 9, expected 8 elements in sequence"},
        {"stream", R"({"channel":256})", "invalid value: integer `256`, expected u8"},
        {"stream", R"({"channel":null})", "invalid type: null, expected u8"},
        {"stream", R"({"quality":300})", "invalid value: integer `300`, expected u8"},
        {"stream", R"(["",0,"","",0,"",null,null,null,null,null,12])",
         "invalid length 12, expected 11 elements in sequence"},
        {"stream", "null", "invalid type: null, expected struct ConfiguredStream"},
    };
    for (const auto& c : cases) {
        // Named, so that the parsed value outlives whichever reader is called on it.
        const JsonValue value = json(c.text);
        std::string got;
        if (std::string_view(c.record) == "hello") got = error_of(headset_hello_from_json(value));
        else if (std::string_view(c.record) == "capability") got = error_of(capability_from_json(value));
        else got = error_of(configured_stream_from_json(value));
        EXPECT_EQ(got, c.error) << c.record << " " << c.text;
    }
    // Accepted edges of the same ranges.
    EXPECT_EQ(headset_hello_from_json(json(R"({"v":4294967295})"))->v, 4294967295u);
    EXPECT_EQ(capability_from_json(json(R"({"schema":65535})"))->schema, 65535);
    // An integer is welcome where a float is expected, though `v` above doesn't take 1.0 for 1.
    EXPECT_EQ(capability_from_json(json(R"({"fps":30})"))->fps, capability_from_json(json(R"({"fps":30.0})"))->fps);
    // Null leaves this optional number unset, while a text such as "30" is a type error.
    EXPECT_FALSE(capability_from_json(json(R"({"fps":null})"))->fps);
}

}  // namespace
}  // namespace mv_link
