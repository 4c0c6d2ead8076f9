// The settings form's structure: which settings get a row, which sit under
// "Advanced" and which become lip-model sections; the row's badge, help line
// and messages; the Advanced header's count, chevron and open state.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../../mv-ui/tests/support/ui_test_support.hpp"
#include "form_fixture.hpp"
#include "mv_gui/lip_model_section.hpp"
#include "mv_gui/lists.hpp"
#include "mv_gui/root_view.hpp"

namespace mv_gui::testing {

using namespace mv_runtime;
namespace {

using mv_core::FieldSpec;
using mv_core::SettingKind;
using mv_formats::TomlTable;
using mv_formats::TomlValue;

// Only these four members are set and the rest keep their defaults, so a case differs from its
// neighbours by kind and flag alone. The label repeats the key, which is enough here because the
// tests of the sorting compare keys.
FieldSpec spec(const char* key, SettingKind kind, bool advanced = false) {
    FieldSpec f;
    f.key = key;
    f.label = key;
    f.kind = std::move(kind);
    f.advanced = advanced;
    return f;
}

// Takes the field by value and returns the changed copy, so it can wrap spec() inside an
// initializer list.
FieldSpec shown_if(FieldSpec f, const char* key, const char* value) {
    f.show_if = mv_core::ShowIf{key, value};
    return f;
}

// Joins the keys with single spaces, with none in front, and gives an empty string for an empty
// list. Comparing that one string checks both which fields a group holds and their order: "a c"
// fails for "c a" as well as for "a".
std::string keys(const std::vector<const FieldSpec*>& fields) {
    std::string out;
    for (const FieldSpec* f : fields) out += (out.empty() ? "" : " ") + f->key.str();
    return out;
}

// Within each group the fields keep the order in which they are declared here. The kind wins over
// the flag: "lip" is marked advanced, yet as an engine table it lands in the lip group and never
// under "Advanced".
TEST(gui_form_structure, FieldsAreSortedByShowIfKindAndAdvancedFlag) {
    const std::vector<FieldSpec> fields = {
        spec("a", SettingKind::Text{}),
        shown_if(spec("when_x", SettingKind::Text{}), "mode", "x"),
        shown_if(spec("when_flag", SettingKind::Text{}), "flag", "true"),
        shown_if(spec("adv_when_x", SettingKind::Text{}, true), "mode", "x"),
        spec("lip", SettingKind::EngineTable{}, true),
        spec("b", SettingKind::Bool{}, true),
        spec("c", SettingKind::Integer{0, 10}),
        spec("code", SettingKind::Secret{}, true),
    };
    // Marks the last field, "code", which only the adding case must drop. It is picked by
    // position, so a field appended after it would get the flag instead and the expected lists
    // would no longer hold.
    const_cast<FieldSpec&>(fields.back()).run_only = true;
    // One row of the table: the settings a form would be drawn from, and the expected keys of each
    // group as keys() joins them.
    struct Case {
        const char* name;
        TomlTable settings;
        bool adding;
        const char* ordinary;
        const char* advanced;
        const char* lip;
    };
    // A show-if condition compares text with text. With flag = "true" the field when_flag appears
    // and the ordinary group reads "a when_flag c"; with the boolean true it stays hidden, and so
    // does when_x when mode is the integer 1. A hidden field is left out of its group altogether,
    // so adv_when_x does not show up under "Advanced" either.
    const Case cases[] = {
        {"empty table hides every show-if field", {}, false, "a c", "b code", "lip"},
        {"matching text shows them, advanced ones counted",
         {{"mode", TomlValue("x")}}, false, "a when_x c", "adv_when_x b code", "lip"},
        {"another text", {{"mode", TomlValue("y")}}, false, "a c", "b code", "lip"},
        {"a boolean never passes", {{"flag", TomlValue(true)}, {"mode", TomlValue(1)}}, false, "a c", "b code", "lip"},
        {"the text true passes", {{"flag", TomlValue("true")}}, false, "a when_flag c", "b code", "lip"},
        {"adding leaves run-only settings out", {}, true, "a c", "b", "lip"},
    };
    for (const Case& c : cases) {
        const FormLayout layout = sort_form_fields(fields, c.settings, c.adding);
        EXPECT_EQ(keys(layout.ordinary), c.ordinary) << c.name;
        EXPECT_EQ(keys(layout.advanced), c.advanced) << c.name;
        EXPECT_EQ(keys(layout.lip), c.lip) << c.name;
    }
}

TEST(gui_form_structure, CountsAndOverrideTooltips) {
    EXPECT_EQ(settings_count_text(1), "1 setting");
    EXPECT_EQ(settings_count_text(2), "2 settings");
    EXPECT_EQ(settings_count_text(10), "10 settings");
    // With false the entry is quoted as it was given, value included.
    EXPECT_EQ(override_tooltip("consumers.vrchat.rate_hz=30", false),
              "Overridden for this run by --set consumers.vrchat.rate_hz=30. Changing it here drops the override.");
    // With true everything after the equals sign is masked and the spaces around the key are
    // dropped. The mask is eight asterisks for a value of six digits, so it does not give away the
    // length.
    EXPECT_EQ(override_tooltip(" providers.frame.pair_code =123456", true),
              "Overridden for this run by --set providers.frame.pair_code=********. Changing it here drops the "
              "override.");
    // An entry without an equals sign gets the same masked form, so the two secret cases read
    // alike.
    EXPECT_EQ(override_tooltip("providers.frame.pair_code", true),
              "Overridden for this run by --set providers.frame.pair_code=********. Changing it here drops the "
              "override.");
}

// A full stop ends the sentence only when a space follows and no parenthesis is open, so "0.5" and
// "2 s. or so" are passed over. A stray closing parenthesis must not count below zero. In
// "Closes)) twice (then. opens. Rest" the opening one then raises the depth from 0 to 1, it is
// never closed, and the whole text stays one sentence.
TEST(gui_form_structure, FirstSentenceStopsOnlyOutsideParentheses) {
    const struct {
        const char* help;
        const char* sentence;
        bool whole;
    } cases[] = {
        {"One. Two.", "One.", true},
        {"  Uses 0.5 as the midpoint. More.", "Uses 0.5 as the midpoint.", true},
        {"Waits (about 2 s. or so) before. Then more.", "Waits (about 2 s. or so) before.", true},
        {"Unbalanced) here. Next.", "Unbalanced) here.", true},
        {"Closes)) twice (then. opens. Rest", "Closes)) twice (then. opens. Rest", false},
        {"One sentence only.", "One sentence only.", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        const HelpText help = split_help_text(c.help);
        EXPECT_EQ(help.sentence, c.sentence) << c.help;
        // The whole text is kept only when something follows the first sentence; without it there
        // is nothing more to unfold.
        EXPECT_EQ(help.whole.has_value(), c.whole) << c.help;
    }
}

class gui_form_rows : public FormFixture {};

TEST_F(gui_form_rows, TheHeadsetFormHasRowsTheLipSectionAndAClosedAdvancedPart) {
    open();
    const std::string form = "root/page/form-providers.frame";
    ASSERT_TRUE(has(form));
    EXPECT_TRUE(has(form + "/row-providers.frame.address"));
    EXPECT_TRUE(has(form + "/lip-providers.frame.lip"));
    ASSERT_TRUE(has(form + "/adv-providers.frame"));
    const std::string header = texts_under(form + "/adv-providers.frame");
    EXPECT_NE(header.find("Advanced|"), std::string::npos) << header;
    EXPECT_NE(header.find("\xEE\x9D\xAC"), std::string::npos) << "closed chevron: " << header;
    // A closed part does not build its rows at all, so the path is missing from the tree and not
    // just out of sight.
    EXPECT_FALSE(has(form + "/row-providers.frame.port"));
    // The first row has no hairline above it, the others do.
    const auto first = driver.find(form + "/row-providers.frame.address");
    EXPECT_EQ(first->element->style().border_widths.top, 0.0f);
}

TEST_F(gui_form_rows, AdvancedOpensOnClickAndStaysOpenAcrossPages) {
    open();
    const std::string form = "root/page/form-providers.frame";
    ASSERT_TRUE(driver.click(form + "/adv-providers.frame"));
    frames();
    // The open state is kept in the root view under the instance's dotted path. That is why it
    // outlives the form, which is built anew on each frame.
    EXPECT_TRUE(r().expanded.contains("providers.frame"));
    EXPECT_TRUE(has(form + "/row-providers.frame.port"));
    EXPECT_NE(texts_under(form + "/adv-providers.frame").find("\xEE\x9C\x8D"), std::string::npos);

    // The fixture draws the form named by shown.key_path, so the test has to change that along
    // with the selection to really leave the page and come back.
    update([](Root& view, auto& cx) { navigate(view, Selection::live(), cx); });
    shown.key_path = {"consumers", "vrchat"};
    frames();
    update([](Root& view, auto& cx) { navigate(view, Selection::instance(mv_core::SectionKind::Provider, "frame"), cx); });
    shown.key_path = {"providers", "frame"};
    frames();
    EXPECT_TRUE(has(form + "/row-providers.frame.port"));

    ASSERT_TRUE(driver.click(form + "/adv-providers.frame"));
    frames();
    EXPECT_FALSE(has(form + "/row-providers.frame.port"));
}

TEST_F(gui_form_rows, TheOverrideBadgeQuotesTheLastEntryForTheExactKey) {
    // Four entries that could be confused: two for the same key, the later one with spaces around
    // it, one for the whole table and one for a neighbouring key. The match ignores the spaces and
    // takes the later of the two, so 30 wins over 20.
    open(kFormConfig, {"consumers.vrchat.rate_hz=20", " consumers.vrchat.rate_hz =30", "consumers.vrchat={}",
                       "consumers.vrchat.port=9001"});
    shown.key_path = {"consumers", "vrchat"};
    frames();
    const std::string form = "root/page/form-consumers.vrchat";
    ASSERT_TRUE(has(form + "/row-consumers.vrchat.rate_hz"));
    auto badge = driver.find(form + "/row-consumers.vrchat.rate_hz/ov-consumers.vrchat.rate_hz");
    ASSERT_TRUE(badge);
    EXPECT_EQ(texts_under(form + "/row-consumers.vrchat.rate_hz/ov-consumers.vrchat.rate_hz"), "Overridden");
    const auto entry = find_override(r().controller.store().overrides.entries, "consumers.vrchat.rate_hz");
    ASSERT_TRUE(entry);
    // The entry comes back exactly as given, spaces included; trimming is left to the tooltip.
    EXPECT_EQ(*entry, " consumers.vrchat.rate_hz =30");
    // A row of the instance that no entry names has no badge; the entry for
    // the whole table marks no row.
    EXPECT_FALSE(has(form + "/row-consumers.vrchat.host/ov-consumers.vrchat.host"));
}

TEST_F(gui_form_rows, ProblemsComeBeforeTheRefusedText) {
    open(R"([consumers.vrchat]
type = "vrchat"
port = 0
)");
    shown.key_path = {"consumers", "vrchat"};
    // The refused text is put in place directly, without typing, so that the row has both kinds of
    // message at once: the problem from port 0 and this one.
    r().pending_text = PendingText{"consumers.vrchat.port", "\xE2\x80\x9Cx\xE2\x80\x9D is not a whole number. The old value is kept."};
    frames();
    const std::string row = texts_under("root/page/form-consumers.vrchat/row-consumers.vrchat.port");
    const size_t problem = row.find("|", row.find("Port"));
    const size_t refused = row.find("is not a whole number");
    ASSERT_NE(refused, std::string::npos) << row;
    const Config* config = std::get_if<Config>(&r().controller.effective_config(*r().runtime));
    ASSERT_TRUE(config);
    // The wording is taken from the checked config, so the test does not depend on it. It must not
    // be empty: searching for an empty string gives position 0, and the order check below would
    // pass without any message in the row.
    std::string message;
    for (const auto* p : config->entry_refs())
        if (p->where == "consumers.vrchat.port") message = p->message;
    ASSERT_FALSE(message.empty()) << "port 0 should be a problem";
    // This also proves that the message is shown, since a failed search gives npos, which is
    // greater than any position.
    EXPECT_LT(row.find(message), refused) << row;
    EXPECT_NE(problem, std::string::npos);
}

// Golden dumps of the laid-out forms (MIRAVA_UPDATE_GOLDEN=1 rewrites them):
// the fusion and engines forms, and the headset runtime's with its rows, its
// lip section (SRanipal not found) and "Advanced" closed over 10 settings.
TEST_F(gui_form_rows, GoldenDumpsOfTheFusionEnginesAndHeadsetForms) {
    // The finder is shared by the whole process. It is replaced before the form opens so that the
    // dump does not depend on what is installed on the machine.
    const SranipalFinder saved = sranipal_finder();
    sranipal_finder().find_install = []() -> mv_base::Result<std::filesystem::path> {
        return mv_base::Error::format("no SRanipal install found. Looked in: nowhere");
    };
    open();
    EXPECT_NE(texts_under("root/page/form-providers.frame/adv-providers.frame").find("10 settings"), std::string::npos);
    mv_ui::testing::expect_golden("form/mvruntime.txt", driver.dump());
    shown.key_path = {"fusion"};
    frames();
    mv_ui::testing::expect_golden("form/fusion.txt", driver.dump());
    shown.key_path = {"engines"};
    frames();
    mv_ui::testing::expect_golden("form/engines.txt", driver.dump());
    // Put back for the tests that run later in the same process, which would otherwise find no
    // install either.
    sranipal_finder() = saved;
}

// In a demo run the sources are automatic for the run only: a source chosen
// and saved is what the row shows, with a note that it applies without the demo.
TEST_F(gui_form_rows, ADemoRunShowsTheSavedSourceWithANote) {
    open();
    r().controller.store().overrides.demo = true;
    shown.key_path = {"fusion"};
    frames();
    // Saves "none" while the demo flag is on. The row must then show the stored choice, not the
    // automatic source the demo uses for this run.
    apply_settings_change(r(), "Changed eye tracking from", {"fusion", "eye"}, TomlValue(std::string("none")));
    frames();
    ASSERT_TRUE(value({"fusion", "eye"}));
    EXPECT_EQ(*value({"fusion", "eye"})->as_string(), "none");
    const std::string trigger = texts_under("root/page/form-fusion/row-fusion.eye/menu:fusion.eye");
    EXPECT_EQ(trigger.find("Automatic"), std::string::npos) << trigger;
    EXPECT_NE(trigger.find("None"), std::string::npos) << trigger;
    EXPECT_TRUE(has("root/page/form-fusion/row-fusion.eye/demo-note-fusion.eye"));
    // Without the demo, no note.
    r().controller.store().overrides.demo = false;
    // The flag is read when the form is drawn, so the note goes only with a new frame.
    frames();
    EXPECT_FALSE(has("root/page/form-fusion/row-fusion.eye/demo-note-fusion.eye"));
}

// The demo's own provider runs this run only: choosing it would save a
// source that no start without --demo has.
TEST_F(gui_form_rows, ADemoRunOffersOnlyTheSourcesOfTheFile) {
    open(R"([fusion]
eye = "auto"

[providers.frame]
type = "mvruntime"
)");
    r().controller.store().overrides.demo = true;
    shown.key_path = {"fusion"};
    frames();
    for (const char* capability : {"eye", "lip"}) {
        SCOPED_TRACE(capability);
        const std::string trigger = fmt::format("root/page/form-fusion/row-fusion.{0}/menu:fusion.{0}", capability);
        ASSERT_TRUE(driver.click(trigger));
        frames();
        ASSERT_TRUE(r().open_menu);
        for (const MenuChoice& item : r().open_menu->items) EXPECT_NE(item.value, "demo") << item.label;
        // Closes the menu without choosing anything, so the next trigger starts with none open and
        // the file stays as it was.
        r().open_menu.reset();
        frames();
    }
}

TEST_F(gui_form_rows, TheFusionSourcesHaveNoHelpLine) {
    open();
    shown.key_path = {"fusion"};
    frames();
    // The row and its menu are checked too, since a missing help line would prove nothing if the
    // row itself were not there.
    ASSERT_TRUE(has("root/page/form-fusion/row-fusion.eye"));
    EXPECT_FALSE(has("root/page/form-fusion/row-fusion.eye/help-fusion.eye"));
    EXPECT_TRUE(has("root/page/form-fusion/row-fusion.eye/menu:fusion.eye"));
}

}  // namespace
}  // namespace mv_gui::testing
