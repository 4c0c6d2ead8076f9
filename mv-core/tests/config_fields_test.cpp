/*
 * Tests the readers that turn TOML values into typed fields, and read_record, which applies them
 * to a table. Inner and Outer stand for a record nested in another: read_outer binds keys to
 * members, and its "inner" entry passes the value on to read_inner. An empty optional means
 * success; a failure comes back as a FieldError whose key path names the place from the outermost
 * key inward.
 */
#include "mv_core/config_fields.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_core {

using namespace mv_base;
using namespace mv_formats;
namespace {

using ::testing::HasSubstr;

TEST(FieldReaders, Unsigned32TakesOnlyIntegersInRange) {
    // 4294967295 is the largest 32-bit unsigned value and still fits; one more is refused below.
    EXPECT_EQ(read_u32_field(TomlValue(int64_t{4294967295})).value(), 4294967295u);
    EXPECT_EQ(read_u32_field(TomlValue(0)).value(), 0u);
    // Nothing is converted: 60.0 and "60" are refused although both could be read as 60.
    const TomlValue refused[] = {int64_t{4294967296}, -1, 60.0, "60", true};
    for (const auto& v : refused) EXPECT_FALSE(read_u32_field(v).ok()) << toml_type_name(v);
}

TEST(FieldReaders, Unsigned64TakesZeroAndUp) {
    EXPECT_EQ(read_u64_field(TomlValue(0)).value(), 0u);
    // TOML integers are signed 64-bit here, so the top of the input range is INT64_MAX and not the
    // largest uint64_t.
    EXPECT_EQ(read_u64_field(TomlValue(INT64_MAX)).value(), uint64_t{INT64_MAX});
    EXPECT_FALSE(read_u64_field(TomlValue(-1)).ok());
    EXPECT_FALSE(read_u64_field(TomlValue(2.0)).ok());
}

TEST(FieldReaders, TextTakesDatetimesAsTheirTomlText) {
    EXPECT_EQ(read_text_field(TomlValue("x")).value(), "x");
    const TomlDatetime d{TomlDate{1979, 5, 27}, TomlTime{7, 32, 0, 0}, TomlOffset{true, 0}};
    // The offset given here is written as Z in the text.
    EXPECT_EQ(read_text_field(TomlValue(d)).value(), "1979-05-27T07:32:00Z");
    auto refused = read_text_field(TomlValue(true));
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().reason, HasSubstr("boolean"));
}

struct Inner {
    uint32_t port = 9000;
};
struct Outer {
    std::string name = "default";
    bool on = true;
    Inner inner;
};

std::optional<FieldError> read_inner(const TomlValue& value, Inner& out) {
    const auto* t = value.as_table();
    // The path is left empty because this function does not know its own key; the enclosing record
    // adds "inner".
    if (!t) return FieldError{{}, "invalid type: expected a table"};
    const RecordField fields[] = {record_field("port", out.port, read_u32_field)};
    return read_record(*t, fields, UndeclaredKeys::Refuse);
}

// The choice about undeclared keys covers the outer table alone; read_inner refuses them in either
// case.
std::optional<FieldError> read_outer(const TomlTable& table, Outer& out, UndeclaredKeys undeclared) {
    const RecordField fields[] = {
        record_field("name", out.name, read_text_field),
        record_field("on", out.on, read_bool_field),
        RecordField{"inner", [&](const TomlValue& v) { return read_inner(v, out.inner); }},
    };
    return read_record(table, fields, undeclared);
}

TEST(RecordReader, ReadsDeclaredKeysAndKeepsDefaultsForMissingOnes) {
    Outer out;
    const TomlTable t{{"name", TomlValue("box")}, {"inner", TomlValue(TomlTable{{"port", TomlValue(9001)}})}};
    // No error means success. The table has no "on", so that member keeps its default of true.
    EXPECT_FALSE(read_outer(t, out, UndeclaredKeys::Refuse));
    EXPECT_EQ(out.name, "box");
    EXPECT_TRUE(out.on);
    EXPECT_EQ(out.inner.port, 9001u);
}

TEST(RecordReader, NamesTheKeyPathOfTheFailingFieldOutermostFirst) {
    Outer out;
    const TomlTable t{{"inner", TomlValue(TomlTable{{"port", TomlValue(-1)}})}};
    auto error = read_outer(t, out, UndeclaredKeys::Refuse);
    ASSERT_TRUE(error);
    // The inner record reports "port", and the outer one puts "inner" in front.
    EXPECT_EQ(error->key_path, (std::vector<std::string>{"inner", "port"}));
    EXPECT_THAT(error->message(), HasSubstr("\nin `inner.port`\n"));
    EXPECT_EQ(error->to_error().kind(), ErrorKind::Toml);

    // An integer does not pass for a boolean, so 1 is an error here.
    const TomlTable flat{{"on", TomlValue(1)}};
    auto flat_error = read_outer(flat, out, UndeclaredKeys::Refuse);
    ASSERT_TRUE(flat_error);
    EXPECT_EQ(flat_error->key_path, std::vector<std::string>{"on"});
}

TEST(RecordReader, UndeclaredKeysAreRefusedOrIgnoredAsTheRecordChooses) {
    // The undeclared values are an array of tables and a datetime, so ignoring must work for types
    // that the declared fields do not use, and "on" must still be read.
    const TomlTable t{{"extra", TomlValue(TomlArray{TomlTable{}})},
                      {"when", TomlValue(TomlDatetime{TomlDate{2000, 1, 1}, {}, {}})},
                      {"on", TomlValue(false)}};
    Outer ignoring;
    EXPECT_FALSE(read_outer(t, ignoring, UndeclaredKeys::Ignore));
    EXPECT_FALSE(ignoring.on);

    Outer refusing;
    auto error = read_outer(t, refusing, UndeclaredKeys::Refuse);
    ASSERT_TRUE(error);
    EXPECT_THAT(error->reason, HasSubstr("unknown field `extra`"));
}

}  // namespace
}  // namespace mv_core
