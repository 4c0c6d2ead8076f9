/*
 * Pins how the settings records turn TOML into typed values and back, down to the exact text of
 * each decoding error. A table of cases runs through one helper that picks the record and returns
 * its error message, and further tests cover defaults and the round trip through to_toml. A local
 * probe record adds a float field and a nested table field, and also serves to check the
 * descriptor built from a record's defaults. A second probe whose to_toml fails shows that such a
 * descriptor ends the program.
 */
#include "mv_providers/settings_record.hpp"

#include <string>
#include <vector>

#include "mv_core/settings.hpp"
#include "mv_formats/toml_read.hpp"
#include "toml_table.hpp"
#include "mv_providers/engines.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_providers {
namespace {

using mv_formats::TomlTable;
using mv_formats::TomlValue;

using mirava_testing::toml;

// Picks the record type at run time, so cases for three unrelated types can share one table.
enum class Record { Engines, Babble, SranipalNet };

// The decoding error's whole text, or "" when the value decodes.
std::string decode_error(Record record, const TomlValue& value) {
    // Each branch has its own result type, so the error is reduced to text inside the branch.
    switch (record) {
    case Record::Engines: {
        auto r = EnginesSettings::from_toml(value);
        return r ? "" : r.error().message();
    }
    case Record::Babble: {
        auto r = BabbleSettings::from_toml(value);
        return r ? "" : r.error().message();
    }
    case Record::SranipalNet: {
        auto r = SranipalNetSettings::from_toml(value);
        return r ? "" : r.error().message();
    }
    }
    // Reached only if `record` holds no named value; the text matches no expected message, so such
    // a case would fail.
    return "unreachable";
}

// One row of the decoding table; `what` appears only in the failure output.
struct RecordDecodeCase {
    const char* what;
    Record record;
    TomlValue value;
    const char* message;  // "" when it decodes
};

TEST(SettingsRecord, DecodingMessagesAreExact) {
    // The numeric cases sit right at the limits: 4294967296 is one past the largest u32, and
    // 2147483648 and -2147483649 are one step outside i32 on either side. Messages about a field's
    // value end with a line naming the field, while those about an undeclared key or the record as
    // a whole have no such line.
    const std::vector<RecordDecodeCase> cases = {
        {"undeclared key", Record::Engines, toml("backend = \"gpu\"\nextra = 1"),
         "unknown field `extra`, expected one of `backend`, `device_id`, `threads`\n"},
        {"undeclared key, letter case matters", Record::Babble, toml("Model = \"m.onnx\""),
         "unknown field `Model`, expected one of `model`, `mirror`, `backend`\n"},
        {"undeclared key lists four keys", Record::SranipalNet, toml("type = \"babble\""),
         "unknown field `type`, expected one of `model`, `mirror`, `input`, `backend`\n"},
        {"text for a boolean", Record::Babble, toml("mirror = \"yes\""),
         "invalid type: string \"yes\", expected a boolean\nin `mirror`\n"},
        {"negative u32", Record::Engines, toml("threads = -1"),
         "invalid value: integer `-1`, expected u32\nin `threads`\n"},
        {"past u32", Record::Engines, toml("threads = 4294967296"),
         "invalid value: integer `4294967296`, expected u32\nin `threads`\n"},
        {"past i32", Record::Engines, toml("device_id = 2147483648"),
         "invalid value: integer `2147483648`, expected i32\nin `device_id`\n"},
        {"below i32", Record::Engines, toml("device_id = -2147483649"),
         "invalid value: integer `-2147483649`, expected i32\nin `device_id`\n"},
        {"an integer for the record", Record::Engines, TomlValue(5),
         "invalid type: integer `5`, expected struct EnginesSettings\n"},
        {"a text for the record", Record::SranipalNet, TomlValue("x"),
         "invalid type: string \"x\", expected struct SranipalNetSettings\n"},
        {"an array for the record", Record::Babble, TomlValue(mv_formats::TomlArray{}),
         "invalid type: sequence, expected struct BabbleSettings\n"},
        {"a whole float prints with its point", Record::Engines, toml("threads = 1.0"),
         "invalid type: floating point `1.0`, expected u32\nin `threads`\n"},
        {"a float for a boolean", Record::Babble, toml("mirror = 1.5"),
         "invalid type: floating point `1.5`, expected a boolean\nin `mirror`\n"},
        {"a boolean for a text", Record::SranipalNet, toml("model = true"),
         "invalid type: boolean `true`, expected a string\nin `model`\n"},
        {"an array for a text", Record::Babble, toml("model = [1]"),
         "invalid type: sequence, expected a string\nin `model`\n"},
        {"a table for a text", Record::Engines, toml("backend = {}"),
         "invalid type: map, expected a string\nin `backend`\n"},
        {"a text for an i32", Record::Engines, toml("device_id = \"1\""),
         "invalid type: string \"1\", expected i32\nin `device_id`\n"},
        {"a date-time shows as its text", Record::Babble, toml("mirror = 1979-05-27T07:32:00Z"),
         "invalid type: string \"1979-05-27T07:32:00Z\", expected a boolean\nin `mirror`\n"},
        // Keys are read in table order, and the first failure ends decoding.
        {"first failure in key order", Record::Engines, toml("threads = -1\nbackend = 5"),
         "invalid type: integer `5`, expected a string\nin `backend`\n"},
        {"an undeclared key before a bad value", Record::Engines, toml("aaa = 1\nbackend = 5"),
         "unknown field `aaa`, expected one of `backend`, `device_id`, `threads`\n"},
        // Limits and choices are the field check's, not decoding's.
        {"out of the field's limits", Record::Engines, toml("threads = 500\nbackend = \"tpu\"\ndevice_id = -7"), ""},
        {"any input text", Record::SranipalNet, toml("input = \"Stereo\""), ""},
        {"a date-time for a text", Record::Babble, toml("model = 1979-05-27"), ""},
    };
    // The whole message is compared, its final newline included, so any change of wording has to
    // be made here too.
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.record, c.value), c.message) << c.what;
}

