/*
 * Checks how three consumer kinds describe, check and build themselves when reached through a
 * ModuleRegistry. A descriptor supplies the fields and defaults, and merged lays a test's settings
 * over those defaults. The resulting table goes either to validation, which returns key and
 * message pairs, or to build, which returns a Result holding a consumer or an error chain. The two
 * paths judge input differently, so some settings pass validation here and still fail in build.
 * Tests that need a registry make their own, so a replaced kind in one cannot affect another.
 */
#include "mv_consumers/modules.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "mv_consumers/console.hpp"
#include "mv_consumers/vrchat.hpp"
#include "mv_consumers/vrchat_oscquery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_consumers {
namespace {

using mv_core::ModuleDescriptor;
using mv_core::ModuleRegistry;
using mv_core::SectionKind;
using mv_core::SettingIssues;
using mv_formats::TomlTable;
using mv_formats::TomlValue;
using Issue = std::pair<std::string, std::string>;

// The registry as start-up fills it with the consumer kinds.
ModuleRegistry consumer_registry() {
    ModuleRegistry r;
    register_vrchat_module(r, vrchat_descriptor());
    register_vrchat_oscquery_module(r, vrchat_oscquery_descriptor());
    register_console_module(r, console_descriptor());
    return r;
}

// `settings` over the kind's defaults, as the configuration hands them over.
TomlTable merged(const ModuleDescriptor& d, TomlTable settings) {
    // Starting from a copy of the defaults lets a test name just the keys it cares about. A key
    // absent from the defaults is inserted as well, which is how the misspelt "Host" reaches build
    // beside the default "host". The settings arrive by value, so moving out of them leaves the
    // caller's table alone.
    TomlTable t = d.defaults;
    for (auto& [k, v] : settings) t.insert_or_assign(k, std::move(v));
    return t;
}

// Keeps the descriptor's order, so comparing the result with a list pins the order of the fields
// as well as their names.
std::vector<std::string> keys_of(const ModuleDescriptor& d) {
    std::vector<std::string> keys;
    for (const auto& f : d.fields) keys.push_back(f.key.str());
    return keys;
}

TEST(ConsumerKinds, DescriptorsListTheirFieldsInOrderWithDefaultsForEach) {
    const ModuleDescriptor v = vrchat_descriptor();
    EXPECT_EQ(v.id, "vrchat");
    EXPECT_EQ(v.display_name, "VRChat (OSC)");
    EXPECT_EQ(v.section, SectionKind::Consumer);
    EXPECT_EQ(v.sort_weight, 0);
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"host", "port", "rate_hz", "prefix", "binary_prefix", "mode",
                                                     "bits", "avatar", "native_eye"}));
    ASSERT_EQ(v.setup_steps.size(), 2u);
    EXPECT_EQ(v.setup_fields, (std::vector<mv_core::SchemaText>{"host", "port"}));
    EXPECT_TRUE(v.required_fields.empty());
    EXPECT_EQ(v.option_label, "VRChat at an address I set myself");
    // Only the address restarts a running instance.
    for (const auto& f : v.fields) EXPECT_EQ(f.restart, f.key == "host" || f.key == "port") << f.key.view();
    EXPECT_TRUE(v.field("bits")->advanced);

    const ModuleDescriptor c = console_descriptor();
    EXPECT_EQ(c.display_name, "Console");
    EXPECT_EQ(keys_of(c), (std::vector<std::string>{"interval_ms", "threshold"}));
    EXPECT_TRUE(c.setup_steps.empty());
    EXPECT_TRUE(c.device.empty() && c.device_note.empty() && c.summary.empty() && c.option_label.empty());

    // With no host or port among its fields, this kind has nothing that restarts a running
    // instance and nothing to ask for during setup.
    const ModuleDescriptor q = vrchat_oscquery_descriptor();
    EXPECT_EQ(q.id, "vrchat_oscquery");
    EXPECT_EQ(keys_of(q), (std::vector<std::string>{"rate_hz", "prefix", "binary_prefix", "native_eye"}));
    EXPECT_EQ(q.display_name, "VRChat (OSCQuery)");
    EXPECT_TRUE(q.setup_fields.empty() && q.required_fields.empty());
    EXPECT_EQ(q.setup_steps.size(), 1u);
    EXPECT_EQ(q.option_label, "VRChat on this PC or network");
    for (const auto& f : q.fields) {
        EXPECT_FALSE(f.restart) << f.key.view();
        EXPECT_EQ(f.advanced, f.key == "prefix" || f.key == "binary_prefix") << f.key.view();
    }

    // merged relies on this: with a default for each field, a table made from a few settings still
    // carries a value for the rest.
    for (const ModuleDescriptor* d : {&v, &c, &q})
        for (const auto& f : d->fields) EXPECT_TRUE(d->defaults.contains(f.key.str())) << d->id.view() << f.key.view();
}

