/*
 * Exercises how a ModuleDescriptor checks, renders, merges and compares TOML settings tables. Two
 * of the three sample descriptors form a chain: the provider holds a nested engine table, and the
 * `type` inside that table names the engine descriptor that governs it. That second descriptor is
 * reached through the lookup passed to each call, so the fixture fills the lookup before a test
 * body runs. Problems and changes are reported under dotted paths that start with the prefix the
 * caller gives. The remaining tests cover single values, number text, subtables and the descriptor
 * builders without the fixture.
 */
#include "mv_core/settings.hpp"

#include <cmath>
#include <limits>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_core {

using namespace mv_formats;
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Descriptors are keyed by section and id together, so an engine and a provider may share an id.
// Returned pointers refer to map nodes, which later additions under other keys do not move; adding
// the same key again overwrites the descriptor behind the pointer.
class MapLookup : public DescriptorLookup {
public:
    void add(ModuleDescriptor d) {
        // The key reads the section and id, so it must be complete before the descriptor is moved
        // into the map.
        auto key = std::make_pair(d.section, d.id.str());
        m_map.insert_or_assign(std::move(key), std::move(d));
    }
    const ModuleDescriptor* descriptor(SectionKind kind, std::string_view name) const override {
        // The map compares owned strings, so the view is copied into a temporary key. A miss
        // yields null, which is how an engine absent from the lookup shows itself to the caller.
        const auto it = m_map.find({kind, std::string(name)});
        return it == m_map.end() ? nullptr : &it->second;
    }

private:
    std::map<std::pair<SectionKind, std::string>, ModuleDescriptor> m_map;
};

// The key doubles as the label, and help and the show condition stay empty, so a test case varies
// only in kind and restart. Leaving out the last argument makes the field a live one.
FieldSpec spec(const char* key, SettingKind kind, bool restart = false) {
    return FieldSpec{.key = key, .label = key, .help = "", .show_if = {}, .kind = std::move(kind), .restart = restart};
}

// Two fields need a restart and one, `smoothing`, is live, which lets the change tests see both
// outcomes inside a nested table. There is no `type` among the defaults; merging has to supply it.
ModuleDescriptor babble_engine() {
    TomlTable defaults{{"model", TomlValue("")}, {"threads", TomlValue(2)}, {"smoothing", TomlValue(0.5)}};
    return ModuleDescriptor(SectionKind::Engine, "babble", "Babble", defaults)
        .with_fields({spec("model", SettingKind::Path{{"onnx"}}, true),
                      spec("threads", SettingKind::Integer{1, 16}, true),
                      spec("smoothing", SettingKind::Float{0.0, 1.0, 0.05})});
}

ModuleDescriptor sranipal_provider() {
    // This default table serves for its `type`, which selects babble when the given settings name
    // no engine. Its `extra` key is bait: a merged table must not contain it, because the values
    // come from the engine's own defaults.
    TomlTable lip{{"type", TomlValue("babble")}, {"extra", TomlValue("kept only in defaults")}};
    TomlTable defaults{{"lip", TomlValue(lip)}, {"port", TomlValue(9000)}, {"name", TomlValue("")}};
    return ModuleDescriptor(SectionKind::Provider, "sranipal", "SRanipal", defaults)
        .with_setup_fields({"lip.model"}, {"lip.model"})
        .with_fields({spec("lip", SettingKind::EngineTable{}),
                      spec("port", SettingKind::Integer{1, 65535}, true),
                      spec("name", SettingKind::Text{})});
}

// No defaults and no restart fields, so results for this module depend on the given table and the
// field kinds alone.
ModuleDescriptor console_consumer() {
    return ModuleDescriptor(SectionKind::Consumer, "console", "Console", {})
        .with_fields({spec("interval_ms", SettingKind::Integer{1, 65535}),
                      spec("threshold", SettingKind::Float{5.0, 90.0, 1.0}),
                      spec("format", SettingKind::Choice{{{"float", "Float"}, {"binary", "Binary"}, {"both", "Both"}}}),
                      spec("host", SettingKind::Text{}),
                      spec("on", SettingKind::Bool{})});
}