TEST(SettingsRecord, MissingKeysTakeTheDefaults) {
    // An empty table is valid input: decoding succeeds and each field keeps the value its record
    // starts with.
    auto engines = EnginesSettings::from_toml(TomlValue(TomlTable{}));
    ASSERT_TRUE(engines.ok());
    EXPECT_EQ(engines->backend, "cpu");
    EXPECT_EQ(engines->device_id, -1);
    EXPECT_EQ(engines->threads, 1u);

    // One given key leaves the other two at their defaults; device_id becomes 2 while backend
    // stays "cpu" and threads stays 1.
    auto partial = EnginesSettings::from_toml(TomlValue(toml("device_id = 2")));
    ASSERT_TRUE(partial.ok());
    EXPECT_EQ(partial->backend, "cpu");
    EXPECT_EQ(partial->device_id, 2);
    EXPECT_EQ(partial->threads, 1u);

    auto sranipal = SranipalNetSettings::from_toml(TomlValue(TomlTable{}));
    ASSERT_TRUE(sranipal.ok());
    EXPECT_EQ(sranipal->model, "");
    EXPECT_FALSE(sranipal->mirror);
    EXPECT_EQ(sranipal->input, "auto");
    EXPECT_EQ(sranipal->backend, "");

    // A date has its own TOML type, yet a text field accepts it and stores it as written.
    auto dated = BabbleSettings::from_toml(TomlValue(toml("model = 1979-05-27")));
    ASSERT_TRUE(dated.ok());
    EXPECT_EQ(dated->model, "1979-05-27");
}

TEST(SettingsRecord, WrittenRecordsDecodeBackAndMatchTheDocumentedDefaults) {
    // Comparing tables rather than text leaves layout out of the check. Empty texts and false are
    // written too, so a default record yields all of its keys.
    EXPECT_TRUE(mv_formats::toml_table_eq(EnginesSettings{}.to_toml().value(),
                                          toml("backend = \"cpu\"\ndevice_id = -1\nthreads = 1")));
    EXPECT_TRUE(mv_formats::toml_table_eq(BabbleSettings{}.to_toml().value(),
                                          toml("model = \"\"\nmirror = false\nbackend = \"\"")));
    EXPECT_TRUE(mv_formats::toml_table_eq(SranipalNetSettings{}.to_toml().value(),
                                          toml("model = \"\"\nmirror = false\ninput = \"auto\"\nbackend = \"\"")));

    // The smallest i32 and the largest u32, the last values inside the limits whose neighbours are
    // refused above. The minimum is written as a subtraction because 2147483648 does not fit a
    // 32-bit int before the minus applies.
    const EnginesSettings odd{"directml", -2147483647 - 1, 4294967295u};
    // A round trip through the written table has to return both extremes unchanged, with no wrap
    // or change of sign.
    auto back = EnginesSettings::from_toml(TomlValue(odd.to_toml().value()));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->backend, "directml");
    EXPECT_EQ(back->device_id, odd.device_id);
    EXPECT_EQ(back->threads, odd.threads);
}

