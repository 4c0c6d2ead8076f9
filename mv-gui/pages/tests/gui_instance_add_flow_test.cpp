// The add-device flow through the root render: the draft kept or replaced
// per device and way, the required-key check (with defaults counting as
// filled), the names of new instances, the demo-run status only after a
// saved add, and Escape back to the device list.
#include <string>

#include <gtest/gtest.h>

#include "instance_fixture.hpp"
#include "mv_gui/add_flow.hpp"

namespace mv_gui {

using namespace mv_runtime;
namespace {

// Exercises the add-device pages through a headless driver, over a config file on disk and a
// scripted runtime. Most tests open the fixture, navigate to a device title, pick a way where
// several are offered, and confirm. They then compare the draft held in the root's add_flow, the
// selection, the status line and the file's text. A confirm that is stopped early must leave both
// the file and any draft as they were. One plain test needs no window and calls the required-key
// check directly on a made-up descriptor.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

using mv_formats::TomlValue;

class gui_instance_add : public testing::InstanceFixture {
protected:
    // Takes the device's title, not a kind: one title such as "Steam Frame" can cover several
    // kinds. The frame drawn afterwards lets callers check the page at once.
    void show(mv_core::SectionKind section, std::string title) {
        update([&](Root& root, mv_ui::Context<Root>& cx) { navigate(root, Selection::add_kind(section, title), cx); });
        driver.frame();
    }
    // Calls the action directly instead of clicking a button, so tests can also confirm in states
    // such as an empty kind, no draft or no runtime.
    void confirm(mv_core::SectionKind section = mv_core::SectionKind::Provider) {
        update([&](Root& root, mv_ui::Context<Root>& cx) { confirm_add_instance(root, section, cx); });
        driver.frame();
    }
};

TEST_F(gui_instance_add, SeveralWaysWaitForAChoiceAndAnotherWayStartsOver) {
    open();
    show(mv_core::SectionKind::Provider, "Steam Frame");
    ASSERT_TRUE(shows("add-provider-Steam Frame"));
    EXPECT_TRUE(shows("add-back"));
    EXPECT_TRUE(contains(texts("add-provider-Steam Frame"), "What do you have?"));
    EXPECT_FALSE(contains(texts("add-provider-Steam Frame"), "Choose now"));
    ASSERT_TRUE(r().add_flow.add_draft);
    // The draft exists before a way is picked; an empty kind means the choice is still open.
    EXPECT_EQ(r().add_flow.add_draft->kind, "");
    EXPECT_TRUE(contains(texts("way-steamlink_eyes"), "Just the headset, streaming with Steam Link"));
    EXPECT_TRUE(contains(texts("way-steamlink_eyes"), "Steam Link OSC")) << texts("way-steamlink_eyes");

    ASSERT_TRUE(click("way-steamlink_eyes"));
    EXPECT_EQ(r().add_flow.add_draft->kind, "steamlink_eyes");
    EXPECT_TRUE(contains(texts("add-provider-Steam Frame"), "Before you add it"));
    EXPECT_TRUE(contains(texts("add-provider-Steam Frame"), "Choose now"));

    // Set straight into the draft as a marker: its count stays 1 when the same way is clicked
    // again and drops to 0 when another way replaces the draft.
    r().add_flow.add_draft->settings["port"] = TomlValue(int64_t{9016});
    ASSERT_TRUE(click("way-steamlink_eyes"));  // the same way again keeps what was entered
    EXPECT_EQ(r().add_flow.add_draft->settings.size(), 1u);
    // The kind is "steamlink_eyes" here, so the comparison is false and the other way is
    // "babble_frame".
    const std::string other = r().add_flow.add_draft->kind == "babble_frame" ? "mvruntime" : "babble_frame";
    ASSERT_TRUE(shows("way-" + other)) << other;
    ASSERT_TRUE(click("way-" + other));
    EXPECT_EQ(r().add_flow.add_draft->kind, other);
    EXPECT_TRUE(r().add_flow.add_draft->settings.empty());
}

// A kind with one way and no steps: the line under its title already gives
// the description's first sentence; the paragraph below does not repeat it.
TEST_F(gui_instance_add, ASingleWaysDescriptionIsShownOnce) {
    open();
    struct Case {
        mv_core::SectionKind section;
        const char* title;
        const char* page;
    };
    const Case cases[] = {
        {mv_core::SectionKind::Consumer, "Console", "add-consumer-Console"},
        {mv_core::SectionKind::Provider, "Demo", "add-provider-Demo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        show(c.section, c.title);
        ASSERT_TRUE(shows(c.page));
        // The kind comes from the draft, so this relies on the single way having been chosen
        // without a click.
        const auto* kind = r().runtime->registry().descriptor(c.section, r().add_flow.add_draft ? r().add_flow.add_draft->kind : "");
        ASSERT_TRUE(kind);
        const std::string shown = texts(c.page);
        std::string_view first(kind->description.view());
        // Cuts after the first full stop that a space follows, keeping the stop: "One. Two." gives
        // "One.". With no such stop the whole description is used.
        first = first.substr(0, first.find(". ") == std::string_view::npos ? first.size() : first.find(". ") + 1);
        // An empty text would be found at the start by find and at the end by rfind, which would
        // make the comparison below meaningless.
        ASSERT_FALSE(first.empty());
        EXPECT_NE(shown.find(first), std::string::npos) << shown;
        // The first and last match are at the same position only when the sentence occurs exactly
        // once.
        EXPECT_EQ(shown.find(first), shown.rfind(first)) << "twice: " << shown;
    }
}

TEST_F(gui_instance_add, ConfirmAddsUnderTheKindsNameThenNumbersAndOpensTheNewPage) {
    open();
    show(mv_core::SectionKind::Provider, "Steam Frame");
    ASSERT_TRUE(click("way-steamlink_eyes"));
    // The port typed and not yet committed counts at the confirm.
    ASSERT_TRUE(click("tfw:@adding.port"));
    // Selects what the box already holds, so the typed digits replace it. No Enter follows: the
    // confirm itself has to pick the text up.
    driver.press_key("ctrl-a");
    driver.inject(mv_ui::TextInput{"9016"});
    driver.frame();
    confirm();
    EXPECT_EQ(status(), "Added Steam Frame (Steam Link OSC)");
    // The first instance takes the kind's own name; later ones get _2, then _3.
    EXPECT_EQ(r().selection, Selection::instance(mv_core::SectionKind::Provider, "steamlink_eyes"));
    EXPECT_FALSE(r().add_flow.add_draft);
    EXPECT_TRUE(contains(file(), "[providers.steamlink_eyes]\nport = 9016\ntype = \"steamlink_eyes\"\n")) << file();

    show(mv_core::SectionKind::Provider, "Steam Frame");
    ASSERT_TRUE(click("way-steamlink_eyes"));
    // A way that is already in use is marked as added but can still be chosen again.
    EXPECT_TRUE(contains(texts("way-steamlink_eyes"), "Added"));
    confirm();
    EXPECT_EQ(r().selection, Selection::instance(mv_core::SectionKind::Provider, "steamlink_eyes_2"));
    show(mv_core::SectionKind::Provider, "Steam Frame");
    ASSERT_TRUE(click("way-steamlink_eyes"));
    confirm();
    EXPECT_EQ(r().selection, Selection::instance(mv_core::SectionKind::Provider, "steamlink_eyes_3"));
}

TEST_F(gui_instance_add, AMissingLipModelIsNeededBeforeAddingAndNothingIsAdded) {
    open();
    show(mv_core::SectionKind::Provider, "VIVE Facial Tracker");
    ASSERT_TRUE(r().add_flow.add_draft);
    EXPECT_EQ(r().add_flow.add_draft->kind, "sranipal");  // one way: chosen at once
    EXPECT_FALSE(shows("way-sranipal"));
    const std::string before = file();
    confirm();
    ASSERT_TRUE(r().pending_text);
    // Draft fields have no instance name yet, so their keys are "@adding." followed by the
    // setting's dotted path.
    EXPECT_EQ(r().pending_text->key, "@adding.lip.model");
    EXPECT_EQ(r().pending_text->message, "Needed before adding.");
    EXPECT_TRUE(contains(texts("add-provider-VIVE Facial Tracker"), "Needed before adding."))
        << texts("add-provider-VIVE Facial Tracker");
    EXPECT_EQ(file(), before);
    // The draft and the page both stay, so the missing value can be filled in and confirmed again.
    EXPECT_TRUE(r().add_flow.add_draft);
    EXPECT_EQ(r().selection.tag, Selection::Tag::AddKind);

    // Written into the draft directly, so the check at confirm is tested without the form's own
    // field handling.
    r().add_flow.add_draft->settings["lip.model"] = TomlValue(std::string(""));
    confirm();
    EXPECT_EQ(file(), before);  // an empty text is no model
    r().add_flow.add_draft->settings["lip.model"] = TomlValue(int64_t{3});
    confirm();
    EXPECT_EQ(file(), before);  // nor is a number
}

// Defaults are nested tables while the draft is a flat map keyed by dotted path, so "lip.model"
// must be found in either form. A draft value wins over the default: an empty or non-text host is
// reported missing even though the default is "localhost".
TEST(gui_instance_add_check, RequiredKeysCountTheDefaultsTheFormShowsAsFilled) {
    mv_core::ModuleDescriptor kind(mv_core::SectionKind::Provider, "gadget", "Gadget",
                                   {{"host", TomlValue(std::string("localhost"))},
                                    {"lip", TomlValue(mv_formats::TomlTable{{"model", TomlValue(std::string(""))}})}});
    kind = std::move(kind).with_setup_fields({"host", "lip.model"}, {"host", "lip.model"});
    std::map<std::string, TomlValue> draft;
    EXPECT_EQ(first_missing_required_key(kind, draft), "lip.model");  // the host's default counts
    draft["lip.model"] = TomlValue(std::string("m.onnx"));
    EXPECT_EQ(first_missing_required_key(kind, draft), std::nullopt);
    draft["host"] = TomlValue(std::string(""));
    EXPECT_EQ(first_missing_required_key(kind, draft), "host");
    draft["host"] = TomlValue(true);
    EXPECT_EQ(first_missing_required_key(kind, draft), "host");
}

TEST_F(gui_instance_add, EscapeReturnsToTheListAndDropsTheDraft) {
    open();
    show(mv_core::SectionKind::Provider, "Steam Frame");
    ASSERT_TRUE(click("way-steamlink_eyes"));
    // Runs the dismiss action itself rather than pressing the key.
    update([](Root& root, mv_ui::Context<Root>& cx) { dismiss_action(root, cx); });
    driver.frame();
    EXPECT_EQ(r().selection, Selection::add_pick(mv_core::SectionKind::Provider));
    EXPECT_FALSE(r().add_flow.add_draft);
}

TEST_F(gui_instance_add, ConfirmStopsWithoutARuntimeADraftOrAKnownKind) {
    open();
    show(mv_core::SectionKind::Provider, "Steam Frame");
    const std::string before = file();
    confirm();  // no way chosen yet: the draft's kind is empty
    EXPECT_EQ(file(), before);
    EXPECT_TRUE(r().add_flow.add_draft);
    // A kind the registry does not know, which is a different stop from the empty kind above.
    r().add_flow.add_draft->kind = "gizmo";
    confirm();
    EXPECT_EQ(file(), before);
    r().add_flow.add_draft.reset();
    confirm();
    EXPECT_EQ(file(), before);
    // A valid draft again, so the missing runtime is the only thing left to stop the confirm.
    r().add_flow.add_draft = AddDraft{"steamlink_eyes", {}};
    update([](Root& root, mv_ui::Context<Root>&) { root.runtime.reset(); });
    confirm();
    EXPECT_EQ(file(), before);
    EXPECT_TRUE(r().add_flow.add_draft);
    EXPECT_TRUE(shows("add-device"));
}

TEST_F(gui_instance_add, AnUnknownTitleFallsBackToTheDeviceList) {
    open();
    show(mv_core::SectionKind::Consumer, "No such device");
    // The selection itself is changed, not just what is drawn, and it keeps the section that was
    // asked for.
    EXPECT_EQ(r().selection, Selection::add_pick(mv_core::SectionKind::Consumer));
    EXPECT_TRUE(shows("add-device"));
}

TEST_F(gui_instance_add, ADemoRunSaysItIsSavedOnlyWhenTheAddWasSaved) {
    // A demo run puts its own providers in effect, so the new one does not
    // show: back to the list with the saved note.
    open(testing::kRenderConfig, RunOverrides{{}, true});
    show(mv_core::SectionKind::Provider, "Steam Frame");
    ASSERT_TRUE(click("way-steamlink_eyes"));
    confirm();
    // An ordinary add selects the new instance; here the selection returns to the list.
    EXPECT_EQ(r().selection, Selection::add_pick(mv_core::SectionKind::Provider));
    EXPECT_EQ(status(), "Added Steam Frame (Steam Link OSC). It's saved, and runs when you start without --demo.");
    EXPECT_TRUE(contains(file(), "[providers.steamlink_eyes]")) << file();

    // The runtime refuses the next: its reason stays in the status line.
    show(mv_core::SectionKind::Provider, "Steam Frame");
    ASSERT_TRUE(click("way-steamlink_eyes"));
    // Queues an error for the scripted runtime to answer the coming add with.
    runtime->script.push_back(mv_base::Error::format("port 9015 is busy"));
    confirm();
    // The page is the same as after the saved add, so only the status line tells the two outcomes
    // apart.
    EXPECT_EQ(r().selection, Selection::add_pick(mv_core::SectionKind::Provider));
    EXPECT_TRUE(status().starts_with("Not applied: ")) << status();
    EXPECT_TRUE(r().controller.status()->error);
}

}  // namespace
}  // namespace mv_gui
