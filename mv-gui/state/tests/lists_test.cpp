// test-labels: unit

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../controller/tests/fake_runtime.hpp"
#include "mv_runtime/config_store.hpp"
#include "mv_gui/controller.hpp"
#include "mv_gui/lists.hpp"
#include "mv_gui/module_choices.hpp"
#include "mv_gui/titles.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_core/adjust.hpp"

namespace mv_gui {

using namespace mv_runtime;
namespace {

using mv_core::AdjustChannel;
using mv_core::CapabilitySet;
using mv_core::EyeQuantity;
using mv_core::EyeSide;
using mv_core::ModuleDescriptor;
using mv_core::SectionKind;
using mv_formats::TomlTable;
using mv_formats::TomlValue;

// The splitter takes its piece off the front of text, which is this function's own view, so the
// loop ends once the view is used up and the caller's string is untouched.
std::vector<std::string> pieces(std::string_view text) {
    std::vector<std::string> out;
    while (auto piece = split_next_piece(text, ',')) out.emplace_back(*piece);
    return out;
}

TEST(Lists, SplittingTrimmingAndDigits) {
    using V = std::vector<std::string>;
    // Pieces that are blank after trimming are left out, including the one after the last comma.
    EXPECT_EQ(pieces(" JawOpen , , @jaw,"), (V{"JawOpen", "@jaw"}));
    EXPECT_EQ(pieces(""), V{});
    EXPECT_EQ(pieces(" ,  , ,"), V{});
    // Unicode spaces such as U+3000 and U+00A0 are trimmed too. Blanks within a piece and repeated
    // pieces are kept; removing duplicates is not the splitter's work.
    EXPECT_EQ(pieces("Mouth Smile,\u3000JawOpen\u00a0,JawOpen"), (V{"Mouth Smile", "JawOpen", "JawOpen"}));
    // A lone byte of a multi-byte space is not white space.
    EXPECT_EQ(pieces("a\xe3"), (V{"a\xe3"}));

    EXPECT_EQ(trim_white_space("\t\u2028 x y \u205f\u0085"), "x y");
    EXPECT_EQ(trim_white_space("\u200b x"), "\u200b x");  // zero-width space is not White_Space

    EXPECT_EQ(keep_digits("12-3 4a5\t6"), "123456");
    // Full-width and Arabic-Indic digits are dropped, as only ASCII digits count.
    EXPECT_EQ(keep_digits("\uff11\uff12\u0663"), "");

    EXPECT_EQ(first_sentence("  Port to listen on. Default 9000.  "), "Port to listen on.");
    // A full stop inside parentheses does not end the sentence, even with a space after it, so the
    // cut comes after the closing one.
    EXPECT_EQ(first_sentence("Gaze (x.y. in degrees). Then"), "Gaze (x.y. in degrees).");
    // No full stop is followed by a space, so the whole text comes back.
    EXPECT_EQ(first_sentence("One.Two"), "One.Two");
    // A line break after a full stop does not end a sentence; a space does.
    EXPECT_EQ(first_sentence("Ends.\nNext. Line"), "Ends.\nNext.");
    // A closing parenthesis without an opening one must not upset the nesting count, or the full
    // stop after b would be missed.
    EXPECT_EQ(first_sentence("a) b. c"), "a) b.");
    EXPECT_EQ(first_sentence(""), "");
}

TEST(Lists, CaseFoldingIsAsciiOnly) {
    EXPECT_TRUE(ascii_iequal("EyeOpenness*", "eyeopenness*"));
    // Letters outside ASCII are compared as they are, so the two cases of an accented letter
    // differ.
    EXPECT_FALSE(ascii_iequal("\u00c9", "\u00e9"));
    EXPECT_FALSE(ascii_iequal("ab", "abc"));

    const std::vector<TomlValue> list = {TomlValue("JawOpen"), TomlValue("MouthClosed"), TomlValue("JAWOPEN"),
                                         TomlValue(int64_t{3}), TomlValue("\u00c9")};
    std::vector<std::string> kept;
    // Used as a keep filter. Both spellings of JawOpen go, while the number stays, because an item
    // that is no string can't equal a target name.
    for (const auto& item : list)
        if (is_other_target("jawopen", item)) kept.push_back(item.as_string() ? *item.as_string() : "3");
    EXPECT_EQ(kept, (std::vector<std::string>{"MouthClosed", "3", "\u00c9"}));
    EXPECT_TRUE(is_other_target("\u00e9", TomlValue("\u00c9")));

    auto rows = add_target_rows({{"EyeOpenness*", "Eye openness"}, {"JawOpen", "Jaw"}}, {"eyeopenness*"});
    ASSERT_EQ(rows.size(), 2u);
    // The stored target is in lower case and still marks the row, while the hint keeps the
    // spelling of the offered target.
    EXPECT_TRUE(rows[0].current);
    EXPECT_EQ(rows[0].hint, "EyeOpenness*");
    EXPECT_FALSE(rows[1].current);

    ModuleDescriptor babble(SectionKind::Provider, "babble", "Babble", {});
    const auto kind_rows = module_kind_rows({&babble}, "Babble");
    // Module kinds, unlike targets, are matched with regard to case: Babble does not mark the kind
    // babble as current.
    EXPECT_FALSE(kind_rows[0].current);
    EXPECT_TRUE(module_kind_rows({&babble}, "babble")[0].current);
}

// Sets only what the ordering tests vary: the id, the weight and how many setup fields the kind
// asks for.
ModuleDescriptor kind(std::string id, int32_t weight, size_t asked) {
    ModuleDescriptor d(SectionKind::Provider, std::move(id), "x", {});
    d.sort_weight = weight;
    for (size_t i = 0; i < asked; ++i) d.setup_fields.emplace_back("k");
    return d;
}

TEST(Lists, DescriptorAndGroupOrders) {
    // Weight decides first, so b with -5 leads although it asks for the most. Among the three with
    // weight 10, c and d ask for nothing and come before a, which asks for two.
    std::vector<ModuleDescriptor> kinds = {kind("a", 10, 2), kind("b", -5, 3), kind("c", 10, 0), kind("d", 10, 0)};
    sort_module_descriptors(kinds);
    std::vector<std::string> ids;
    for (const auto& k : kinds) ids.push_back(k.id.str());
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "d", "a"}));

    // Case is ignored for ASCII letters, so beta comes before Zulu. The accented name ends up last
    // because its first UTF-8 byte is larger than that of an ASCII letter.
    std::vector<std::string> groups = {"beta", "Alpha", "alpha", "delta", "charlie", "\u00c9clair", "Zulu"};
    sort_groups_by_key(groups, [](const std::string& g) { return group_sort_key(g); });
    EXPECT_EQ(groups, (std::vector<std::string>{"Alpha", "alpha", "beta", "charlie", "delta", "Zulu", "\u00c9clair"}));
}