class SettingsTest : public ::testing::Test {
protected:
    SettingsTest() {
        lookup.add(babble_engine());
        lookup.add(sranipal_provider());
        lookup.add(console_consumer());
    }
    // The lookup result is dereferenced without a null test. That holds because the constructor
    // registers this id for every test; renaming the id in the builder means changing it here too.
    const ModuleDescriptor& sranipal() const { return *lookup.descriptor(SectionKind::Provider, "sranipal"); }
    const ModuleDescriptor& console() const { return *lookup.descriptor(SectionKind::Consumer, "console"); }
    MapLookup lookup;
};

// An empty optional means the value passes; otherwise the whole message must match, including how
// the bounds and the offending value are written.
TEST(CheckValue, GivesThePartsMessages) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        SettingKind kind;
        TomlValue value;
        std::optional<std::string> message;
    };
    // Both bounds are inclusive: 1 and 65535 pass for 1..=65535, while 0 fails. Conversion goes
    // one way only: the integer 45 is accepted for a Float field, but 8.5 is refused for an
    // Integer field. NaN gets a message of its own since it compares false against either bound,
    // whereas infinity is reported as out of range. Choices match by exact case, so "Both" fails
    // where "both" is listed.
    const Case cases[] = {
        {SettingKind::Bool{}, true, std::nullopt},
        {SettingKind::Bool{}, "yes", "expected true or false, got string"},
        {SettingKind::Integer{1, 65535}, 1, std::nullopt},
        {SettingKind::Integer{1, 65535}, 65535, std::nullopt},
        {SettingKind::Integer{1, 65535}, 0, "0 is outside 1..=65535"},
        {SettingKind::Integer{-5, 5}, -6, "-6 is outside -5..=5"},
        {SettingKind::Integer{1, 65535}, 8.5, "expected an integer, got float"},
        {SettingKind::Float{5, 90, 1}, 45, std::nullopt},
        {SettingKind::Float{5, 90, 1}, 90.0, std::nullopt},
        {SettingKind::Float{5, 90, 1}, 100, "100 is outside 5..=90"},
        {SettingKind::Float{0.1, 2.5, 0.1}, 0.05, "0.05 is outside 0.1..=2.5"},
        {SettingKind::Float{5, 90, 1}, std::numeric_limits<double>::infinity(), "inf is outside 5..=90"},
        {SettingKind::Float{5, 90, 1}, nan, "expected a number, got NaN"},
        {SettingKind::Float{5, 90, 1}, "45", "expected a number, got string"},
        {SettingKind::Text{}, "x", std::nullopt},
        {SettingKind::Secret{}, 1, "expected a string, got integer"},
        {SettingKind::Path{}, TomlArray{}, "expected a string, got array"},
        {SettingKind::ProviderInstance{"eye"}, "auto", std::nullopt},
        {SettingKind::ProviderInstance{"eye"}, TomlTable{}, "expected a string, got table"},
        {SettingKind::Choice{{{"float", ""}, {"binary", ""}, {"both", ""}}}, "both", std::nullopt},
        {SettingKind::Choice{{{"float", ""}, {"binary", ""}, {"both", ""}}}, "Both",
         "'Both' is not one of 'float', 'binary', 'both'"},
        {SettingKind::Choice{{{"float", ""}}}, false, "expected a string, got boolean"},
        {SettingKind::EngineTable{}, TomlTable{}, std::nullopt},
        {SettingKind::EngineTable{}, "babble", "expected a table, got string"},
        {SettingKind::Text{}, TomlDatetime{TomlDate{2000, 1, 1}, {}, {}}, "expected a string, got datetime"},
    };
    for (const auto& c : cases) {
        const FieldSpec f = spec("k", c.kind);
        EXPECT_EQ(check_value(f, c.value), c.message) << (c.message ? *c.message : "passes");
    }
}