// A record with the field types later provider kinds use: a float that takes
// an integer, and a nested table taken over whole.
struct RecordProbeSettings {
    // Exactly representable in binary, as is the 2.0f read below, so plain equality works on it.
    float scale = 0.5f;
    TomlTable lip = default_lip_table();

    static mv_base::Result<RecordProbeSettings> from_toml(const TomlValue& value);
    mv_base::Result<TomlTable> to_toml() const;
};

// Pairs each TOML key with its member, and serves both reading and writing. The order matters to
// the reader's messages: an unknown key is answered with `scale` before `lip`, as listed here and
// not by alphabet.
constexpr auto kProbeFields = std::tuple{
    mv_core::settings_field("scale", &RecordProbeSettings::scale),
    mv_core::settings_field("lip", &RecordProbeSettings::lip),
};

// The record's name is passed as text for the messages and need not equal the C++ type's name.
mv_base::Result<RecordProbeSettings> RecordProbeSettings::from_toml(const TomlValue& value) {
    return mv_core::read_settings(value, "ProbeSettings", kProbeFields, kSettingsWording);
}

mv_base::Result<TomlTable> RecordProbeSettings::to_toml() const { return mv_core::write_settings(*this, kProbeFields); }

TEST(SettingsRecord, FloatsTakeIntegersAndTablesPassWhole) {
    // The integer 2 is accepted for the float. The nested table carries a key `odd` that nothing
    // declares, and it still passes, because a table field is copied whole and its keys are not
    // checked.
    auto r = RecordProbeSettings::from_toml(TomlValue(toml("scale = 2\nlip = { type = \"babble\", odd = [1, 2] }")));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->scale, 2.0f);
    EXPECT_TRUE(mv_formats::toml_table_eq(r->lip, toml("type = \"babble\"\nodd = [1, 2]")));

    // The nested field still has to be a table: a text there is refused, and the message names the
    // field.
    auto bad = RecordProbeSettings::from_toml(TomlValue(toml("lip = \"x\"")));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "invalid type: string \"x\", expected a map\nin `lip`\n");

    auto two = RecordProbeSettings::from_toml(TomlValue(toml("other = 1")));
    ASSERT_FALSE(two.ok());
    EXPECT_EQ(two.error().message(), "unknown field `other`, expected one of `scale`, `lip`\n");
}

// The helper fills in only the id, the display name, the section and the defaults; a module adds
// the rest, so the other members checked here must start empty and the weight at 0.
TEST(SettingsRecord, NewDescriptorStartsEmptyWithTheRecordsDefaults) {
    const auto d = new_module_descriptor<RecordProbeSettings>(mv_core::SectionKind::Provider, "probe", "Probe");
    EXPECT_EQ(d.id, "probe");
    EXPECT_EQ(d.display_name, "Probe");
    EXPECT_EQ(d.section, mv_core::SectionKind::Provider);
    EXPECT_TRUE(d.fields.empty());
    EXPECT_TRUE(d.setup_steps.empty());
    EXPECT_TRUE(d.setup_fields.empty());
    EXPECT_TRUE(d.required_fields.empty());
    EXPECT_TRUE(d.device.empty() && d.device_note.empty() && d.summary.empty() && d.option_label.empty());
    EXPECT_TRUE(d.description.empty());
    EXPECT_EQ(d.sort_weight, 0);
    // The defaults are what a default-constructed record writes, so changing a member's initial
    // value changes the descriptor with it.
    EXPECT_TRUE(mv_formats::toml_table_eq(d.defaults, RecordProbeSettings{}.to_toml().value()));
}

// Has only what the descriptor helper calls, a to_toml, and that one fails each time.
struct UnwritableSettings {
    mv_base::Result<TomlTable> to_toml() const { return mv_base::Error::message("u64 value was too large"); }
};

// The helper returns a plain descriptor with no room for an error, so a failed write ends the
// process. The statement runs in a child process, and the text is matched against what that child
// writes to stderr. GoogleTest runs suites named DeathTest ahead of the others.
TEST(SettingsRecordDeathTest, UnwritableDefaultsStopTheProgram) {
    EXPECT_DEATH(new_module_descriptor<UnwritableSettings>(mv_core::SectionKind::Provider, "x", "X"),
                 "module settings serialize to a TOML table");
}

}  // namespace
}  // namespace mv_providers
