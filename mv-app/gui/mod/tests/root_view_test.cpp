// test-labels: unit

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirava/gui/root_view.hpp"
#include "root_fixture.hpp"

namespace mirava::gui::testing {
namespace {

using mv_core::SectionKind;

// Drives `navigate` directly on the fixture's root, with helpers to fill the state that a page
// change should clear.
class root_view : public RootFixture {
protected:
    // The context lives only for this call; `navigate` uses it just to notify.
    void navigate_to(Selection selection) {
        mv_ui::Context<Root> cx(app, {});
        navigate(*root, std::move(selection), cx);
    }
    // Every transient of a page, as a handler would leave them.
    void fill_transients() {
        // The values are arbitrary: the test below checks only whether each field is still set.
        root->renaming = "demo";
        root->renaming_rule = "smile";
        root->rename_text = "typed";
        root->pending_text = PendingText{"rename", "taken"};
        root->open_menu = MenuState{{MenuTarget::QuickTarget{"smile"}}, {}, "menu:x"};
        root->add_draft = AddDraft{"demo", {}};
    }
};

// One case for each selection tag, so all branches of `page_key` are reached. The last one also
// shows that letter case in a name is kept.
TEST_F(root_view, PageKeys) {
    const std::vector<std::pair<Selection, std::string>> cases = {
        {Selection::live(), "live"},
        {Selection::adjustments(), "adjustments"},
        {Selection::section_page("fusion"), "section:fusion"},
        {Selection::instance(SectionKind::Provider, "demo"), "provider:demo"},
        {Selection::add_pick(SectionKind::Engine), "add:engine"},
        {Selection::add_kind(SectionKind::Consumer, "VRChat"), "add:consumer:VRChat"},
    };
    for (const auto& [selection, key] : cases) EXPECT_EQ(page_key(selection), key);
}

TEST_F(root_view, NavigationClearsPageTransientsOnlyOnAChange) {
    // `keeps_draft` is separate from `changes` because moving to an `AddKind` page is a change
    // that still keeps the draft.
    struct Case {
        const char* what;
        Selection from;
        Selection to;
        bool changes;
        bool keeps_draft;
    };
    // The pairs differ in one respect where possible. "same name, other kind" differs in section
    // alone, so comparing names would not be enough. The two moves between add pick and add kind
    // show that the draft depends on the page entered, not the one left.
    const std::vector<Case> cases = {
        {"same page", Selection::live(), Selection::live(), false, true},
        {"same instance", Selection::instance(SectionKind::Provider, "demo"),
         Selection::instance(SectionKind::Provider, "demo"), false, true},
        {"other instance", Selection::instance(SectionKind::Provider, "demo"),
         Selection::instance(SectionKind::Provider, "demo2"), true, false},
        {"same name, other kind", Selection::instance(SectionKind::Provider, "demo"),
         Selection::instance(SectionKind::Consumer, "demo"), true, false},
        {"add kind to add kind", Selection::add_kind(SectionKind::Provider, "demo"),
         Selection::add_kind(SectionKind::Provider, "vive"), true, true},
        {"add pick to add kind", Selection::add_pick(SectionKind::Provider),
         Selection::add_kind(SectionKind::Provider, "demo"), true, true},
        {"add kind to add pick", Selection::add_kind(SectionKind::Provider, "demo"),
         Selection::add_pick(SectionKind::Provider), true, false},
        {"section to section", Selection::section_page("fusion"), Selection::section_page("engines"), true, false},
        {"add pick of another section", Selection::add_pick(SectionKind::Provider),
         Selection::add_pick(SectionKind::Consumer), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open();
        // Set directly, so that the starting page doesn't itself pass through `navigate` and clear
        // anything.
        root->selection = c.from;
        fill_transients();
        // Reset after the setup, so only repaints from the navigation count.
        repaints = 0;
        navigate_to(c.to);
        EXPECT_EQ(root->selection, c.to);
        // Holds for the unchanged pages too. At least one is asked for, not exactly one, so extra
        // repaints don't fail the test.
        EXPECT_GE(repaints, 1);
        EXPECT_TRUE(app.take_repaint());
        // Each transient was filled above, so it must survive when the page stays and be gone when
        // it changes.
        EXPECT_EQ(root->renaming.has_value(), !c.changes);
        EXPECT_EQ(root->renaming_rule.has_value(), !c.changes);
        EXPECT_EQ(root->rename_text.has_value(), !c.changes);
        EXPECT_EQ(root->pending_text.has_value(), !c.changes);
        EXPECT_EQ(root->open_menu.has_value(), !c.changes);
        // Checked against its own column, as the draft alone can outlive a change of page.
        EXPECT_EQ(root->add_draft.has_value(), c.keeps_draft);
    }
}

}  // namespace
}  // namespace mirava::gui::testing