// NaN is a valid TOML float, so a check of the type alone would let it through; the refusal has to
// come from looking at the value.
TEST(ConsumerKinds, TheSchemaCheckRefusesARateThatIsNotANumber) {
    const ModuleRegistry registry = consumer_registry();
    const ModuleDescriptor v = vrchat_descriptor();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The table holds a single key, and the exact count of one problem shows that absent keys are
    // not reported. The location is the given section path, a dot and the key.
    const auto problems = v.check_settings(TomlTable{{"rate_hz", TomlValue(nan)}}, "consumers.vrchat", registry);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].where, "consumers.vrchat.rate_hz");
    const ModuleDescriptor c = console_descriptor();
    EXPECT_EQ(c.check_settings(TomlTable{{"threshold", TomlValue(nan)}}, "c", registry).size(), 1u);
}

TEST(ConsumerKinds, VrchatValidationNamesTheBadHostAndMissingAvatar) {
    const ModuleDescriptor d = vrchat_descriptor();
    const std::string missing = MIRAVA_TEST_DATA "/avatar/no_such_file.json";
    const Issue bad_host{"host", "not an IP address (e.g. 127.0.0.1)"};
    const Issue no_file{"avatar", "file not found"};
    struct Case {
        TomlTable settings;
        SettingIssues issues;
    };
    const Case cases[] = {
        {{}, {}},
        {{{"host", TomlValue("localhost")}}, {bad_host}},
        {{{"host", TomlValue("::1")}},
         {{"host", "not an IP address (e.g. 127.0.0.1); an IPv6 address goes in brackets: \"[::1]\""}}},
        {{{"host", TomlValue("fe80::1%eth0")}}, {bad_host}},
        // The address parser stops at a NUL: what follows it must not pass unseen.
        {{{"host", TomlValue(std::string("127.0.0.1\0x", 11))}}, {bad_host}},
        {{{"host", TomlValue(std::string("::1\0", 4))}}, {bad_host}},
        {{{"host", TomlValue(127)}}, {{"host", "invalid type: integer `127`, expected a string"}}},
        {{{"host", TomlValue("[::1]")}}, {}},
        {{{"host", TomlValue("192.168.1.20")}, {"port", TomlValue(9001)}}, {}},
        {{{"host", TomlValue("256.1.1.1")}}, {bad_host}},
        {{{"host", TomlValue("127.0.0.1:9000")}}, {bad_host}},
        {{{"port", TomlValue(70000)}}, {bad_host}},
        {{{"port", TomlValue(-1)}}, {bad_host}},
        {{{"avatar", TomlValue("")}}, {}},
        {{{"avatar", TomlValue(missing)}}, {no_file}},
        {{{"avatar", TomlValue(std::string("a\0b", 3))}}, {no_file}},
        {{{"avatar", TomlValue(MIRAVA_TEST_DATA "/avatar")}}, {}},
        {{{"host", TomlValue("localhost")}, {"avatar", TomlValue(missing)}}, {bad_host, no_file}},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(validate_vrchat_settings(merged(d, cases[i].settings)), cases[i].issues) << "case " << i;
}

TEST(ConsumerKinds, BuildsCarryTheSettingsAndNameTheirKind) {
    const ModuleRegistry registry = consumer_registry();
    // The reference points into the registry, which must therefore outlive it; the same holds for
    // the other two kinds below.
    const auto& vrchat = *registry.consumers.at("vrchat");
    auto consumer = vrchat.build(merged(vrchat.describe(), {{"host", TomlValue("[::1]")}, {"rate_hz", TomlValue(30.0)}}));
    ASSERT_TRUE(consumer.ok()) << mv_base::format_error_chain(consumer.error());
    EXPECT_EQ((*consumer)->name(), "vrchat");
    // build returns the common consumer type, so the cast is what gives access to the settings the
    // concrete class took over.
    const auto* v = dynamic_cast<const VrchatConsumer*>(consumer->get());
    ASSERT_TRUE(v);
    // Only the host was set, so the 9000 comes from the defaults and shows that both halves of the
    // merged table reach the address.
    EXPECT_EQ(v->target().to_string(), "[::1]:9000");
    EXPECT_EQ(v->rate_hz(), 30.0f);

    const auto& oscquery = *registry.consumers.at("vrchat_oscquery");
    // Validation of this kind reports nothing for a key it does not have, even with a value of the
    // wrong type; refusing the key is left to build.
    EXPECT_TRUE(oscquery.validate(TomlTable{{"host", TomlValue(1)}}, {}).empty());
    auto found = oscquery.build(merged(oscquery.describe(), {{"rate_hz", TomlValue(45.0)},
                                                             {"prefix", TomlValue("Fx/")},
                                                             {"native_eye", TomlValue(false)}}));
    ASSERT_TRUE(found.ok()) << mv_base::format_error_chain(found.error());
    EXPECT_EQ((*found)->name(), "vrchat_oscquery");
    const auto* q = dynamic_cast<const VrchatOscQueryConsumer*>(found->get());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->rate_hz(), 45.0f);
    EXPECT_EQ(q->sender().prefix, "Fx/");
    EXPECT_FALSE(q->sender().native_eye);
    EXPECT_FALSE(q->sender().layout);  // the avatar comes over OSCQuery

    const auto& console = *registry.consumers.at("console");
    EXPECT_TRUE(console.validate(TomlTable{{"anything", TomlValue(1)}}, {}).empty());
    auto built = console.build(merged(console.describe(), {{"interval_ms", TomlValue(1500)}}));
    ASSERT_TRUE(built.ok());
    EXPECT_EQ((*built)->name(), "console");
    const auto* c = dynamic_cast<const ConsoleConsumer*>(built->get());
    ASSERT_TRUE(c);
    // The interval is split into whole seconds and nanoseconds: 1500 ms becomes 1 s and
    // 500,000,000 ns.
    EXPECT_EQ(c->interval(), (ConsoleInterval{1, 500000000}));
    // The threshold was not set, so this is the default. 0.05 has no exact binary form, hence the
    // tolerant comparison, while 30 and 45 above are exact as floats.
    EXPECT_FLOAT_EQ(c->threshold(), 0.05f);
}