// An empty provider stands for a range that is not tied to one, and its line then has no prefix.
mv_core::ObservedRange range(std::string rule, AdjustChannel channel, float min, float max, std::string provider = {}) {
    mv_core::ObservedRange r;
    r.rule = std::move(rule);
    r.channel = channel;
    r.provider = std::move(provider);
    r.min = min;
    r.max = max;
    return r;
}

TEST(Lists, SeenRangeLines) {
    const auto jaw = AdjustChannel::of_expression(mv_core::Expression::JawOpen);
    const auto gaze = AdjustChannel::eye(EyeQuantity::EyeGazeX, EyeSide::Left);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The cases sit around the smallest width that is shown. For the jaw, 0.01 wide is still
    // learning and 0.02 is shown. For gaze, -0.01 to 0.02 is still learning although the jaw shows
    // the same range, so gaze needs more movement.
    const std::vector<mv_core::ObservedRange> ranges = {
        range("r", jaw, 0.10f, 0.11f),          range("r", jaw, 0.10f, 0.20f, "cam"),
        range("r", jaw, 0.00f, 0.02f),          range("r", gaze, -0.01f, 0.02f),
        range("r", jaw, -0.01f, 0.02f),         range("R", jaw, 0.0f, 1.0f),
        range("r", gaze, -0.5f, 0.5f),          range("r", jaw, nan, 0.5f),
        range("r", AdjustChannel::pupil_dilation(), 0.3f, 0.6f),
    };
    // Lines keep the order of the input, and ranges of the same channel are not merged. The entry
    // for R is missing because rule names are compared with regard to case, and a NaN limit counts
    // as still learning.
    EXPECT_EQ(seen_range_line(ranges, "r"),
              (std::vector<std::string>{"JawOpen learning", "cam JawOpen 0.10..0.20", "JawOpen 0.00..0.02",
                                        "EyeGazeXLeft learning", "JawOpen -0.01..0.02", "EyeGazeXLeft -0.50..0.50",
                                        "JawOpen learning", "PupilDilation 0.30..0.60"}));
    EXPECT_TRUE(seen_range_line(ranges, "x").empty());
}

