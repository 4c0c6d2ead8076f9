/*
 * Checks the value type by itself, with no parsing or writing: how values compare, how tables are
 * ordered, searched and emptied of keys, and which type names messages use. Values are built
 * straight from C++ literals, so the literal's type picks the TOML kind. Equality here is stricter
 * than a numeric comparison, and the cases fix where it differs.
 */
#include "mv_formats/toml_value.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mv_formats {

namespace {

// Date and time stay fixed so that two results can differ in their offset alone.
TomlDatetime odt(TomlOffset offset) { return {TomlDate{1979, 5, 27}, TomlTime{7, 32, 0, 0}, offset}; }

TEST(TomlValueEq, FollowsTheConfigurationRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        TomlValue a;
        TomlValue b;
        bool equal;
    };
    // 1 becomes an integer, 1.0 a float and true a boolean, and values of different kinds are
    // unequal even when the numbers match. The two spellings of é look alike but differ in bytes,
    // since no Unicode normalisation is applied.
    const Case cases[] = {
        {"integer never equals float", 1, 1.0, false},
        {"zero sign is no change", 0.0, -0.0, true},
        {"NaN is unequal to NaN", nan, nan, false},
        {"Z is not +00:00", odt({true, 0}), odt({false, 0}), false},
        {"same offsets", odt({false, 90}), odt({false, 90}), true},
        {"absent offset differs", odt({false, 0}), TomlDatetime{TomlDate{1979, 5, 27}, TomlTime{7, 32, 0, 0}, {}},
         false},
        {"texts by bytes", "é", "e\xCC\x81", false},
        {"array lengths", TomlArray{1}, TomlArray{1, 1}, false},
        {"arrays pairwise", TomlArray{1, "x"}, TomlArray{1, "x"}, true},
        {"NaN inside an array", TomlArray{nan}, TomlArray{nan}, false},
        {"table keys", TomlTable{{"a", TomlValue(1)}}, TomlTable{{"b", TomlValue(1)}}, false},
        {"bool vs integer", true, 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toml_value_eq(c.a, c.b), c.equal) << c.what;
        // Comparing both ways round catches a rule that looks at one side only, such as a missing
        // offset or a shorter array.
        EXPECT_EQ(toml_value_eq(c.b, c.a), c.equal) << c.what << " (swapped)";
    }
}

TEST(TomlValueEq, TableWithNaNIsUnequalToItsCopyAndOrderDoesNotMatter) {
    // One NaN makes the whole table unequal even to its own copy, so equality cannot be used to
    // prove that a copy is faithful.
    TomlTable with_nan{{"x", TomlValue(std::nan(""))}};
    const TomlTable copy = with_nan;
    EXPECT_FALSE(toml_table_eq(with_nan, copy));

    TomlTable one;
    one["b"] = 2;
    one["a"] = 1;
    TomlTable two;
    two["a"] = 1;
    two["b"] = 2;
    EXPECT_TRUE(toml_table_eq(one, two));
    // "b" went in first, yet the walk starts at "a": insertion order is not kept.
    EXPECT_EQ(one.begin()->first, "a");
}

TEST(TomlTable, WalksInByteOrderAndLooksUpExactKeys) {
    TomlTable table{{"b", TomlValue(1)}, {"a", TomlValue(2)}, {"ab", TomlValue(3)}, {"B", TomlValue(4)}};
    std::vector<std::string> keys;
    for (const auto& entry : table) keys.push_back(entry.first);
    // Upper case sorts before lower case, as B is 0x42 and a is 0x61; "ab" follows its prefix "a".
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b"}));

    ASSERT_NE(toml_table_get(table, "ab"), nullptr);
    EXPECT_EQ(*toml_table_get(table, "ab")->as_integer(), 3);
    EXPECT_EQ(toml_table_get(table, "AB"), nullptr);

    const TomlTable before = table;
    // Removing an absent key, here one differing only in case, returns nothing and leaves the
    // table unchanged; a hit hands back the removed value.
    EXPECT_FALSE(toml_table_remove(table, "Ab"));
    EXPECT_TRUE(toml_table_eq(table, before));
    auto removed = toml_table_remove(table, "a");
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed->as_integer(), 2);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(toml_table_get(table, "a"), nullptr);
}

TEST(TomlValue, TypeNamesForMessages) {
    EXPECT_STREQ(toml_type_name(TomlValue("s")), "string");
    EXPECT_STREQ(toml_type_name(TomlValue(1)), "integer");
    EXPECT_STREQ(toml_type_name(TomlValue(1.5)), "float");
    EXPECT_STREQ(toml_type_name(TomlValue(true)), "boolean");
    EXPECT_STREQ(toml_type_name(TomlValue(TomlDatetime{})), "datetime");
    EXPECT_STREQ(toml_type_name(TomlValue(TomlArray{})), "array");
    EXPECT_STREQ(toml_type_name(TomlValue(TomlTable{})), "table");
}

}  // namespace
}  // namespace mv_formats
