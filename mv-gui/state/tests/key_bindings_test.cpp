// test-labels: unit
// The window's keys as the start-up installs them, pressed in the headless
// driver over a root element that carries the root view's action listeners:
// Escape backs out one step per press, Ctrl+Z undoes with the tuner open,
// Tab and Shift+Tab walk the tab stops.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../../controller/tests/fake_runtime.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_base/error.hpp"
#include "mv_ui/driver.hpp"
#include "mv_ui/text_input.hpp"

namespace mv_gui::testing {

using namespace mv_runtime;
namespace {

using mv_core::AdjustChannel;
using mv_core::SectionKind;

// The multiplier of 2.0 is the value the undo test expects to get back.
constexpr std::string_view kConfig = R"([providers.demo]
type = "demo"

[adjustments.JawOpen]
targets = ["JawOpen"]
multiplier = 2.0
)";

AdjustChannel jaw_open() { return AdjustChannel::of_expression(mv_core::Expression::JawOpen); }

// Builds a Root over a fake runtime and a real store in a temporary folder, then puts its actions
// and focus on a small page in the headless driver. Tests send keys through the driver and read
// the outcome from the Root.
class key_bindings : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirava-keys-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        std::ofstream(dir / "mirava.toml", std::ios::binary) << kConfig;
        auto store = ConfigStore::load(dir / "mirava.toml", {});
        ASSERT_TRUE(store.ok()) << mv_base::format_error_chain(store.error());
        auto fake = std::make_unique<FakeRuntime>();
        // The fake takes its configuration from the store here, because the store is moved into
        // the root on the next line.
        ASSERT_TRUE(fake->start_from(*store));
        root = app.new_view<Root>(app, std::move(fake), store.release_value(),
                                  RootStart{false, dir / "view.toml", {}, {}});

        ASSERT_TRUE(install_key_bindings(app).ok());
        // The window and the text fields are given the driver's own dispatcher, so focus changes
        // made by the code under test are the ones the driver and focused_id see.
        app.set_global(WindowServices{nullptr, nullptr, &driver.dispatcher(), {}});
        app.set_global(mv_ui::TextServices{&driver.dispatcher(), nullptr, nullptr, nullptr});
        driver.set_root([this](mv_ui::FrameContext& cx) -> mv_ui::Element& { return page(cx); });
        // One frame is drawn at once, so the tests have an element tree to click and focus from
        // the start.
        driver.frame();
    }
    void TearDown() override {
        root.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The root element as the root render makes it, a text field and three
    // plain tab stops.
    mv_ui::Element& page(mv_ui::FrameContext& cx) {
        // The key context and the tracked focus handle both belong on this element: the window
        // bindings are limited to that context, and focusing the handle is how tests put the
        // keyboard on the window itself.
        auto& e = mv_ui::div().id("root").key_context(kRootKeyContext).track_focus(r().focus).flex_col();
        on_root_actions(e, root->downgrade());
        // The field is made with the name field but shows up as tfw:field in click paths and in
        // focused_id.
        e.child(mv_ui::text_input(cx, mv_ui::TextInputProps("field", field)).focusable().w(mv_ui::px(100)).h(mv_ui::px(30)));
        for (const char* id : {"a", "b", "c"})
            e.child(mv_ui::div().id(id).focusable().w(mv_ui::px(100)).h(mv_ui::px(20)));
        return e;
    }

    // A failed assertion here leaves this helper only; the calling test goes on.
    void press(std::string_view keystroke) {
        ASSERT_TRUE(driver.press_key(keystroke)) << keystroke;
        driver.run_until_idle();
    }
    // The root is recognized by its focus handle, not its name. The two placeholders keep "nothing
    // focused" apart from "focused but unnamed" in failure messages.
    std::string focused_id() {
        const mv_ui::Element* e = driver.dispatcher().focused_element();
        if (!e) return "<none>";
        if (driver.dispatcher().is_focused(r().focus)) return "root";
        return e->element_id().empty() ? "<no id>" : std::string(e->element_id().name);
    }

    Root& r() { return root->get(); }

    mv_ui::App app;
    // Built from app, as field is, so app has to be declared before both.
    mv_ui::HeadlessDriver driver{app, {400, 300}};
    std::filesystem::path dir;
    std::optional<mv_ui::View<Root>> root;
    mv_ui::View<mv_ui::TextState> field = app.new_view<mv_ui::TextState>();
};