// The text never switches to exponent form, however large or small the value, and a whole number
// loses its fraction. The sign of negative zero survives.
TEST(NumberText, IsShortestWithoutExponentOrWholeFraction) {
    EXPECT_EQ(number_text(90.0), "90");
    EXPECT_EQ(number_text(0.1), "0.1");
    EXPECT_EQ(number_text(-2.5), "-2.5");
    EXPECT_EQ(number_text(1e20), "100000000000000000000");
    EXPECT_EQ(number_text(1.5e-7), "0.00000015");
    EXPECT_EQ(number_text(-0.0), "-0");
    EXPECT_EQ(number_text(-std::numeric_limits<double>::infinity()), "-inf");
    // The smallest denormal has the shortest form 5e-324. Written out, that is "0." followed by
    // 323 zeros and a 5, so 2 + 324 = 326 characters.
    EXPECT_EQ(number_text(std::numeric_limits<double>::denorm_min()).size(), 326u);
}

TEST_F(SettingsTest, EmptySettingsHaveNoProblems) {
    // Absent keys are not problems, even though this descriptor lists `lip.model` as required: the
    // check judges only what is present.
    EXPECT_THAT(sranipal().check_settings({}, "providers.sranipal", lookup), IsEmpty());
}

// A bad key does not end the check, so one call gives the user the full list. The valid `on` adds
// nothing, and the order of the problems is part of the expectation.
TEST_F(SettingsTest, UnknownKeyIsReportedAndTheWalkGoesOn) {
    const TomlTable settings{{"bogus", TomlValue(1)}, {"interval_ms", TomlValue(0)}, {"on", TomlValue(true)}};
    EXPECT_THAT(console().check_settings(settings, "consumers.console", lookup),
                ElementsAre(ConfigProblem{"consumers.console.bogus", "unknown setting for consumer 'console'"},
                            ConfigProblem{"consumers.console.interval_ms", "0 is outside 1..=65535"}));
    // With an empty prefix the path is the bare key, without a leading dot.
    EXPECT_THAT(console().check_settings({{"bogus", TomlValue(1)}}, "", lookup),
                ElementsAre(ConfigProblem{"bogus", "unknown setting for consumer 'console'"}));
}

TEST_F(SettingsTest, NestedEngineProblemsCarryTheFullPath) {
    // No `type` in the given table: the default's engine (babble) checks it.
    const TomlTable settings{{"lip", TomlValue(TomlTable{{"model", TomlValue(5)}, {"nope", TomlValue(1)}})},
                             {"port", TomlValue(70000)}};
    // Problems found by the engine descriptor carry the provider's prefix plus `lip`, and they
    // name the engine in the unknown-key message. The walk then returns to the provider's own
    // fields and still finds the bad port.
    EXPECT_THAT(sranipal().check_settings(settings, "providers.sranipal", lookup),
                ElementsAre(ConfigProblem{"providers.sranipal.lip.model", "expected a string, got integer"},
                            ConfigProblem{"providers.sranipal.lip.nope", "unknown setting for engine 'babble'"},
                            ConfigProblem{"providers.sranipal.port", "70000 is outside 1..=65535"}));
}

// Without a usable engine name there is no descriptor to check the table against, so the single
// problem is placed on `type` itself.
TEST_F(SettingsTest, EngineTypeThatIsNotATextOrNotBuiltIsReported) {
    const TomlTable integer_type{{"lip", TomlValue(TomlTable{{"type", TomlValue(5)}})}};
    EXPECT_THAT(sranipal().check_settings(integer_type, "providers.sranipal", lookup),
                ElementsAre(ConfigProblem{"providers.sranipal.lip.type", "expected a string"}));

    const TomlTable unknown_type{{"lip", TomlValue(TomlTable{{"type", TomlValue("sranipal_net")}})}};
    EXPECT_THAT(sranipal().check_settings(unknown_type, "providers.sranipal", lookup),
                ElementsAre(ConfigProblem{"providers.sranipal.lip.type", "no engine 'sranipal_net' in this build"}));

    // Without a default table there is no type to fall back on.
    ModuleDescriptor bare(SectionKind::Provider, "bare", "Bare", {});
    bare = std::move(bare).with_fields({spec("lip", SettingKind::EngineTable{})});
    // An empty engine table still counts as given and needs a type, unlike a table that is absent
    // altogether.
    EXPECT_THAT(bare.check_settings({{"lip", TomlValue(TomlTable{})}}, "", lookup),
                ElementsAre(ConfigProblem{"lip.type", "missing"}));
}

