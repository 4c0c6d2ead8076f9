/*
 * Checks how "key=value" entries change a configuration table before it is parsed. Most tests pass
 * entries and a base table through apply(), which calls apply_overrides and expects success, and
 * then look up dotted paths in the result with at(). Refused entries are tested by calling
 * apply_overrides directly, because there the error text matters. The demo flag changes the base
 * first and the entries come after it, so an entry can still overrule what the flag has set.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_runtime/overrides.hpp"

namespace mv_runtime {
namespace {

using mv_formats::TomlTable;
using mv_formats::TomlValue;

// Follows the keys down through nested tables. A missing key or a step through something that is
// not a table gives null, and so does an empty path. The result points into `t`, which must
// outlive it.
const TomlValue* at(const TomlTable& t, std::initializer_list<const char*> path) {
    const TomlTable* table = &t;
    const TomlValue* v = nullptr;
    for (const char* key : path) {
        if (!table) return nullptr;
        auto it = table->find(key);
        if (it == table->end()) return nullptr;
        v = &it->second;
        table = v->as_table();
    }
    return v;
}

// A failed call marks the test as failed and gives an empty table, so lookups that follow find
// nothing instead of reading an error as a value.
TomlTable apply(std::vector<std::string> entries, TomlTable base = {}, bool demo = false) {
    auto r = apply_overrides(RunOverrides{std::move(entries), demo}, base);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : format_error_chain(r.error()));
    return r.ok() ? r.release_value() : TomlTable{};
}

TEST(Overrides, ValuesReadAsTomlOrElseAsText) {
    struct Case {
        const char* entry;
        TomlValue expected;
    };
    // The entry is split at the first '=', so "k=b=c" keeps "b=c" as its value. Text that does not
    // parse as TOML, such as none, is taken as it stands, while quotes keep "60" a text instead of
    // the integer 60.
    const Case cases[] = {
        {"k=1", TomlValue(int64_t{1})},
        {"k=1.5", TomlValue(1.5)},
        {"k=true", TomlValue(true)},
        {"k=\"quoted\"", TomlValue("quoted")},
        {"k= \"spaced\"", TomlValue("spaced")},  // TOML skips the space before a quoted text
        {"k= gpu", TomlValue(" gpu")},           // a bare word keeps its space
        {"k=none", TomlValue("none")},
        {"k=b=c", TomlValue("b=c")},
        {"k=", TomlValue("")},
        {"k=1\nx=2", TomlValue(int64_t{1})},  // only v counts
        {"k=1\nv=2", TomlValue("1\nv=2")},    // reassigning v is invalid TOML
        {"k=[1, 2]", TomlValue(mv_formats::TomlArray{int64_t{1}, int64_t{2}})},
        {"k=\"60\"", TomlValue("60")},
    };
    for (const auto& c : cases) {
        TomlTable t = apply({c.entry});
        const TomlValue* v = at(t, {"k"});
        ASSERT_NE(v, nullptr) << c.entry;
        EXPECT_TRUE(mv_formats::toml_value_eq(*v, c.expected)) << c.entry;
    }
}

TEST(Overrides, LaterEntriesWinAndTablesAreCreated) {
    TomlTable t = apply({"fusion.tick_hz=50", "fusion.tick_hz=60", "providers.varjo.enabled=true"});
    EXPECT_EQ(*at(t, {"fusion", "tick_hz"})->as_integer(), 60);
    EXPECT_TRUE(*at(t, {"providers", "varjo", "enabled"})->as_bool());
}

TEST(Overrides, KeysAreTrimmedButPiecesAreNot) {
    // White space is cut only at the two ends of the whole key, so "a . b" becomes the pieces "a "
    // and " b". Empty pieces are kept: "c..d." has four, and "=3" sets the key with the empty
    // name.
    TomlTable t = apply({"  fusion.eye \t=x", "a . b=1", "c..d.=2", "=3"});
    EXPECT_NE(at(t, {"fusion", "eye"}), nullptr);
    EXPECT_NE(at(t, {"a ", " b"}), nullptr);
    EXPECT_NE(at(t, {"c", "", "d", ""}), nullptr);
    EXPECT_NE(at(t, {""}), nullptr);
    // U+00A0 and U+3000 count as white space at the ends.
    TomlTable u = apply({"\xC2\xA0key\xE3\x80\x80=1"});
    EXPECT_NE(at(u, {"key"}), nullptr);
}

TEST(Overrides, ReplacesWholeTablesAndValues) {
    TomlTable base;
    base["fusion"] = TomlValue(TomlTable{{"eye", TomlValue("auto")}});
    TomlTable t = apply({"fusion=1"}, base);
    EXPECT_EQ(*at(t, {"fusion"})->as_integer(), 1);
    EXPECT_TRUE(at(base, {"fusion"})->is_table());  // the input is not changed
}

TEST(Overrides, RefusesMalformedEntriesWithNoPartialResult) {
    TomlTable base;
    base["fusion"] = TomlValue(TomlTable{{"eye", TomlValue("auto")}});
    // The first entry is valid, yet the call as a whole fails because of the second.
    auto no_eq = apply_overrides(RunOverrides{{"a=1", "novalue"}, false}, base);
    ASSERT_FALSE(no_eq.ok());
    EXPECT_EQ(no_eq.error().message(), "--set expects key=value, got 'novalue'");
    // The path has to pass through `eye`, which holds the text "auto". The message repeats the key
    // untrimmed, which is why it has two spaces after --set.
    auto not_table = apply_overrides(RunOverrides{{" fusion.eye.x =1"}, false}, base);
    ASSERT_FALSE(not_table.ok());
    EXPECT_EQ(not_table.error().message(), "--set  fusion.eye.x : 'eye' is not a table");
}

TEST(Overrides, DemoReplacesProvidersAndSetsOwnersToAuto) {
    TomlTable base;
    base["providers"] = TomlValue(TomlTable{{"omnicept", TomlValue(TomlTable{})}});
    base["fusion"] = TomlValue(TomlTable{{"eye", TomlValue("omnicept")}, {"stale_ms", TomlValue(300)}});
    TomlTable t = apply({"providers.varjo.enabled=true"}, base, true);
    const TomlTable& providers = *at(t, {"providers"})->as_table();
    // The flag drops omnicept and puts in demo, then the entry adds varjo, which makes two.
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(*at(t, {"providers", "demo", "type"})->as_string(), "demo");
    EXPECT_NE(at(t, {"providers", "varjo"}), nullptr);
    EXPECT_EQ(*at(t, {"fusion", "eye"})->as_string(), "auto");
    EXPECT_EQ(*at(t, {"fusion", "lip"})->as_string(), "auto");
    EXPECT_EQ(*at(t, {"fusion", "stale_ms"})->as_integer(), 300);

    // The entry is applied after the flag has set the owner to "auto", so "none" wins.
    TomlTable no_eye = apply({"fusion.eye=none"}, {}, true);
    EXPECT_EQ(*at(no_eye, {"fusion", "eye"})->as_string(), "none");

    TomlTable odd;
    odd["fusion"] = TomlValue(int64_t{7});
    TomlTable kept = apply({}, odd, true);
    EXPECT_EQ(*at(kept, {"fusion"})->as_integer(), 7);  // left for the parser to report
}

TEST(Overrides, FindOverrideGivesTheLastMatchingEntry) {
    std::vector<std::string> entries = {"fusion.eye=none", "fusion.lip=auto", "  fusion.eye  =x"};
    // Keys are compared after trimming, but the entry is returned as it was written. A shorter
    // path such as "fusion" does not match the entries below it.
    EXPECT_EQ(find_override(entries, "fusion.eye"), "  fusion.eye  =x");
    EXPECT_EQ(find_override(entries, "fusion.lip"), "fusion.lip=auto");
    EXPECT_EQ(find_override(entries, "fusion"), std::nullopt);
}

}  // namespace
}  // namespace mv_runtime