TEST(Lists, MatchedChannelTexts) {
    auto snapshot = mv_core::TrackingSnapshot::initial(mv_core::Instant{});
    const auto jaw = AdjustChannel::of_expression(mv_core::Expression::JawOpen);
    const auto gaze = AdjustChannel::eye(EyeQuantity::EyeGazeX, EyeSide::Right);
    mv_core::set_channel_value(snapshot, jaw, 1.0f);
    mv_core::set_channel_value(snapshot, gaze, -0.5f);
    // The limit of 2 cuts the list of three, so the pupil channel gets no text.
    const auto texts = matched_channel_texts({jaw, gaze, AdjustChannel::pupil_dilation()}, 2, snapshot);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], expression_title(jaw) + " 1.00");
    EXPECT_TRUE(texts[1].ends_with(" -0.50")) << texts[1];
}

TEST(Lists, CapabilityWords) {
    EXPECT_EQ(capability_labels(CapabilitySet::both()), (std::vector<std::string>{"eyes", "lips"}));
    EXPECT_EQ(capability_labels(CapabilitySet::lip()), (std::vector<std::string>{"lips"}));
    EXPECT_TRUE(capability_labels(CapabilitySet::none()).empty());
    // The phrase has one capital at its start whatever it contains, and an empty set gives an
    // empty text rather than a word for none.
    EXPECT_EQ(capability_phrase(CapabilitySet::both()), "Eyes and lips");
    EXPECT_EQ(capability_phrase(CapabilitySet::eye()), "Eyes");
    EXPECT_EQ(capability_phrase(CapabilitySet::none()), "");
}

TEST(ModuleChoices, DraftValuesSplitAtTheFirstDot) {
    ModuleDescriptor d(SectionKind::Provider, "p", "P",
                       TomlTable{{"lip", TomlValue(TomlTable{{"type", TomlValue("e")}, {"model", TomlValue("")}})},
                                 {"host", TomlValue("a")},
                                 {"name", TomlValue("plain")}});
    // One draft entry for each outcome: a key inside an existing table, a plain key, a key below
    // something that is no table, and a key whose table does not exist yet.
    const std::map<std::string, TomlValue> draft = {
        {"lip.model", TomlValue("m.onnx")}, {"host", TomlValue("b")}, {"name.x", TomlValue("skipped")},
        {"new.a.b", TomlValue(int64_t{1})}};
    const TomlTable values = values_with_add_draft(d, draft);
    const TomlTable& lip = *values.at("lip").as_table();
    // Only model is replaced; type, its neighbour in the same table, survives the merge.
    EXPECT_EQ(*lip.at("model").as_string(), "m.onnx");
    EXPECT_EQ(*lip.at("type").as_string(), "e");
    EXPECT_EQ(*values.at("host").as_string(), "b");
    // name holds a string, so name.x has no table to go into and is skipped, leaving the string
    // alone.
    EXPECT_EQ(*values.at("name").as_string(), "plain");
    // Only the first dot splits: new.a.b becomes the table new with the single key a.b, not a
    // table within a table.
    EXPECT_EQ(*values.at("new").as_table()->at("a.b").as_integer(), 1);
}