// Rendering follows the field kind, not the value: the number 9000 becomes "9000" for a text
// field, while integer and boolean fields and unknown keys keep their types. It does not validate
// either, since 0.5 becomes "0.5" though it is no listed choice.
TEST_F(SettingsTest, RenderValuesTurnsScalarsOfTextSettingsIntoText) {
    TomlTable settings{{"host", TomlValue(9000)}, {"format", TomlValue(0.5)}, {"interval_ms", TomlValue(5)},
                       {"on", TomlValue(true)}, {"unknown", TomlValue(1)}};
    console().render_values(settings, lookup);
    EXPECT_EQ(*settings.at("host").as_string(), "9000");
    EXPECT_EQ(*settings.at("format").as_string(), "0.5");
    EXPECT_TRUE(settings.at("interval_ms").is_integer());
    EXPECT_TRUE(settings.at("on").is_bool());
    EXPECT_TRUE(settings.at("unknown").is_integer());

    // The nested table names no engine, yet `model` is rendered by babble's rules through the
    // default type. The type is used without being written into the table. The float 1.0 renders
    // as "1", in line with number_text.
    TomlTable nested{{"lip", TomlValue(TomlTable{{"model", TomlValue(true)}})}, {"name", TomlValue(1.0)}};
    sranipal().render_values(nested, lookup);
    EXPECT_EQ(*nested.at("lip").as_table()->at("model").as_string(), "true");
    EXPECT_FALSE(nested.at("lip").as_table()->contains("type"));
    EXPECT_EQ(*nested.at("name").as_string(), "1");
}

TEST_F(SettingsTest, MergeDefaultsRebuildsEngineTablesFromTheirEngine) {
    const TomlTable merged = sranipal().merge_defaults({}, lookup);
    // The values come from the engine's defaults and `type` from the provider's default table,
    // whose `extra` is dropped.
    const TomlTable expected_lip{{"model", TomlValue("")}, {"smoothing", TomlValue(0.5)}, {"threads", TomlValue(2)},
                                 {"type", TomlValue("babble")}};
    EXPECT_TRUE(toml_table_eq(*merged.at("lip").as_table(), expected_lip));
    EXPECT_EQ(*merged.at("port").as_integer(), 9000);

    // Given values win key by key inside the nested table too: `model` is replaced while `threads`
    // keeps its default of 2. An unknown key at the top level passes through for the check to
    // report.
    const TomlTable given{{"lip", TomlValue(TomlTable{{"model", TomlValue("m.onnx")}})}, {"port", TomlValue(9001)},
                          {"unknown", TomlValue("kept")}};
    const TomlTable with_given = sranipal().merge_defaults(given, lookup);
    const auto& lip = *with_given.at("lip").as_table();
    EXPECT_EQ(*lip.at("model").as_string(), "m.onnx");
    EXPECT_EQ(*lip.at("type").as_string(), "babble");
    EXPECT_EQ(*lip.at("threads").as_integer(), 2);
    EXPECT_EQ(*with_given.at("port").as_integer(), 9001);
    EXPECT_EQ(*with_given.at("unknown").as_string(), "kept");

    // An engine the build lacks leaves the table as given.
    const TomlTable foreign{{"lip", TomlValue(TomlTable{{"type", TomlValue("other")}})}};
    const TomlTable kept = sranipal().merge_defaults(foreign, lookup);
    EXPECT_TRUE(toml_value_eq(kept.at("lip"), foreign.at("lip")));
}

