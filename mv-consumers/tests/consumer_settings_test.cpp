/*
 * Holds the consumers' settings records to their tables: what each reader refuses and with which
 * message, what an empty table gives, and that written records read back unchanged. The last tests
 * go one step further, from settings to the sender built from them, and cover the mode text, the
 * prefixes and the avatar file. Messages and default tables are compared in full, so changing a
 * field's name, type or default means changing the expectations here too.
 */
#include "mv_consumers/consumer_settings.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "mv_formats/toml_value.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_consumers {
namespace {

using mv_formats::TomlArray;
using mv_formats::TomlTable;
using mv_formats::TomlValue;
using ::testing::StartsWith;

// Picks the reader in read_error, so that one list of cases can cover records of different types.
enum class Record { Vrchat, OscQuery, Console };

// The reader's message for `table` read as `record`, or "" when it reads.
std::string read_error(Record record, const TomlValue& value) {
    // Each reader returns a Result of its own record type, so the message is taken out inside each
    // branch. There is no default branch, which lets compilers warn about a record without a case.
    switch (record) {
    case Record::Vrchat: {
        auto r = VrchatSettings::from_toml(value);
        return r ? "" : r.error().message();
    }
    case Record::OscQuery: {
        auto r = VrchatOscQuerySettings::from_toml(value);
        return r ? "" : r.error().message();
    }
    case Record::Console: {
        auto r = ConsoleSettings::from_toml(value);
        return r ? "" : r.error().message();
    }
    }
    return "unreachable";
}

TEST(ConsumerSettings, ReadersRefuseWhatTheFieldTypesRefuseWithTheirMessages) {
    struct Case {
        Record record;
        TomlTable table;
        const char* message;
    };
    // A number of the right kind that does not fit is an invalid value, while another kind is an
    // invalid type: 70000 and -1 are integers outside u16, but 8.0 is refused for `bits` even
    // though it is whole. Keys are matched with their case, so `Host` is unknown, and the message
    // then lists the known ones.
    const Case cases[] = {
        {Record::Vrchat, {{"port", TomlValue(70000)}}, "invalid value: integer `70000`, expected u16 for key `port`"},
        {Record::Vrchat, {{"port", TomlValue(-1)}}, "invalid value: integer `-1`, expected u16 for key `port`"},
        {Record::Vrchat, {{"port", TomlValue("9000")}}, "invalid type: string \"9000\", expected u16 for key `port`"},
        {Record::Vrchat, {{"bits", TomlValue(8.0)}}, "invalid type: floating point `8.0`, expected u8 for key `bits`"},
        {Record::Vrchat, {{"bits", TomlValue(256)}}, "invalid value: integer `256`, expected u8 for key `bits`"},
        {Record::Vrchat,
         {{"native_eye", TomlValue("true")}},
         "invalid type: string \"true\", expected a boolean for key `native_eye`"},
        {Record::Vrchat, {{"rate_hz", TomlValue(true)}}, "invalid type: boolean `true`, expected f32 for key `rate_hz`"},
        {Record::Vrchat, {{"host", TomlValue(TomlArray{})}}, "invalid type: sequence, expected a string for key `host`"},
        {Record::Vrchat, {{"avatar", TomlValue(TomlTable{})}}, "invalid type: map, expected a string for key `avatar`"},
        {Record::Vrchat,
         {{"Host", TomlValue("127.0.0.1")}},
         "unknown field `Host`, expected one of `host`, `port`, `rate_hz`, `prefix`, `binary_prefix`, `mode`, "
         "`bits`, `avatar`, `native_eye`"},
        {Record::OscQuery,
         {{"host", TomlValue("127.0.0.1")}},
         "unknown field `host`, expected one of `rate_hz`, `prefix`, `binary_prefix`, `native_eye`"},
        {Record::Console, {{"rate_hz", TomlValue(1.0)}}, "unknown field `rate_hz`, expected `interval_ms` or `threshold`"},
        {Record::Console,
         {{"interval_ms", TomlValue(-5)}},
         "invalid value: integer `-5`, expected u64 for key `interval_ms`"},
        // Keys are read in byte order, so the first failing key is the one reported.
        {Record::Console,
         {{"threshold", TomlValue("x")}, {"interval_ms", TomlValue("y")}},
         "invalid type: string \"y\", expected u64 for key `interval_ms`"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_error(c.record, TomlValue(c.table)), c.message);

    // A value that is no table at all is refused as a whole, so the message names the record and
    // has no key.
    EXPECT_EQ(read_error(Record::Vrchat, TomlValue(5)), "invalid type: integer `5`, expected struct VrchatSettings");
    EXPECT_EQ(read_error(Record::OscQuery, TomlValue("x")),
              "invalid type: string \"x\", expected struct VrchatOscQuerySettings");
    EXPECT_EQ(read_error(Record::Console, TomlValue(TomlArray{})), "invalid type: sequence, expected struct ConsoleSettings");
}

TEST(ConsumerSettings, AnEmptyTableReadsAsTheDefaultsAndTheDefaultsWriteTheirTables) {
    // These values are written out rather than taken from a default record, so a changed default
    // fails here.
    const auto v = VrchatSettings::from_toml(TomlTable{});
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->host, "127.0.0.1");
    EXPECT_EQ(v->port, 9000);
    EXPECT_EQ(v->rate_hz, 100.0f);
    EXPECT_EQ(v->prefix, "FT/v2/");
    EXPECT_EQ(v->binary_prefix, "");
    EXPECT_EQ(v->mode, "float");
    EXPECT_EQ(v->bits, 8);
    EXPECT_EQ(v->avatar, "");
    EXPECT_TRUE(v->native_eye);

    const TomlTable vrchat{{"avatar", TomlValue("")},      {"binary_prefix", TomlValue("")},
                           {"bits", TomlValue(8)},         {"host", TomlValue("127.0.0.1")},
                           {"mode", TomlValue("float")},   {"native_eye", TomlValue(true)},
                           {"port", TomlValue(9000)},      {"prefix", TomlValue("FT/v2/")},
                           {"rate_hz", TomlValue(100.0)}};
    // The writer puts in fields that still hold their defaults too; leaving one out would make the
    // tables differ.
    EXPECT_TRUE(mv_formats::toml_table_eq(VrchatSettings{}.to_toml().value(), vrchat));

    const TomlTable oscquery{{"binary_prefix", TomlValue("")},
                             {"native_eye", TomlValue(true)},
                             {"prefix", TomlValue("FT/v2/")},
                             {"rate_hz", TomlValue(100.0)}};
    EXPECT_TRUE(mv_formats::toml_table_eq(VrchatOscQuerySettings{}.to_toml().value(), oscquery));
    const auto q = VrchatOscQuerySettings::from_toml(TomlTable{});
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->rate_hz, 100.0f);
    EXPECT_TRUE(q->native_eye);

