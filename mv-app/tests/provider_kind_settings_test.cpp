// The settings side of the HP Omnicept, VIVE Facial Tracker and headset
// runtime kinds as the configuration reader and the printed forms see it,
// with the three kinds added to a copy of this build's registry the way
// their registration lines will add them.
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mv_runtime/config.hpp"
#include "mv_app/printing.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_formats/toml_read.hpp"
#include "mv_providers/mvruntime/settings.hpp"
#include "mv_providers/omnicept.hpp"
#include "mv_providers/provider_kind.hpp"
#include "mv_providers/sranipal.hpp"

namespace mv_app {

using namespace mv_runtime;
namespace {

using namespace mv_formats;
using namespace mv_core;

// These tests run three provider kinds through the configuration reader and check what it reports
// and what the printers show. Each test first builds its own registry, a fresh copy with the kinds
// added, because both reading and printing take the registry as an argument. Text then goes
// through parse_text to a Config, which is either flattened by problem_texts into comparable lines
// or rendered and searched for fragments.
std::shared_ptr<ModuleRegistry> registry_with_the_three_kinds() {
    auto reg = std::make_shared<ModuleRegistry>(*build_module_registry());
    mv_providers::add_provider_kind<mv_providers::OmniceptKind>(*reg);
    mv_providers::add_provider_kind<mv_providers::SranipalKind>(*reg);
    mv_providers::add_provider_kind<mv_providers::MvruntimeKind>(*reg);
    return reg;
}

// Unparsable text fails the expectation and shows itself in the message, then an empty table is
// read so that the caller still gets a Config.
Config parse_text(const std::string& text, const ModuleRegistry& reg) {
    auto doc = parse_toml_document(text);
    EXPECT_TRUE(doc.ok()) << text;
    return Config::parse(doc.ok() ? doc.value() : TomlTable{}, reg);
}

// Each problem becomes one "where: message" line in the order entry_refs gives. Comparing the
// whole vector therefore checks the number of problems, their order, their place and their wording
// together.
std::vector<std::string> problem_texts(const Config& config) {
    std::vector<std::string> out;
    for (const ConfigProblem* p : config.entry_refs()) out.push_back(fmt::format("{}: {}", p->where, p->message));
    return out;
}

TEST(ProviderKindSettings, DefaultsPrintForEachKind) {
    const auto reg = registry_with_the_three_kinds();
    const std::string text = render_effective_config(Config::parse(print_defaults_table(*reg), *reg), *reg);
    // Header, type and enabled are matched as one run, so the switched-off state is tied to this
    // very section.
    EXPECT_NE(text.find("[providers.omnicept]\ntype = \"omnicept\"\nenabled = false\n"), std::string::npos) << text;
    EXPECT_NE(text.find("host = \"localhost\""), std::string::npos);
    EXPECT_NE(text.find("eye_timeout_ms = 1000"), std::string::npos);
    EXPECT_NE(text.find("[providers.sranipal]\ntype = \"sranipal\"\nenabled = false\n"), std::string::npos);
    EXPECT_NE(text.find("view = \"auto\""), std::string::npos);
    EXPECT_NE(text.find("[providers.mvruntime]\ntype = \"mvruntime\"\nenabled = false\n"), std::string::npos);
    EXPECT_NE(text.find("blink_threshold = 0.15"), std::string::npos);
    // A disabled instance is not validated, so the defaults print although
    // the VIVE tracker has no model yet.
    EXPECT_TRUE(problem_texts(Config::parse(print_defaults_table(*reg), *reg)).empty());
}

TEST(ProviderKindSettings, TheReaderAppliesEachKindsRules) {
    const auto reg = registry_with_the_three_kinds();
    // No enabled key is given, and the instance is validated all the same. The problem names
    // lip.model although the text has no lip table at all.
    EXPECT_EQ(problem_texts(parse_text("[providers.vft]\ntype = \"sranipal\"\n", *reg)),
              std::vector<std::string>{"providers.vft.lip.model: the VIVE tracker needs a lip model (convert one with "
                                       "mirava --extract-lip-model)"});
    // The test creates no m.onnx, so naming a model is enough here; the reader does not report the
    // absent file.
    EXPECT_TRUE(problem_texts(parse_text("[providers.vft]\ntype = \"sranipal\"\nlip = { model = \"m.onnx\" }\n", *reg))
                    .empty());

    const Config frame = parse_text("[providers.frame]\ntype = \"mvruntime\"\n", *reg);
    EXPECT_TRUE(problem_texts(frame).empty());
    // Two names are in play: the registry is looked up by kind, the configuration by instance.
    // Capabilities are computed from the parsed settings, and with neither eyes nor face written
    // the result is eye only.
    EXPECT_EQ(reg->providers.at("mvruntime")->capabilities(frame.providers.at("frame").settings), CapabilitySet::eye());

    // Switching both off leaves nothing to track. That is reported once, against face, not once
    // for each key.
    EXPECT_EQ(problem_texts(parse_text("[providers.frame]\ntype = \"mvruntime\"\neyes = false\nface = false\n", *reg)),
              std::vector<std::string>{"providers.frame.face: take the eyes, the face or both"});
    EXPECT_TRUE(problem_texts(parse_text("[providers.hp]\ntype = \"omnicept\"\n", *reg)).empty());
}

TEST(ProviderKindSettings, ThePairingCodeNeverPrintsInTheClear) {
    const auto reg = registry_with_the_three_kinds();
    const std::string text = render_effective_config(
        parse_text("[providers.frame]\ntype = \"mvruntime\"\npair_code = \"123456\"\n", *reg), *reg);
    EXPECT_EQ(text.find("123456"), std::string::npos) << text;
    // The mask must be present as well, so leaving the setting out of the printout would not pass.
    EXPECT_NE(text.find("pair_code = \"********\""), std::string::npos) << text;

    // The module list tells the code apart as the one setting applied live.
    const std::string list = render_module_list(*reg);
    // The search for pair_code starts at this kind's heading, so a setting of the same name listed
    // earlier cannot be picked up by mistake.
    const size_t frame = list.find("provider mvruntime: Steam Frame (mvruntime)");
    ASSERT_NE(frame, std::string::npos) << list;
    const size_t line = list.find("pair_code", frame);
    ASSERT_NE(line, std::string::npos);
    // The text is cut at the line's end so that "live" on a later setting's line does not count.
    // Without a final newline the length becomes very large and substr simply stops at the end of
    // the text.
    EXPECT_NE(list.substr(line, list.find('\n', line) - line).find("live"), std::string::npos);
}

}  // namespace
}  // namespace mv_app
