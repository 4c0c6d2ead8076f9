/*
 * Feeds small TOML documents through the config parser and compares the problems, merged settings,
 * compiled rules and tracking owners that come out with literal expectations. The text goes
 * through parse(), which checks it against a registry of the build's real kinds plus three fakes.
 * problems() then flattens the findings into "path: message" lines that can be compared as a list,
 * so their order counts as well as their wording. Ownership is a second step: resolve_owners takes
 * the finished Config and a registry, which has to hold the same fakes as the one used for
 * parsing.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mv_runtime/config.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_formats/toml_read.hpp"

namespace mv_runtime {
namespace {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

// A provider kind whose capabilities come from its `caps` setting, with a
// chosen sort weight and an optional validation finding.
class FakeKind final : public Module {
public:
    // The id serves as both key and display name. Only caps has a default, 3, so an instance that
    // sets nothing offers both capabilities, while port stays absent unless the document gives it.
    // The field ranges are what the generic checks use: port 0 fails against 1..65535 before
    // validate() has any say.
    FakeKind(const char* id, int32_t weight, bool complain = false) : m_complain(complain) {
        ModuleDescriptor d(SectionKind::Provider, id, id, TomlTable{{"caps", TomlValue(3)}});
        d.sort_weight = weight;
        FieldSpec caps;
        caps.key = "caps";
        caps.label = "Capabilities";
        caps.kind = SettingKind::Integer{0, 3};
        FieldSpec port;
        port.key = "port";
        port.label = "Port";
        port.kind = SettingKind::Integer{1, 65535};
        m_d = std::move(d).with_fields({caps, port});
    }
    const ModuleDescriptor& describe() const override { return m_d; }
    // The finding ignores the settings passed in, so its presence or absence shows whether the
    // parser called this at all. Its key is relative to the instance; the parser puts the path in
    // front, turning "port" into "providers.p.port".
    SettingIssues validate(const TomlTable&, const TomlTable&) const override {
        if (m_complain) return {{"port", "port is taken"}};
        return {};
    }
    // Works as a bit mask: 1 is eye, 2 is lip and 3 is both. The value is read with no fallback,
    // so the settings must already have the default merged in and an integer in place; at() throws
    // if the key is absent.
    CapabilitySet capabilities(const TomlTable& s) const override {
        return CapabilitySet{static_cast<uint8_t>(*s.at("caps").as_integer())};
    }
    // Parsing and owner resolution need only the descriptor, validation and capabilities, so these
    // tests get by without a working provider.
    Result<std::unique_ptr<Provider>> build(const TomlTable&, const TomlTable&) const override {
        return Error::message("not built in tests");
    }

private:
    ModuleDescriptor m_d;
    bool m_complain;
};

// Each call builds a fresh registry. The weights 1, 5 and 0 are what the owner tests rank by, and
// "picky" is the one fake that complains.
ModuleRegistry test_registry() {
    ModuleRegistry reg = *build_module_registry();
    reg.insert_provider("light", std::make_shared<FakeKind>("light", 1));
    reg.insert_provider("heavy", std::make_shared<FakeKind>("heavy", 5));
    reg.insert_provider("picky", std::make_shared<FakeKind>("picky", 0, true));
    return reg;
}

// The registry is built on the first call and shared by later ones. A syntax error is recorded as
// a failure but doesn't stop the test: an empty table is parsed instead, so the caller still gets
// a usable Config. ASSERT macros can't be used here because the function returns a value.
Config parse(const char* text) {
    static const ModuleRegistry reg = test_registry();
    auto doc = parse_toml_document(text);
    EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : format_error_chain(doc.error()));
    return Config::parse(doc.ok() ? doc.value() : TomlTable{}, reg);
}

// entry_refs() hands out pointers, so the text is formatted while the Config is alive. The
// returned strings own their data, which lets callers pass a temporary Config.
std::vector<std::string> problems(const Config& c) {
    std::vector<std::string> out;
    for (const ConfigProblem* p : c.entry_refs()) out.push_back(fmt::format("{}", *p));
    return out;
}

using Lines = std::vector<std::string>;

// Both owners default to "auto", and with no provider configured that resolves to none without
// being reported as a problem.
TEST(Config, EmptyDocumentHasDefaultsAndNoProblems) {
    Config c = parse("");
    EXPECT_TRUE(problems(c).empty());
    EXPECT_EQ(c.fusion, FusionSettings{});
    EXPECT_TRUE(toml_table_eq(c.fusion_table, fusion_section_descriptor().defaults));
    EXPECT_EQ(*c.engines.at("backend").as_string(), "cpu");
    EXPECT_TRUE(c.providers.empty());
    EXPECT_TRUE(c.rules.empty());
    EXPECT_EQ(to_string(resolve_owners(c, test_registry())), "eye from none, lip from none");
}

TEST(Config, ProblemsAreFiledUnderTheirKeyPaths) {
    // An empty expected list means that the text must be accepted without any finding.
    struct Case {
        const char* text;
        Lines expected;
    };
    // Problems within one table are expected in key order, whatever the order in the text: "extra"
    // comes before "tick_hz" although it is written second. A provider's type is the exception and
    // comes before "enabled". Backend names are accepted in any of the letter cases tried and
    // "DML" is accepted too, while provider instance names are matched exactly or reported as
    // missing. A multiplier of nan counts as "not a number" even though TOML has it as a float.
    const Case cases[] = {
        {"fusions = 1", {"fusions: unknown section (expected fusion, engines, providers, consumers or adjustments)"}},
        {"providers = 5", {"providers: expected a table"}},
        {"[fusion]\nstale_ms = 5", {"fusion.stale_ms: 5 is outside 10..=60000"}},
        {"[fusion]\ntick_hz = 1001\nextra = 1",
         {"fusion.extra: unknown setting for section 'fusion'", "fusion.tick_hz: 1001 is outside 1..=1000"}},
        {"[engines]\nbackend = 'tpu'",
         {"engines.backend: 'tpu' is not one of 'cpu', 'gpu', 'directml', 'cuda'"}},
        {"[engines]\nbackend = 'Auto'", {}},
        {"[engines]\nbackend = 'DML'", {}},
        {"[engines]\nbackend = 'gPu'", {}},
        {"[providers]\nx = 1", {"providers.x: expected a table"}},
        {"[providers.a]\ntype = 3\nenabled = 'yes'",
         {"providers.a.type: expected a string", "providers.a.enabled: expected true or false"}},
        {"[providers.a]\ntype = 'light'\nport = 0\nbogus = 1",
         {"providers.a.bogus: unknown setting for provider 'light'", "providers.a.port: 0 is outside 1..=65535"}},
        // A disabled instance gets the descriptor's checks but not the kind's own.
        {"[providers.p]\ntype = 'picky'\nenabled = false\nport = 0", {"providers.p.port: 0 is outside 1..=65535"}},
        {"[providers.p]\ntype = 'picky'", {"providers.p.port: port is taken"}},
        // A number for a text setting reads as its text; when the kind refuses
        // that text, the value's kind is named, not the text's form.
        {"[consumers.vrchat]\nhost = 127", {"consumers.vrchat.host: invalid type: integer `127`, expected a string"}},
        {"[consumers.vrchat]\nhost = 'x'", {"consumers.vrchat.host: not an IP address (e.g. 127.0.0.1)"}},
        {"[consumers.vrchat]\nprefix = 5", {}},
        {"[fusion]\neye = 'Auto'", {"fusion.eye: no provider instance 'Auto'"}},
        {"[fusion]\nlip = 'e'\n[providers.e]\ntype = 'light'\ncaps = 1",
         {"fusion.lip: provider 'e' doesn't offer lip tracking with its current settings"}},
        {"[fusion]\neye = 'off'\n[providers.off]\ntype = 'light'\nenabled = false", {}},
        {"[adjustments]\nr = 1", {"adjustments.r: expected a table"}},
        {"[adjustments.r]\ntargets = ['JawOpen', 3]\nmultiplier = nan\nbias = 'x'\nrange = 'Observed'\n"
         "enabled = 1\nprovider = 2\nzoom = 1",
         {"adjustments.r.bias: expected a number", "adjustments.r.enabled: expected true or false",
          "adjustments.r.multiplier: expected a number", "adjustments.r.provider: expected a provider instance name",
          "adjustments.r.range: unknown range 'Observed' (fixed, observed)",
          "adjustments.r.targets: expected a list of names or patterns",
          "adjustments.r.zoom: unknown key (targets, multiplier, bias, range, enabled, provider)"}},
        {"[adjustments.r]\nrange = 3", {"adjustments.r.range: expected \"fixed\" or \"observed\""}},
        {"[adjustments.r]\nprovider = 'ghost'", {"adjustments.r.provider: no provider instance 'ghost'"}},
    };
    // The document is printed on failure because it is the only thing that tells the rows apart.
    for (const auto& c : cases) EXPECT_EQ(problems(parse(c.text)), c.expected) << c.text;
}

// Two receivers on one UDP address and port cannot both run: each is told,
// naming the other, before anything binds. A wildcard covers the addresses
// under it ("::" is bound for both families).
TEST(Config, ReceiversSharingAUdpPortAreAProblemOfEach) {
    struct Case {
        const char* text;
        Lines expected;
    };
    const Case cases[] = {
        {"[providers.livelink]\n[providers.steamlink_eyes]\nport = 11111\n",
         {"providers.livelink.port: 0.0.0.0:11111 is taken by providers.steamlink_eyes (127.0.0.1:11111) too; "
          "give one of them another port",
          "providers.steamlink_eyes.port: 127.0.0.1:11111 is taken by providers.livelink (0.0.0.0:11111) too; "
          "give one of them another port"}},
        {"[providers.a]\ntype = 'livelink'\nport = 9100\n[providers.b]\ntype = 'baballonia'\nport = 9100\n"
         "address = '127.0.0.1'\n",
         {"providers.a.port: 0.0.0.0:9100 is taken by providers.b (127.0.0.1:9100) too; give one of them another "
          "port",
          "providers.b.port: 127.0.0.1:9100 is taken by providers.a (0.0.0.0:9100) too; give one of them another "
          "port"}},
        {"[providers.a]\ntype = 'livelink'\naddress = '::'\n[providers.b]\ntype = 'livelink'\n"
         "address = '127.0.0.1'\n",
         {"providers.a.port: [::]:11111 is taken by providers.b (127.0.0.1:11111) too; give one of them another "
          "port",
          "providers.b.port: 127.0.0.1:11111 is taken by providers.a ([::]:11111) too; give one of them another "
          "port"}},
        {"[providers.a]\ntype = 'livelink'\n[providers.b]\ntype = 'livelink'\n[providers.c]\ntype = 'livelink'\n",
         {"providers.a.port: 0.0.0.0:11111 is taken by providers.b and providers.c too; give one of them another "
          "port",
          "providers.b.port: 0.0.0.0:11111 is taken by providers.a and providers.c too; give one of them another "
          "port",
          "providers.c.port: 0.0.0.0:11111 is taken by providers.a and providers.b too; give one of them another "
          "port"}},
        // Different addresses of one family, another family, another port,
        // a disabled or broken instance: no clash.
        {"[providers.a]\ntype = 'livelink'\naddress = '127.0.0.1'\n[providers.b]\ntype = 'livelink'\n"
         "address = '127.0.0.2'\n",
         {}},
        {"[providers.a]\ntype = 'livelink'\naddress = '::1'\n[providers.b]\ntype = 'livelink'\n", {}},
        {"[providers.livelink]\n[providers.baballonia]\n[providers.babble_frame]\n[providers.steamlink_eyes]\n", {}},
        {"[providers.a]\ntype = 'livelink'\n[providers.b]\ntype = 'livelink'\nenabled = false\n", {}},
        {"[providers.a]\ntype = 'livelink'\n[providers.b]\ntype = 'livelink'\naddress = 'localhost'\n",
         {"providers.b.address: not an IP address (e.g. 0.0.0.0)"}},
    };
    for (const auto& c : cases) {
        const Config config = parse(c.text);
        EXPECT_EQ(problems(config), c.expected) << c.text;
        // A clash belongs to the instances involved, so the Config's own list stays empty even
        // when problems() returns lines.
        EXPECT_TRUE(config.problems.empty()) << c.text;
    }
}

// 'JawOpen' is a good name, yet the rule is left without a compiled form: a rule with some failing
// targets isn't applied to the remaining ones. The "; " separator shows that more than one message
// went into the single problem.
TEST(Config, FailingTargetsAreJoinedInOneProblem) {
    Config c = parse("[adjustments.r]\ntargets = ['Jaw-Open', 'JawOpen', 'Foo*']");
    // Stops the test before the index below when the list has another length.
    ASSERT_EQ(c.rules.at("r").problems.size(), 1u);
    const ConfigProblem& p = c.rules.at("r").problems[0];
    EXPECT_EQ(p.where, "adjustments.r.targets");
    EXPECT_NE(p.message.find("; "), std::string::npos) << p.message;
    EXPECT_FALSE(c.rules.at("r").compiled);
}

// Without a type key the instance's own name is used as its kind, so "later" has type "later". An
// unknown kind has no descriptor to check against, so its settings pass without complaint.
TEST(Config, InstancesKeepTheirKindAndDefaults) {
    Config c = parse(
        "[providers.later]\nenabled = true\n"
        "[providers.left]\ntype = 'light'\n"
        "[providers.strange]\ntype = 'nosuchkind'\nwhatever = 1\n");
    const InstanceConfig& later = c.providers.at("later");
    EXPECT_EQ(later.type, "later");
    EXPECT_FALSE(later.known);  // not in this build: no problem, never run
    EXPECT_TRUE(later.problems.empty());
    const InstanceConfig& left = c.providers.at("left");
    EXPECT_TRUE(left.known);
    EXPECT_EQ(*left.settings.at("caps").as_integer(), 3);  // default merged
    // The type is moved out into its own field, so settings hold just what the kind itself
    // understands.
    EXPECT_FALSE(left.settings.count("type"));
    // Just "whatever" is left: the type has been taken out, and an unknown kind has no defaults to
    // merge.
    EXPECT_EQ(c.providers.at("strange").settings.size(), 1u);
    EXPECT_TRUE(problems(c).empty());
}

// Eye and lip are resolved separately, and an instance competes for a capability only if its
// current settings offer it.
TEST(Config, AutoOwnerIsTheHeaviestThenTheSmallestName) {
    const ModuleRegistry reg = test_registry();
    // Both weigh 1, so the name decides, and "a" wins although "b" is written first.
    Config ties = parse("[providers.b]\ntype = 'light'\n[providers.a]\ntype = 'light'\n");
    EXPECT_EQ(to_string(resolve_owners(ties, reg)), "eye from a, lip from a");
    // With caps = 2 the heavier "z" offers lip alone. It takes lip by weight 5 against 1, and eye
    // falls to "a".
    Config weight = parse("[providers.a]\ntype = 'light'\n[providers.z]\ntype = 'heavy'\ncaps = 2\n");
    EXPECT_EQ(to_string(resolve_owners(weight, reg)), "eye from a, lip from z");
    // Names given in the fusion section override the weights: lip stays with "a" although "z" is
    // heavier, and 'none' leaves eye without an owner even though both could provide it.
    Config named = parse("[fusion]\neye = 'none'\nlip = 'a'\n[providers.a]\ntype = 'light'\n"
                         "[providers.z]\ntype = 'heavy'\n");
    EXPECT_EQ(to_string(resolve_owners(named, reg)), "eye from none, lip from a");
    // Naming a disabled instance is valid configuration, but it owns nothing while it is off.
    Config disabled = parse("[fusion]\neye = 'a'\n[providers.a]\ntype = 'light'\nenabled = false\n");
    EXPECT_TRUE(problems(disabled).empty());
    EXPECT_EQ(resolve_owners(disabled, reg).eye, std::nullopt);
    // Port 0 is out of range, and an instance with a problem is passed over by the automatic
    // choice.
    Config broken = parse("[providers.a]\ntype = 'light'\nport = 0\n");
    EXPECT_EQ(resolve_owners(broken, reg).eye, std::nullopt);
}

TEST(Config, RulesCompileInFirstAppearanceOrderAndSortByName) {
    // The rules are written as b, a, c so that sorting by name is visible. '@jaw' already includes
    // JawOpen, which makes the second entry a duplicate, and rule "a" gives its target as a plain
    // string instead of a list.
    Config c = parse(
        "[adjustments.b]\ntargets = ['@jaw', 'JawOpen', 'MouthClosed']\nmultiplier = 2\nbias = -0.5\n"
        "range = 'observed'\n"
        "[adjustments.a]\ntargets = 'JawOpen'\nenabled = false\n"
        "[adjustments.c]\ntargets = []\nrange = ''\n");
    EXPECT_TRUE(problems(c).empty());
    const FusionRule& b = *c.rules.at("b").compiled;
    ASSERT_FALSE(b.targets.empty());
    EXPECT_EQ(b.targets.front(), AdjustChannel::of_expression(Expression::JawOpen));
    // The repeated name is merged into its first appearance, so the rule holds the channel once.
    EXPECT_EQ(std::count(b.targets.begin(), b.targets.end(), AdjustChannel::of_expression(Expression::JawOpen)), 1);
    // 2 and -0.5 are exact in binary floating point, so plain equality is enough here and on the
    // next line.
    EXPECT_EQ(b.multiplier, 2.0f);
    EXPECT_EQ(b.bias, -0.5f);
    EXPECT_EQ(b.range, RangeMode::Observed);
    EXPECT_TRUE(c.rules.at("a").compiled.has_value());  // disabled rules keep their compiled form
    // The disabled "a" is left out, which leaves "b" and "c". Rule "c" stays although it has no
    // targets, and its empty range text reads as Fixed.
    auto rules = c.fusion_rules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].name, "b");
    EXPECT_EQ(rules[1].name, "c");
    EXPECT_TRUE(rules[1].targets.empty());
    EXPECT_EQ(rules[1].range, RangeMode::Fixed);
}

// The fallback covers the whole section: in the first two documents tick_hz = 50 is valid, yet it
// is dropped along with the bad stale_ms. The others fail on type, as 2.0 is a float and not an
// integer, and true is no instance name.
TEST(Config, FusionFallsBackToDefaultsWhenItCannotBeRead) {
    for (const char* text : {"[fusion]\nstale_ms = 5\ntick_hz = 50", "[fusion]\nstale_ms = -1\ntick_hz = 50",
                             "[fusion]\ntick_hz = 2.0", "[fusion]\neye = true"}) {
        Config c = parse(text);
        EXPECT_EQ(c.fusion, FusionSettings{}) << text;
        EXPECT_FALSE(c.problems.empty()) << text;
    }
    // 250 and 50 both differ from the defaults of 500 and 100, so they can only have come from the
    // document.
    Config ok = parse("[fusion]\nstale_ms = 250\ntick_hz = 50");
    EXPECT_EQ(ok.fusion.stale_ms, 250u);
    EXPECT_EQ(ok.fusion.tick_hz, 50u);
}

}  // namespace
}  // namespace mv_runtime