    // The threshold is written widened from 32 bits, not as the text 0.05.
    const TomlTable console = ConsoleSettings{}.to_toml().value();
    EXPECT_EQ(*console.at("interval_ms").as_integer(), 1000);
    // The nearest 32-bit float to 0.05 lies slightly above it, and widening to a double keeps that
    // exact value.
    EXPECT_EQ(*console.at("threshold").as_float(), 0.05000000074505806);
    const auto back = ConsoleSettings::from_toml(console);
    ASSERT_TRUE(back.ok());
    // Narrowing gives back the very float that was widened, so the comparison can be exact.
    EXPECT_EQ(back->threshold, 0.05f);
    EXPECT_EQ(back->interval_ms, 1000u);
}

TEST(ConsumerSettings, WrittenRecordsReadBackUnchanged) {
    VrchatSettings v;
    // Each field gets a value other than its default, so one that the writer or the reader forgot
    // would come back as the default and be noticed.
    v.host = "[::1]";
    v.port = 9001;
    v.rate_hz = 61.5f;
    v.prefix = "x/";
    v.binary_prefix = "b/";
    v.mode = "Binary";  // any text reads; only the checker knows the choices
    // The largest value that a u8 holds.
    v.bits = 255;
    v.avatar = "/tmp/a.json";
    v.native_eye = false;
    const auto r = VrchatSettings::from_toml(v.to_toml().value());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->host, v.host);
    EXPECT_EQ(r->port, v.port);
    EXPECT_EQ(r->rate_hz, v.rate_hz);
    EXPECT_EQ(r->prefix, v.prefix);
    EXPECT_EQ(r->binary_prefix, v.binary_prefix);
    EXPECT_EQ(r->mode, v.mode);
    EXPECT_EQ(r->bits, v.bits);
    EXPECT_EQ(r->avatar, v.avatar);
    EXPECT_EQ(r->native_eye, v.native_eye);

    ConsoleSettings c;
    // TOML integers are signed 64-bit numbers here, so this is the longest interval that can be
    // written. One more has to fail in the writer, because as a signed number it would turn
    // negative.
    c.interval_ms = uint64_t{INT64_MAX};
    EXPECT_EQ(ConsoleSettings::from_toml(c.to_toml().value())->interval_ms, uint64_t{INT64_MAX});
    c.interval_ms = uint64_t{INT64_MAX} + 1;
    auto too_large = c.to_toml();
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error().message(), "u64 value was too large");
}

