// test-labels: unit peer
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"

#include "mv_runtime/config_store.hpp"
#include "mv_app/printing.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_base/text.hpp"
#include "mv_formats/toml_read.hpp"

namespace mv_app {

using namespace mv_runtime;
namespace {

using mirava_testing::read_file;

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;
namespace fs = std::filesystem;


// These tests push TOML text through the configuration reader and back out through the printer,
// then search the output for exact fragments. parse_text builds a table, Config::parse reads it
// against a module registry, and render_effective_config or render_settings_block writes it out
// again. The defaults tests start from print_defaults_table instead of text, and tests that need
// other modules change a registry copy of their own. python_reads gives a second opinion on
// whether the output is still TOML. Text that does not parse fails an expectation but still yields
// a Config, built from an empty table.
Config parse_text(const std::string& text, const ModuleRegistry& reg) {
    auto doc = parse_toml_document(text);
    EXPECT_TRUE(doc.ok());
    return Config::parse(doc.ok() ? doc.value() : TomlTable{}, reg);
}

// Python's own TOML reader must accept every printed configuration.
bool python_reads(const std::string& text) {
    // The process id keeps test programs running at the same time off each other's file. Calls
    // within one process share the name, which works because each call removes the file before
    // returning.
    const fs::path file = fs::temp_directory_path() / fmt::format("mirava-print-{}.toml", ::getpid());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the file.
    std::ofstream(file, std::ios::binary) << text;
    // tomllib joined Python's standard library in 3.11; with an older interpreter the import fails
    // and the helper returns false whatever the text.
    const std::string cmd = fmt::format(
        "/usr/bin/python3 -c \"import tomllib,sys; tomllib.load(open(sys.argv[1],'rb'))\" '{}'", file.string());
    const int rc = std::system(cmd.c_str());
    fs::remove(file);
    // A parse error raises in Python, which then exits with a nonzero status. A shell that could
    // not be started gives a nonzero result too, so only a completed read counts.
    return rc == 0;
}

TEST(Printing, EffectiveConfigMatchesTheGoldenText) {
    auto reg = build_module_registry();
    const std::string dir = std::string(MIRAVA_TEST_DATA) + "/printing/";
    const Config config = parse_text(read_file(dir + "config.toml"), *reg);
    const std::string text = render_effective_config(config, *reg);
    // The whole text is compared, so a change to the printer's wording, order or spacing needs the
    // golden file updated as well.
    EXPECT_EQ(text, read_file(dir + "config.golden"));
    // Secrets never print in the clear, not even for kinds this build lacks.
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    // The quotes are part of the search, so the letters abc inside a longer word do not count as a
    // leak.
    EXPECT_EQ(text.find("\"abc\""), std::string::npos);
    EXPECT_TRUE(python_reads(text));
}

TEST(Printing, WithoutRulesTheExampleFollowsTheHelp) {
    auto reg = build_module_registry();
    const std::string text = render_effective_config(parse_text("", *reg), *reg);
    // The fragment starts with the last help line, so the commented-out example must follow it
    // with nothing in between.
    EXPECT_NE(text.find("# provider (optional): only while that provider instance feeds the target.\n"
                        "# [adjustments.smile]\n# targets = [\"MouthCornerPull*\"]\n# multiplier = 1.3\n# bias = 0.0\n"),
              std::string::npos);
}

TEST(Printing, AFixedRuleWithoutProviderIsFiveLines) {
    auto reg = build_module_registry();
    const std::string text =
        render_effective_config(parse_text("[adjustments.a]\ntargets = 'JawOpen'\nbias = 1\n", *reg), *reg);
    // The input gives a bare string and an integer, and the output normalises both: 'JawOpen'
    // becomes a one-element array and 1 becomes 1.0. The multiplier and enabled lines are filled
    // in from defaults. A provider line among these settings would break the match.
    EXPECT_NE(text.find("\n\n[adjustments.a]\ntargets = [\"JawOpen\"]\nmultiplier = 1.0\nbias = 1.0\nenabled = true\n"),
              std::string::npos)
        << text;
}

TEST(Printing, DefaultsShowEveryProviderKindSwitchedOff) {
    auto reg = build_module_registry();
    // The defaults take the same path as a user's file, through Config::parse and then the
    // renderer.
    const std::string text = render_effective_config(Config::parse(print_defaults_table(*reg), *reg), *reg);
    for (const char* kind : {"omnicept", "sranipal", "varjo", "livelink", "baballonia", "babble_frame", "mvruntime",
                             "steamlink_eyes"}) {
        const size_t header = text.find(fmt::format("[providers.{}]\n", kind));
        // The test must stop here when the header is missing: rfind from npos would search the
        // whole text and compare positions that belong to some other section.
        ASSERT_NE(header, std::string::npos) << kind;
        // Both searches run backwards from the header and must land on the same spot. So the
        // nearest blank line above it has to be the one followed by "# disabled"; a marker
        // belonging to an earlier section would give a smaller position and fail.
        EXPECT_EQ(text.rfind("\n\n# disabled\n", header), text.rfind("\n\n", header)) << kind;
    }
    EXPECT_NE(text.find("# disabled\n# Console: "), std::string::npos);
    EXPECT_NE(text.find("[providers.steamlink_eyes]\ntype = \"steamlink_eyes\"\nenabled = false\n"), std::string::npos);
    // The demo is run by --demo, not set up.
    EXPECT_EQ(text.find("[providers.demo]"), std::string::npos);
    EXPECT_TRUE(python_reads(text));
}

// The kinds come from the registry, so one registered the usual way shows
// without a word in the printer.
TEST(Printing, DefaultsFollowTheRegistry) {
    ModuleRegistry reg = *build_module_registry();
    // The entry is livelink's, yet the printout must say zz_new for both the header and the type,
    // so the name has to come from the registration.
    reg.insert_provider("zz_new", reg.providers.at("livelink"));
    // Removing a kind tests the other direction: a printer with a fixed list would still show
    // varjo.
    reg.providers.erase("varjo");
    const std::string text = render_effective_config(Config::parse(print_defaults_table(reg), reg), reg);
    EXPECT_NE(text.find("[providers.zz_new]\ntype = \"zz_new\"\nenabled = false\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("[providers.varjo]"), std::string::npos);
}

TEST(Printing, InstanceNamesThatAreNotBareKeysAreQuoted) {
    auto reg = build_module_registry();
    // A bare TOML key holds only letters, digits, underscores and dashes. Unquoted, the dot in
    // "a.b c" would split it into nested tables and the space would be a syntax error.
    const std::string text = render_effective_config(
        parse_text("[providers.\"a.b c\"]\ntype = 'demo'\n[adjustments.\"x y\"]\ntargets = '*'\n", *reg), *reg);
    EXPECT_NE(text.find("[providers.\"a.b c\"]\n"), std::string::npos);
    EXPECT_NE(text.find("[adjustments.\"x y\"]\n"), std::string::npos);
    EXPECT_TRUE(python_reads(text));
}

// However a secret is written, none of it prints: the shape stays (so the
// printout still reads as TOML), every value inside becomes the mask, an
// empty text stays empty and a boolean tells nothing.
TEST(Printing, SecretsOfEveryShapeAreMasked) {
    auto reg = build_module_registry();
    const std::string text = render_effective_config(
        parse_text("[providers.x]\npin = 987654\nenabled = true\ntokens = ['abc1', 'def2']\nempty_token = ''\n"
                   "auth = { user = 'bob', tries = 3, on = true }\nport = 9000\nkeys_at = 2024-01-02\n"
                   "[[providers.x.devices]]\nname = 'left'\npassword = 'hunter2'\n"
                   "[[providers.x.devices]]\nname = 'right'\nsecret = [[1, 2], [3]]\n",
                   *reg),
        *reg);
    // The type line takes the instance name, since the input gives no type. After type and enabled
    // the keys come in alphabetical order, arrays of tables print inline, and the nested auth
    // table follows as its own section. Everything under auth is masked except the boolean, while
    // port and the device names stay readable.
    EXPECT_NE(text.find("[providers.x]\ntype = \"x\"\nenabled = true\n"
                        "devices = [{ name = \"left\", password = \"********\" }, "
                        "{ name = \"right\", secret = [[\"********\", \"********\"], [\"********\"]] }]\n"
                        "empty_token = \"\"\n"
                        "keys_at = \"********\"\n"
                        "pin = \"********\"\n"
                        "port = 9000\n"
                        "tokens = [\"********\", \"********\"]\n\n"
                        "[providers.x.auth]\non = true\ntries = \"********\"\nuser = \"********\"\n"),
              std::string::npos)
        << text;
    for (const char* secret : {"987654", "abc1", "def2", "bob", "hunter2", "2024"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_TRUE(python_reads(text));

    // A field the descriptor declares secret, whatever its value's shape.
    ModuleDescriptor d(SectionKind::Engine, "e", "E", TomlTable{});
    FieldSpec field;
    field.key = "code";
    field.kind = SettingKind::Secret{};
    d = std::move(d).with_fields({field});
    // Numbers turn into the text mask, an array keeps its element count with each element masked,
    // and empty text stays empty.
    for (const auto& [value, shown] : std::vector<std::pair<TomlValue, std::string>>{
             {TomlValue(987654), "\"********\""},
             {TomlValue(1.5), "\"********\""},
             {TomlValue(TomlArray{TomlValue("a"), TomlValue(7)}), "[\"********\", \"********\"]"},
             {TomlValue(""), "\"\""},
         }) {
        std::string out;
        // The output string is new in each round, so the exact comparison sees one setting only.
        render_settings_block(out, "e", d, TomlTable{{"code", value}}, *reg);
        EXPECT_EQ(out, "code = " + shown + "\n");
    }
}

TEST(Printing, ModuleListPadsColumnsAndNeverCuts) {
    ModuleRegistry reg = *build_module_registry();
    ModuleDescriptor d(SectionKind::Engine, "test_engine", "Test", TomlTable{{"a_very_long_setting_key", TomlValue(1)},
                                                                            {"secret", TomlValue("pw")},
                                                                            {"nested", TomlValue(TomlTable{{"k", TomlValue(true)}})}});
    d.description = "For the listing.";
    FieldSpec longkey;
    longkey.key = "a_very_long_setting_key";
    longkey.kind = SettingKind::Integer{0, 9};
    // Only this field sets restart; the other three are expected to list as live.
    longkey.restart = true;
    FieldSpec secret;
    secret.key = "secret";
    secret.kind = SettingKind::Secret{};
    FieldSpec nested;
    nested.key = "nested";
    nested.kind = SettingKind::EngineTable{};
    FieldSpec nodefault;
    // This key is absent from the descriptor's default table, so its default column must come out
    // blank, leaving a trailing space.
    nodefault.key = "nodefault";
    nodefault.kind = SettingKind::Bool{};
    reg.add_engine(std::move(d).with_fields({longkey, secret, nested, nodefault}));
    const std::string text = render_module_list(reg);
    // Keys are padded to 16 characters plus a space, so "secret" is followed by 11 spaces. The
    // 23-character key overflows its column and is followed by a single space, which shifts the
    // rest of that line instead of shortening the name.
    EXPECT_NE(text.find("engine test_engine: Test\n  For the listing.\n"
                        "    a_very_long_setting_key int        restart  default 1\n"
                        "    secret           secret     live     default \"********\"\n"
                        "    nested           engine     live     default { k = true }\n"
                        "    nodefault        bool       live     default \n"),
              std::string::npos)
        << text;
    // Sections first, then providers, consumers and engines.
    EXPECT_LT(text.find("section fusion"), text.find("provider demo"));
    EXPECT_LT(text.find("provider demo"), text.find("engine babble"));
}

}  // namespace
}  // namespace mv_app