TEST_F(SettingsTest, ChangedFieldsDecidesRestarts) {
    // Comparing merged tables gives each case a full set of keys, so one edit yields one
    // difference.
    const TomlTable base = sranipal().merge_defaults({}, lookup);
    const auto with = [&](const std::string& key, TomlValue v) {
        TomlTable t = base;
        t.insert_or_assign(key, std::move(v));
        return t;
    };
    const auto with_lip = [&](const std::string& key, TomlValue v) {
        // The nested table is copied before the edit, so the shared base stays unchanged for the
        // cases that follow.
        TomlTable lip = *base.at("lip").as_table();
        lip.insert_or_assign(key, std::move(v));
        return with("lip", lip);
    };
    TomlTable without_name = base;
    without_name.erase("name");

    struct Case {
        const char* what;
        TomlTable now;
        std::vector<std::string> keys;
        bool restart;
    };
    // A restart follows the field's own flag, except that unknown keys, a changed engine type and
    // a lost engine table always ask for one here. Going from 9000 to 9000.0 counts as a change
    // because the TOML type differs. Changes inside the same engine are listed by inner key, such
    // as `p.lip.threads`; once the type differs or the value is no table, just `p.lip` is listed.
    const Case cases[] = {
        {"equal tables", base, {}, false},
        {"live setting", with("name", "box"), {"p.name"}, false},
        {"restart setting", with("port", 9001), {"p.port"}, true},
        {"integer to float", with("port", 9000.0), {"p.port"}, true},
        {"removed key", without_name, {"p.name"}, false},
        {"unknown key", with("extra", 1), {"p.extra"}, true},
        {"engine type changed", with_lip("type", "sranipal_net"), {"p.lip"}, true},
        {"live engine setting", with_lip("smoothing", 0.25), {"p.lip.smoothing"}, false},
        {"restart engine setting", with_lip("threads", 4), {"p.lip.threads"}, true},
        {"unknown engine key", with_lip("zzz", 1), {"p.lip.zzz"}, true},
        {"engine table gone", with("lip", "none"), {"p.lip"}, true},
    };
    for (const auto& c : cases) {
        // Results accumulate in this object, so each case needs a fresh one.
        FieldChanges changes;
        sranipal().changed_fields(base, c.now, "p", lookup, changes);
        EXPECT_EQ(changes.keys, c.keys) << c.what;
        EXPECT_EQ(changes.restart, c.restart) << c.what;
    }
}

TEST_F(SettingsTest, ChangedFieldsAddsToWhatTheCallerHas) {
    // The restart flag starts out true and `host` is a live field, so this shows that a later
    // comparison cannot clear an earlier demand for a restart.
    FieldChanges changes{{"earlier"}, true};
    console().changed_fields({{"host", TomlValue("a")}}, {{"host", TomlValue("b")}}, "", lookup, changes);
    EXPECT_EQ(changes.keys, (std::vector<std::string>{"earlier", "host"}));
    EXPECT_TRUE(changes.restart);
}

// A key holding something other than a table is treated like a missing one: both give an empty
// table and no error.
TEST(SettingsSubtable, GivesACopyOrAnEmptyTable) {
    const TomlTable t{{"lip", TomlValue("babble")}, {"engine", TomlValue(TomlTable{{"a", TomlValue(1)}})}};
    EXPECT_TRUE(settings_subtable(t, "lip").empty());
    EXPECT_TRUE(settings_subtable(t, "absent").empty());
    EXPECT_EQ(*settings_subtable(t, "engine").at("a").as_integer(), 1);
}

TEST(ModuleDescriptorBuild, StartsEmptyAndBuildersReplaceLists) {
    ModuleDescriptor d(SectionKind::Section, "fusion", "Fusion", {{"tick_ms", TomlValue(10)}});
    EXPECT_EQ(d.sort_weight, 0);
    EXPECT_TRUE(d.description.empty() && d.device.empty() && d.fields.empty() && d.setup_steps.empty());
    // Calling the same builder twice keeps the second list only. The result is assigned back
    // because the chain consumes the moved descriptor.
    d = std::move(d).with_setup_steps({"one", "two"}).with_setup_steps({"three"});
    d = std::move(d).with_setup_fields({"lip.model", "port"}, {"lip.model"});
    EXPECT_THAT(d.setup_steps, ElementsAre(SchemaText("three")));
    EXPECT_EQ(d.setup_fields.size(), 2u);
    EXPECT_EQ(d.required_fields.front(), "lip.model");
    // An id given as a literal is held as static text, while text built from a std::string is
    // owned; both compare by content.
    EXPECT_TRUE(d.id.is_static());
    EXPECT_EQ(fmt::format("{} {}", d.section, ConfigProblem{"a.b", "missing"}), "section a.b: missing");

    const SchemaText owned(std::string("built at run time"));
    EXPECT_FALSE(owned.is_static());
    EXPECT_EQ(owned, "built at run time");
}

}  // namespace
}  // namespace mv_core