TEST(ConsumerSettings, FloatFieldsTakeIntegersAndNarrowWithoutUndefinedCasts) {
    // An integer is taken for a float field, although a float is refused for an integer field such
    // as `bits`.
    EXPECT_EQ(VrchatSettings::from_toml(TomlTable{{"rate_hz", TomlValue(60)}})->rate_hz, 60.0f);
    EXPECT_EQ(VrchatSettings::from_toml(TomlTable{{"rate_hz", TomlValue(0.1)}})->rate_hz, 0.1f);
    // Past float's range the value becomes an infinity, as IEEE narrowing does.
    EXPECT_EQ(VrchatSettings::from_toml(TomlTable{{"rate_hz", TomlValue(1e300)}})->rate_hz,
              std::numeric_limits<float>::infinity());
    EXPECT_EQ(ConsoleSettings::from_toml(TomlTable{{"threshold", TomlValue(-1e300)}})->threshold,
              -std::numeric_limits<float>::infinity());
    // NaN is not equal even to itself, so it needs isnan. The reader lets it through, and
    // send_interval later replaces it with 100 Hz.
    EXPECT_TRUE(std::isnan(
        VrchatSettings::from_toml(TomlTable{{"rate_hz", TomlValue(std::numeric_limits<double>::quiet_NaN())}})
            ->rate_hz));
}

TEST(ConsumerSettings, ModeTextChoosesTheEncodingExactly) {
    struct Case {
        const char* mode;
        SendModeKind kind;
        uint8_t bits;
    };
    // The bit count of 4 reaches the sender only in the modes that send binary parameters and is 0
    // for floats alone. The text must match exactly: `Binary` with a capital is no error but falls
    // back to float.
    for (const Case& c : {Case{"both", SendModeKind::FloatAndBinary, 4}, {"binary", SendModeKind::BinaryOnly, 4},
                          {"float", SendModeKind::FloatOnly, 0}, {"Binary", SendModeKind::FloatOnly, 0},
                          {"", SendModeKind::FloatOnly, 0}}) {
        VrchatSettings s;
        s.mode = c.mode;
        s.bits = 4;
        const auto sender = build_sender(s);
        ASSERT_TRUE(sender.ok()) << c.mode;
        EXPECT_EQ(sender->mode.kind, c.kind) << c.mode;
        EXPECT_EQ(sender->mode.bits, c.bits) << c.mode;
        EXPECT_FALSE(sender->layout) << c.mode;
    }
}

TEST(ConsumerSettings, BuildSenderStripsPrefixesAndReadsTheAvatarFile) {
    VrchatSettings s;
    // All leading slashes are taken off and the trailing one stays, so `//face/` becomes `face/`.
    // A binary prefix that is a lone slash has nothing left and counts as none.
    s.prefix = "//face/";
    s.binary_prefix = "/";
    s.native_eye = false;
    auto sender = build_sender(s);
    ASSERT_TRUE(sender.ok());
    EXPECT_EQ(sender->prefix, "face/");
    EXPECT_FALSE(sender->binary_prefix);
    EXPECT_FALSE(sender->native_eye);

    // The macro is a string literal, which the compiler joins with the text after it.
    s.avatar = MIRAVA_TEST_DATA "/avatar/utf8.json";
    sender = build_sender(s);
    ASSERT_TRUE(sender.ok()) << mv_base::format_error_chain(sender.error());
    ASSERT_TRUE(sender->layout);
    EXPECT_FALSE(sender->layout->entries.empty());

    // The path exists but is a folder, so building the sender must fail instead of going on
    // without a layout.
    s.avatar = MIRAVA_TEST_DATA "/avatar";
    const auto folder = build_sender(s);
    ASSERT_FALSE(folder.ok());
    // The outer message names just the setting at fault; the reason follows further down the
    // chain.
    EXPECT_EQ(folder.error().message(), "avatar");
    EXPECT_THAT(mv_base::format_error_chain(folder.error()), StartsWith("avatar: "));
}

TEST(ConsumerSettings, OscQuerySenderKeepsFloatAndNoAvatar) {
    VrchatOscQuerySettings s;
    s.prefix = "/fallback/";
    s.binary_prefix = "bin/";
    s.native_eye = false;
    const OscSender sender = build_oscquery_sender(s);
    EXPECT_EQ(sender.prefix, "fallback/");
    EXPECT_EQ(sender.binary_prefix, std::optional<std::string>("bin/"));
    // This record has no mode, bits or avatar field, so these parts of the sender are fixed. The
    // consumer fills in the layout later, from the avatar it finds over OSCQuery.
    EXPECT_EQ(sender.mode.kind, SendModeKind::FloatOnly);
    EXPECT_FALSE(sender.native_eye);
    EXPECT_FALSE(sender.layout);
}

}  // namespace
}  // namespace mv_consumers