TEST(ConsumerKinds, BuildFailuresCarryTheirContexts) {
    const ModuleRegistry registry = consumer_registry();
    const auto& vrchat = *registry.consumers.at("vrchat");
    struct Case {
        TomlTable settings;
        const char* chain;
    };
    // The chain joins each context and its cause with ": ", so "host / port" is the context added
    // around the address parser's error. Field names are case-sensitive, and the message for an
    // unknown one lists the known fields in descriptor order.
    const Case cases[] = {
        {{{"host", TomlValue("localhost")}}, "host / port: invalid socket address syntax"},
        {{{"host", TomlValue(std::string("127.0.0.1\0x", 11))}}, "host / port: invalid socket address syntax"},
        {{{"Host", TomlValue("x")}}, "unknown field `Host`, expected one of `host`, `port`, `rate_hz`, `prefix`, "
                                     "`binary_prefix`, `mode`, `bits`, `avatar`, `native_eye`"},
    };
    for (const Case& c : cases) {
        auto r = vrchat.build(merged(vrchat.describe(), c.settings));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(mv_base::format_error_chain(r.error()), c.chain);
    }
    // This folder passed validation, so build is the step that finds it cannot be used as an
    // avatar. Only the outermost context is compared, which leaves the wording of the cause
    // beneath it free to change.
    auto folder = vrchat.build(merged(vrchat.describe(), {{"avatar", TomlValue(MIRAVA_TEST_DATA "/avatar")}}));
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message(), "avatar");

    auto oscquery = registry.consumers.at("vrchat_oscquery")->build(
        merged(vrchat_oscquery_descriptor(), {{"host", TomlValue("127.0.0.1")}}));
    ASSERT_FALSE(oscquery.ok());
    EXPECT_EQ(mv_base::format_error_chain(oscquery.error()),
              "unknown field `host`, expected one of `rate_hz`, `prefix`, `binary_prefix`, `native_eye`");

    // This table skips merged, so interval_ms is its sole key, and its wrong type is the error
    // that comes back.
    auto console = registry.consumers.at("console")->build(TomlTable{{"interval_ms", TomlValue("soon")}});
    ASSERT_FALSE(console.ok());
    EXPECT_EQ(console.error().message(), "invalid type: string \"soon\", expected u64 for key `interval_ms`");
}

TEST(ConsumerKinds, RegistrationKeysByIdAndReplacesAnEarlierKind) {
    ModuleRegistry registry = consumer_registry();
    EXPECT_EQ(registry.consumers.size(), 3u);
    EXPECT_TRUE(registry.consumers.contains("vrchat_oscquery"));
    const auto first = registry.consumers.at("console");
    register_console_module(registry, console_descriptor());
    EXPECT_EQ(registry.consumers.size(), 3u);
    // The size stays at 3 whether a second registration replaces the entry or is ignored, so
    // comparing the entries themselves is what proves the replacement.
    EXPECT_NE(registry.consumers.at("console"), first);
    EXPECT_EQ(registry.descriptor(SectionKind::Consumer, "vrchat")->display_name, "VRChat (OSC)");
    // Lookup goes by section as well as id: a consumer's id finds nothing among the providers, and
    // the answer is a null pointer instead of an error.
    EXPECT_EQ(registry.descriptor(SectionKind::Provider, "vrchat"), nullptr);
}

}  // namespace
}  // namespace mv_consumers
