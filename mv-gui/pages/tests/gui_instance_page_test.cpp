// The instance page drawn by the root render over a real mirava.toml and
// the scripted runtime: header, status, band, card and tiles (golden tree
// dumps), the Enabled switch, Remove with its undo, the fall-back to Live,
// rename, disclosures, and an instance whose name holds a dot.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "../../../mv-ui/tests/support/ui_test_support.hpp"
#include "instance_fixture.hpp"
#include "mv_gui/instance_actions.hpp"

namespace mv_gui {

using namespace mv_runtime;
namespace {

bool contains_text(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

using mv_core::ModuleState;
using mv_core::ModuleStatus;
using namespace std::chrono_literals;

constexpr std::string_view kPageConfig = R"(# my setup
[providers.demo]
type = "demo"  # synthetic data

[providers.face]
type = "baballonia"
port = 8890

[providers."a.b"]
type = "demo"

[consumers.vrchat]
type = "vrchat"
port = 9000
)";

class gui_instance_page : public testing::InstanceFixture {
protected:
    void show(mv_core::SectionKind section, std::string name) {
        update([&](Root& root, mv_ui::Context<Root>& cx) { navigate(root, Selection::instance(section, name), cx); });
        driver.frame();
    }
    // The page column's first `count` blocks (the settings form below them
    // has tests of its own).
    std::string dump(std::string_view id, int count) {
        auto found = driver.find(path(id));
        if (!found || !found->element->first_child()) return "<none>";
        std::string out;
        const mv_ui::Element* block = found->element->first_child()->first_child();
        for (int i = 0; i < count && block; ++i, block = block->next_sibling()) out += mv_ui::dump_tree(*block);
        return out;
    }
};

TEST_F(gui_instance_page, HeaderBandCardAndTilesLayOutAsRecorded) {
    open(kPageConfig);
    runtime->states[ModuleKey::provider("face")] = ModuleState::running();
    runtime->clock = mv_core::Instant{100s};
    runtime->statuses["face"] = ProviderStatusEntry{
        ModuleStatus::degraded("pairing: waiting"), std::nullopt,
        MetricsReport{mv_core::Instant{98s}, {{"packets", mv_core::MetricValue::of_rate(120)},
                                              {"loss", mv_core::MetricValue::of_percent(0.5)}}}};
    runtime->fixed_owners = FusionOwners{"face", "demo"};
    show(mv_core::SectionKind::Provider, "face");
    ASSERT_TRUE(shows("instance-providers-face"));
    EXPECT_TRUE(contains_text(texts("instance-providers-face"), "|Running \xC2\xB7 Project Babble (Baballonia)|Eyes and face"))
        << texts("instance-providers-face");
    mv_ui::testing::expect_golden("instance-face.txt", dump("instance-providers-face", 4));

    // Nothing arriving: the card, after the settings.
    runtime->statuses["face"].eye = ModuleStatus::starting();
    driver.frame();
    EXPECT_NE(texts("instance-providers-face").find("Finish setting up|No tracking has arrived yet. Check these in order."),
              std::string::npos);
    mv_ui::testing::expect_golden("instance-face-waiting.txt", dump("instance-providers-face", 5));
}

// Tracking that stops or starts while the page is open brings the
// "Finish setting up" card or takes it away: the settings must stay where the
// pointer is, so the next click still lands on the Port box.
TEST_F(gui_instance_page, TheSetupCardComingOrGoingMovesNoSetting) {
    open(kPageConfig);
    runtime->states[ModuleKey::provider("face")] = ModuleState::running();
    runtime->statuses["face"] = ProviderStatusEntry{ModuleStatus::active(), ModuleStatus::active(), std::nullopt};
    show(mv_core::SectionKind::Provider, "face");
    const std::string port = "tfw:providers.face.port";
    ASSERT_TRUE(shows(port)) << texts("instance-providers-face");
    ASSERT_EQ(texts("instance-providers-face").find("Finish setting up"), std::string::npos);
    const mv_ui::Bounds before = *driver.bounds_of(path(port));

    runtime->statuses["face"].eye = ModuleStatus::starting();  // nothing arrives now
    runtime->statuses["face"].lip = ModuleStatus::starting();
    driver.frame();
    ASSERT_NE(texts("instance-providers-face").find("Finish setting up"), std::string::npos);
    const mv_ui::Bounds waiting = *driver.bounds_of(path(port));
    EXPECT_EQ(waiting.y, before.y) << "the Port box moved when the card came";
}

TEST_F(gui_instance_page, EnabledSwitchWritesTheFileWithItsCommentsAndReadsOff) {
    open(kPageConfig);
    runtime->states[ModuleKey::provider("demo")] = ModuleState::running();
    runtime->statuses["demo"] = ProviderStatusEntry{ModuleStatus::active(), ModuleStatus::active(), std::nullopt};
    show(mv_core::SectionKind::Provider, "demo");
    EXPECT_NE(texts("instance-providers-demo").find("|Running|Synthetic"), std::string::npos)
        << texts("instance-providers-demo");

    ASSERT_TRUE(click("enable-providers-demo"));
    EXPECT_EQ(status(), "Turned Demo off");
    EXPECT_NE(file().find("enabled = false"), std::string::npos) << file();
    EXPECT_NE(file().find("# synthetic data"), std::string::npos) << file();
    EXPECT_NE(file().find("# my setup"), std::string::npos) << file();
    EXPECT_NE(texts("instance-providers-demo").find("|Off|Synthetic"), std::string::npos)
        << texts("instance-providers-demo");

    ASSERT_TRUE(click("enable-providers-demo"));
    EXPECT_EQ(status(), "Turned Demo on");
}

TEST_F(gui_instance_page, RemoveShowsLiveAtOnceAndUndoBringsTheInstanceBack) {
    open(kPageConfig);
    show(mv_core::SectionKind::Consumer, "vrchat");
    EXPECT_EQ(texts("remove-instance"), "Remove VRChat (OSC)");
    ASSERT_TRUE(click("remove-instance"));
    EXPECT_EQ(r().selection.tag, Selection::Tag::Live);
    EXPECT_EQ(status(), "Removed VRChat (OSC)");
    EXPECT_EQ(file().find("[consumers.vrchat]"), std::string::npos) << file();
    EXPECT_FALSE(runtime->config().consumers.contains("vrchat"));

    update([](Root& root, mv_ui::Context<Root>& cx) { undo_action(root, cx); });
    driver.frame();
    EXPECT_EQ(r().selection.tag, Selection::Tag::Live);
    EXPECT_NE(file().find("[consumers.vrchat]"), std::string::npos) << file();
    EXPECT_TRUE(runtime->config().consumers.contains("vrchat"));
}

TEST_F(gui_instance_page, AnInstanceGoneFromTheFileFallsBackToLive) {
    open(kPageConfig);
    show(mv_core::SectionKind::Provider, "face");
    ASSERT_TRUE(shows("instance-providers-face"));
    // Another program rewrites the file without it.
    std::ofstream(dir / "mirava.toml", std::ios::binary | std::ios::trunc) << "[providers.demo]\ntype = \"demo\"\n";
    std::filesystem::last_write_time(dir / "mirava.toml", std::filesystem::file_time_type::clock::now() + 5s);
    steady_now += 2s;
    update([&](Root& root, mv_ui::Context<Root>&) { root.controller.poll_file(*root.runtime); });
    driver.frame();
    EXPECT_EQ(r().selection.tag, Selection::Tag::Live);
    EXPECT_FALSE(shows("instance-providers-face"));
    EXPECT_TRUE(shows("instance"));  // the frame that noticed it draws the empty page
    driver.frame();
    EXPECT_FALSE(shows("instance"));
}

TEST_F(gui_instance_page, WithoutARuntimeThePageIsEmptyAndItsButtonsChangeNothing) {
    open(kPageConfig);
    show(mv_core::SectionKind::Provider, "demo");
    const std::string remove = path("remove-instance");
    const std::string before = file();
    update([](Root& root, mv_ui::Context<Root>&) { root.runtime.reset(); });  // the program is quitting
    driver.frame();
    EXPECT_TRUE(shows("instance"));
    EXPECT_FALSE(shows("instance-providers-demo"));
    EXPECT_FALSE(driver.click(remove));
    update([](Root& root, mv_ui::Context<Root>& cx) { remove_instance(root, "providers", "demo", "Demo", cx); });
    EXPECT_EQ(r().selection.tag, Selection::Tag::Live);  // Remove still leaves the page
    EXPECT_EQ(file(), before);
}

TEST_F(gui_instance_page, RenameFollowsTheInstanceAndARefusedNameStaysWithItsMessage) {
    open(kPageConfig);
    show(mv_core::SectionKind::Provider, "face");
    ASSERT_TRUE(click("rename"));
    ASSERT_TRUE(shows("tfw:rename-providers-face"));
    // A field one can see and point at: a line of text high.
    const auto field = driver.find(path("tfw:rename-providers-face"));
    ASSERT_TRUE(field);
    EXPECT_GE(field->element->bounds().height, 24.0f);
    EXPECT_EQ(field->element->bounds().width, 320.0f);
    ASSERT_TRUE(click("tfw:rename-providers-face"));
    driver.press_key("ctrl-a");
    driver.inject(mv_ui::TextInput{"demo"});
    driver.press_key("enter");
    driver.frame();
    EXPECT_TRUE(contains_text(texts("instance-providers-face"), "demo is taken")) << texts("instance-providers-face");
    ASSERT_TRUE(r().pending_text);
    EXPECT_EQ(r().pending_text->message, "demo is taken");

    ASSERT_TRUE(click("tfw:rename-providers-face"));
    driver.press_key("ctrl-a");
    driver.inject(mv_ui::TextInput{"cheeks"});
    driver.press_key("enter");
    driver.frame();
    EXPECT_EQ(r().selection, Selection::instance(mv_core::SectionKind::Provider, "cheeks"));
    EXPECT_EQ(status(), "Renamed face to cheeks");
    EXPECT_TRUE(shows("instance-providers-cheeks"));
    EXPECT_NE(file().find("[providers.cheeks]"), std::string::npos) << file();
}

// The pencil puts the caret in the rename box at once; a refused name keeps
// it there, and its message shows once, under the box, not in the status line.
TEST_F(gui_instance_page, TheRenameBoxTakesFocusAndKeepsItAfterARefusal) {
    open(kPageConfig);
    show(mv_core::SectionKind::Provider, "face");
    ASSERT_TRUE(click("rename"));
    driver.frame();
    ASSERT_TRUE(shows("tfw:rename-providers-face"));
    // Typed without a click into the box.
    driver.press_key("ctrl-a");
    driver.inject(mv_ui::TextInput{"my face"});
    driver.press_key("enter");
    driver.frame();
    constexpr std::string_view kRefusal = "Names can have letters, digits, - and _";
    const std::string shown = texts("instance-providers-face");
    EXPECT_NE(shown.find(kRefusal), std::string::npos) << shown;
    EXPECT_EQ(shown.find(kRefusal), shown.rfind(kRefusal)) << "once: " << shown;
    EXPECT_NE(status(), kRefusal) << "not in the status line as well";
    // Still in the box: the name is mended without a click.
    driver.press_key("ctrl-a");
    driver.inject(mv_ui::TextInput{"my_face"});
    driver.press_key("enter");
    driver.frame();
    EXPECT_EQ(r().selection, Selection::instance(mv_core::SectionKind::Provider, "my_face"));
    EXPECT_EQ(status(), "Renamed face to my_face");
}

// The demo run's stand-in provider is not in the file: a new name would
// change nothing, so no rename is offered for it.
TEST_F(gui_instance_page, TheDemoRunsStandInOffersNoRename) {
    struct Case {
        bool demo_run;
        bool offered;
    };
    const Case cases[] = {{true, false}, {false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.demo_run ? "demo run" : "ordinary run");
        RunOverrides overrides;
        overrides.demo = c.demo_run;
        open(kPageConfig, overrides);
        show(mv_core::SectionKind::Provider, "demo");
        ASSERT_TRUE(shows("instance-providers-demo"));
        EXPECT_EQ(shows("rename"), c.offered);
    }
}

TEST_F(gui_instance_page, AnInstanceWhoseNameHoldsADotIsEditedAsOneName) {
    open(kPageConfig);
    show(mv_core::SectionKind::Provider, "a.b");
    ASSERT_TRUE(shows("instance-providers-a.b"));
    ASSERT_TRUE(click("enable-providers-a.b"));
    EXPECT_NE(file().find("[providers.\"a.b\"]\ntype = \"demo\"\nenabled = false"), std::string::npos) << file();
    EXPECT_EQ(file().find("[providers.a]"), std::string::npos) << file();

    ASSERT_TRUE(click("rename"));
    EXPECT_TRUE(shows("tfw:rename-providers-a.b"));
    update([](Root& root, mv_ui::Context<Root>&) { root.rename.renaming.reset(); });
    driver.frame();

    ASSERT_TRUE(click("remove-instance"));
    EXPECT_EQ(file().find("a.b"), std::string::npos) << file();
    EXPECT_TRUE(r().controller.store().get({"providers", "demo"}));
}

TEST_F(gui_instance_page, StepsOpenOnOneInstanceStayClosedOnAnother) {
    open(kPageConfig);
    runtime->states[ModuleKey::provider("face")] = ModuleState::running();
    runtime->statuses["face"] = ProviderStatusEntry{ModuleStatus::active(), std::nullopt, std::nullopt};
    show(mv_core::SectionKind::Provider, "face");
    ASSERT_TRUE(shows("steps-toggle"));
    EXPECT_FALSE(contains_text(texts("instance-providers-face"), "Start Baballonia."));
    ASSERT_TRUE(click("steps-toggle"));
    EXPECT_TRUE(contains_text(texts("instance-providers-face"), "Start Baballonia."));

    show(mv_core::SectionKind::Consumer, "vrchat");
    ASSERT_TRUE(shows("steps-toggle"));  // a consumer never shows the card
    EXPECT_FALSE(contains_text(texts("instance-consumers-vrchat"), "Set the host and port below"));
    show(mv_core::SectionKind::Provider, "face");
    EXPECT_TRUE(contains_text(texts("instance-providers-face"), "Start Baballonia."));
}

}  // namespace
}  // namespace mv_gui