TEST_F(key_bindings, AreTheEditingKeysThenTheFourWindowKeysInOrder) {
    const auto& bindings = app.global<mv_ui::Keymap>()->bindings();
    // Must stop the test: with fewer than four bindings the unsigned subtraction below would wrap
    // around and index far outside the list.
    ASSERT_GE(bindings.size(), 4u);
    struct Expected {
        const char* keystroke;
        std::string_view action;
    };
    const Expected tail[] = {{"escape", "mirava::Dismiss"},
                             {"ctrl-z", "mirava::UndoChange"},
                             {"tab", "mirava::FocusNext"},
                             {"shift-tab", "mirava::FocusPrev"}};
    for (size_t i = 0; i < 4; ++i) {
        // Counts from the end, so the number of editing keys may change freely. With 20 bindings,
        // i = 0 looks at index 16.
        const auto& b = bindings[bindings.size() - 4 + i];
        EXPECT_EQ(b.keystroke.to_string(), tail[i].keystroke);
        EXPECT_EQ(b.action->name(), tail[i].action);
        EXPECT_EQ(b.context, "Mirava");
    }
    // Written as i + 4 < size, not i < size - 4, which keeps the unsigned arithmetic from
    // wrapping. Everything before the last four must belong to text fields.
    for (size_t i = 0; i + 4 < bindings.size(); ++i) EXPECT_EQ(bindings[i].context, "EditableText") << i;

    // Kinds by name: built from any data, equal by kind only.
    const auto& registry = *app.global<mv_ui::ActionRegistry>();
    for (const Expected& e : tail) {
        // The data passed in has no matching field and must not make the build fail.
        auto built = registry.build(e.action, "{\"ignored\": true}");
        ASSERT_TRUE(built.ok()) << e.action;
        EXPECT_EQ((*built)->name(), e.action);
        EXPECT_TRUE((*built)->equals(*(*built)->clone()));
    }
    EXPECT_FALSE(Dismiss{}.equals(UndoChange{}));

    // A second install finds the names taken and leaves the keys as they were.
    const size_t count = bindings.size();
    EXPECT_FALSE(install_key_bindings(app).ok());
    EXPECT_EQ(app.global<mv_ui::Keymap>()->bindings().size(), count);
}

