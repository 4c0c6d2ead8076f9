// test-labels: unit
#include "mv_gui/titles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mv_runtime/registry.hpp"
#include "mv_formats/toml_read.hpp"

namespace mv_gui {

using namespace mv_runtime;
namespace {

using mv_core::AdjustChannel;
using ::testing::ElementsAre;

// A name reads as the display name only when it is the kind itself, or the kind, an underscore and
// nothing but digits. The digits are carried over as text, so "vrchat_02" keeps its zero, while
// "vrchat_2b", "vrchat_" and "vrchat2" come back unchanged. Without a descriptor even an exact
// match stays the raw name.
TEST(InstanceTitle, NamesAfterTheKindReadAsItsDisplayName) {
    mv_core::ModuleDescriptor vrchat(mv_core::SectionKind::Consumer, "vrchat", "VRChat (OSC)", {});
    const std::tuple<const mv_core::ModuleDescriptor*, const char*, const char*, const char*> cases[] = {
        {&vrchat, "vrchat", "vrchat", "VRChat (OSC)"},
        {&vrchat, "vrchat_2", "vrchat", "VRChat (OSC) 2"},
        {&vrchat, "vrchat_02", "vrchat", "VRChat (OSC) 02"},
        {&vrchat, "vrchat_2b", "vrchat", "vrchat_2b"},
        {&vrchat, "vrchat_", "vrchat", "vrchat_"},
        {&vrchat, "vrchat2", "vrchat", "vrchat2"},
        {&vrchat, "studio", "vrchat", "studio"},
        {nullptr, "vrchat", "vrchat", "vrchat"},
    };
    for (const auto& [descriptor, name, kind, title] : cases) EXPECT_EQ(instance_title(descriptor, name, kind), title);
}

// The same name can give two labels: "demo" is titled as a provider, but the consumer "demo" has
// the type "console", so its name does not follow its kind and stays as it is. Keys with no table
// in their own section, such as provider "vrchat", fall back to the bare name.
TEST(InstanceLabels, LookUpEachKeyInItsSection) {
    auto registry = build_module_registry();
    auto values = mv_formats::parse_toml_value(R"(
[providers.demo]
type = "demo"
[providers.face]
type = "demo"
[consumers.vrchat]
[consumers.vrchat_3]
type = "vrchat"
[consumers.demo]
type = "console"
)");
    // Stops the test here on a parse failure, since the next statement dereferences the result.
    ASSERT_TRUE(values.ok());
    const Config config = Config::parse(*values, *registry);
    EXPECT_THAT(collect_instance_labels({ModuleKey::provider("demo"), ModuleKey::provider("face"),
                                         ModuleKey::consumer("vrchat"), ModuleKey::consumer("vrchat_3"),
                                         ModuleKey::consumer("demo"), ModuleKey::consumer("gone"),
                                         ModuleKey::provider("vrchat"), ModuleKey::consumer("y:z")},
                                        config, *registry),
                ElementsAre("Demo", "face", "VRChat (OSC)", "VRChat (OSC) 3", "demo", "gone", "vrchat", "y:z"));
}

// The side comes from the channel for an eye quantity, but from the end of the name for an
// expression such as EyeSquintRight.
TEST(ExpressionTitle, SplitsWordsAndNamesTheSide) {
    EXPECT_EQ(expression_title(AdjustChannel::eye(mv_core::EyeQuantity::EyeOpenness, mv_core::EyeSide::Left)),
              "Eye openness (left)");
    EXPECT_EQ(expression_title(AdjustChannel::of_expression(mv_core::Expression::JawOpen)), "Jaw open");
    EXPECT_EQ(expression_title(AdjustChannel::pupil_dilation()), "Pupil dilation");
    EXPECT_EQ(expression_title(AdjustChannel::of_expression(mv_core::Expression::EyeSquintRight)), "Eye squint (right)");
}

// A name that is only a side leaves nothing, and the first letter keeps its case. Only ASCII
// capitals start a new word: the two-byte letter in the last case stays joined to "Ab". That
// literal is split because C is a hex digit and would otherwise join the escape.
TEST(HumanizeExpressionName, DropsTheSideAndSplitsAtCapitals) {
    const std::pair<const char*, const char*> cases[] = {
        {"JawOpen", "Jaw open"}, {"MouthCornerPullLeft", "Mouth corner pull"}, {"TongueRight", "Tongue"},
        {"Left", ""},           {"Right", ""},                               {"", ""},
        {"eyeWide", "eye wide"}, {"Ab\xC3\x84" "C", "Ab\xC3\x84 c"},
    };
    for (const auto& [name, words] : cases) EXPECT_EQ(humanize_expression_name(name), words) << name;
}

// More capitals inside the first word mark an acronym, so "OSC" and "IP" stay, while a lone "A" is
// lowered. Later words are left alone, which keeps "(Hz)".
TEST(LabelInSentence, LowersOnlyAPlainFirstWordAndKeepsUnitsAndAcronyms) {
    const std::pair<const char*, const char*> cases[] = {
        {"Max send rate (Hz)", "max send rate (Hz)"},
        {"OSC port", "OSC port"},
        {"Port", "port"},
        {"IP address", "IP address"},
        {"A", "a"},
        {"", ""},
        {"\xC3\x89" "cran", "\xC3\xA9" "cran"},  // Écran: the first letter beyond ASCII too
    };
    for (const auto& [label, shown] : cases) EXPECT_EQ(label_in_sentence(label), shown) << label;
}

// One character may become two: the sharp s turns into "SS", so the result cannot be written over
// the input character by character.
TEST(CapitalizeFirst, MapsOnlyTheFirstCharacter) {
    EXPECT_EQ(capitalize_first(""), "");
    EXPECT_EQ(capitalize_first("3 modules"), "3 modules");
    EXPECT_EQ(capitalize_first("restarted VRChat (OSC)"), "Restarted VRChat (OSC)");
    EXPECT_EQ(capitalize_first("\xC3\x9F" "e"), "SSe");
    EXPECT_EQ(lowercase_first("Changed Port"), "changed Port");
}

}  // namespace
}  // namespace mv_gui