// The draft's one dotted key must land where the controller puts it when
// the instance is added.
TEST(ModuleChoices, DraftAgreesWithAddInstanceForLipModel) {
    auto registry = build_module_registry();
    const ModuleDescriptor* omnicept = registry->descriptor(SectionKind::Provider, "omnicept");
    ASSERT_NE(omnicept, nullptr);
    const std::map<std::string, TomlValue> draft = {{"lip.model", TomlValue("m.onnx")}};
    const TomlTable preview = values_with_add_draft(*omnicept, draft);

    std::string dir = (std::filesystem::temp_directory_path() / "mirava-draft-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    // The new folder holds no file yet, and loading must still succeed with an empty
    // configuration.
    auto store = ConfigStore::load(std::filesystem::path(dir) / "mirava.toml", {});
    ASSERT_TRUE(store.ok());
    Controller controller(store.release_value());
    testing::FakeRuntime runtime;
    // The controller picks the name of the new section and returns it, so the lookup below depends
    // on this result.
    const std::string name = controller.add_instance(runtime, "Added", "providers", "omnicept", draft);
    const TomlValue* added = controller.store().get({"providers", name, "lip"});
    ASSERT_NE(added, nullptr);
    ASSERT_TRUE(added->as_table());
    // Compares the previewed value with the stored one, so a change to the splitting rule in just
    // one of the two places fails here.
    EXPECT_TRUE(mv_formats::toml_value_eq(added->as_table()->at("model"), preview.at("lip").as_table()->at("model")));
    std::filesystem::remove_all(dir);
}

TEST(ModuleChoices, CapabilitiesAsIfAModelWereSet) {
    auto registry = build_module_registry();
    const auto* omnicept = registry->descriptor(SectionKind::Provider, "omnicept");
    ASSERT_NE(omnicept, nullptr);
    // No model is given, yet the kind reports eyes and lips, since the list of choices shows what
    // a kind could do once it is set up.
    EXPECT_EQ(kind_capabilities(*registry, *omnicept), CapabilitySet::both());
    const auto* vrchat = registry->descriptor(SectionKind::Consumer, "vrchat");
    EXPECT_EQ(kind_capabilities(*registry, *vrchat), CapabilitySet::none());
}

TEST(ModuleChoices, ConsumersGroupByDevice) {
    auto registry = build_module_registry();
    const auto groups = module_choice_rows(*registry, SectionKind::Consumer);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].label, "Console");
    EXPECT_EQ(groups[1].label, "VRChat");
    EXPECT_EQ(groups[1].note, "Face tracking for your avatar, over OSC.");
    ASSERT_EQ(groups[1].kinds.size(), 2u);
    // Sorting works in place, so a copy is sorted and the group's own order stays available for
    // the comparison.
    std::vector<ModuleDescriptor> sorted = groups[1].kinds;
    sort_module_descriptors(sorted);
    EXPECT_EQ(sorted[0].id, groups[1].kinds[0].id.view());

    const auto* vrchat = registry->descriptor(SectionKind::Consumer, "vrchat");
    // The suffix is given only for the plain group label. A label that already ends in it, or one
    // that belongs to another group, gets an empty text.
    EXPECT_EQ(label_suffix_in_parens("VRChat", *vrchat), "OSC");
    EXPECT_EQ(label_suffix_in_parens("VRChat (OSC)", *vrchat), "");
    EXPECT_EQ(label_suffix_in_parens("Console", *vrchat), "");
    EXPECT_EQ(module_summary(*vrchat), "Sends to one host and port. For a second PC or a changed OSC port.");
}

}  // namespace
}  // namespace mv_gui