// Opens every layer that Escape can close at once, then checks that each press closes just one, in
// a fixed order. A layer closed too early or too late fails its own row of the table.
TEST_F(key_bindings, EscapeBacksOutOneStepPerPress) {
    // Real focus in the field is needed, because the first Escape is meant to come from inside it.
    ASSERT_TRUE(driver.click("root/tfw:field"));
    driver.run_until_idle();
    ASSERT_TRUE(driver.dispatcher().is_focused(field->focus));
    // This text must be thrown away by Escape. Had it been committed, the rule would now be called
    // typed, which the store checks at the end rule out.
    field->buffer.set_text("typed");
    r().text_edit = ActiveTextEdit{{TextEditTarget::RenameRule{"JawOpen"}}, field->focus, field};
    r().selection = Selection::add_kind(SectionKind::Provider, "demo");
    r().open_menu = MenuState{{MenuTarget::QuickTarget{"JawOpen"}}, {}, "menu:x"};
    r().open_tuner(jaw_open(), BothSidesChoice::Auto);
    r().rename.renaming_rule = "JawOpen";
    r().rename.rename_text = "Jaw";
    r().pending_text = PendingText{"rename", "taken"};

    struct Step {
        const char* what;
        bool text_edit, menu, tuner, renaming;
        Selection page;
    };
    const auto add_kind = Selection::add_kind(SectionKind::Provider, "demo");
    // Each row is the state after one press. The first four presses close the edit, menu, tuner
    // and rename while the page stays; the fifth and sixth walk back from the chosen kind to the
    // list and on to Live; the last two change nothing.
    const Step ladder[] = {
        {"the edit, inside the field", false, true, true, true, add_kind},
        {"the menu", false, false, true, true, add_kind},
        {"the tuner", false, false, false, true, add_kind},
        {"the rename", false, false, false, false, add_kind},
        {"back to the kinds", false, false, false, false, Selection::add_pick(SectionKind::Provider)},
        {"to Live", false, false, false, false, Selection::live()},
        {"nothing more", false, false, false, false, Selection::live()},
        {"still nothing", false, false, false, false, Selection::live()},
    };
    for (const Step& step : ladder) {
        SCOPED_TRACE(step.what);
        press("escape");
        EXPECT_EQ(r().text_edit.has_value(), step.text_edit);
        EXPECT_EQ(r().open_menu.has_value(), step.menu);
        EXPECT_EQ(r().tuner.is_open(), step.tuner);
        EXPECT_EQ(r().rename.renaming_rule.has_value(), step.renaming);
        EXPECT_EQ(r().selection, step.page);
        // Focus has left the field after the first press and stays on the root, so the later
        // presses reach the window's own Escape.
        EXPECT_EQ(focused_id(), "root");
    }
    // Closing the rename also drops the half-typed name and its refusal message.
    EXPECT_FALSE(r().rename.rename_text);
    EXPECT_FALSE(r().pending_text);
    EXPECT_EQ(r().controller.store().get({"adjustments", "typed"}), nullptr);
    EXPECT_NE(r().controller.store().get({"adjustments", "JawOpen"}), nullptr);

    // On a page that is no add flow Escape changes no page.
    for (const Selection& page : {Selection::adjustments(), Selection::section_page("fusion"),
                                  Selection::instance(SectionKind::Provider, "demo")}) {
        // All layers are closed by now, so a press here could only act on the page.
        r().selection = page;
        press("escape");
        EXPECT_EQ(r().selection, page);
    }
}

TEST_F(key_bindings, CtrlZWithTheTunerOpenShowsTheRestoredValues) {
    // Off opens the one-sided rule, so the multiplier starts from the JawOpen rule in the
    // configuration.
    r().open_tuner(jaw_open(), BothSidesChoice::Off);
    r().set_adjustment_value(AdjustField{AdjustField::Kind::TunerMultiplier, {}}, 0.5, ValueChange::Commit);
    // Makes sure the change reached the running configuration; without it the undo would have
    // nothing to show.
    ASSERT_EQ(r().runtime->config().rules.at("JawOpen").multiplier, 0.5);
    // With the root focused, Ctrl+Z goes to the window binding and not to a text field.
    driver.dispatcher().focus(r().focus);

    press("ctrl-z");
    EXPECT_TRUE(r().tuner.is_open());
    EXPECT_EQ(r().tuner.channel, jaw_open());
    EXPECT_FALSE(r().tuner.both_sides);
    // The tuner holds its own copy of the values, so the undo has to refresh it as well as the
    // runtime.
    EXPECT_EQ(r().tuner.multiplier, 2.0);
    EXPECT_EQ(r().runtime->config().rules.at("JawOpen").multiplier, 2.0);

    // Inside a text field Ctrl+Z belongs to the field: no configuration undo.
    r().set_adjustment_value(AdjustField{AdjustField::Kind::TunerMultiplier, {}}, 0.75, ValueChange::Commit);
    ASSERT_TRUE(driver.click("root/tfw:field"));
    driver.run_until_idle();
    press("ctrl-z");
    EXPECT_EQ(r().tuner.multiplier, 0.75);
}

TEST_F(key_bindings, TabAndShiftTabWalkTheTabStopsBothWays) {
    driver.dispatcher().focus(r().focus);
    // From the root the first Tab lands on the field. The fifth goes past c and wraps to the field
    // again.
    const char* forward[] = {"tfw:field", "a", "b", "c", "tfw:field"};
    for (const char* id : forward) {
        press("tab");
        EXPECT_EQ(focused_id(), id);
    }
    // Carries on from the field, where the loop above ended, so the first Shift+Tab already wraps
    // backward to c.
    const char* backward[] = {"c", "b", "a", "tfw:field", "c"};
    for (const char* id : backward) {
        press("shift-tab");
        EXPECT_EQ(focused_id(), id);
    }
}

}  // namespace
}  // namespace mv_gui::testing
