// Rule cards, sliders and the tuner's and the Live page's handlers over a
// real `mirava.toml` in a temporary folder, the scripted runtime and the
// headless driver, on a fake clock.

#include <string>

#include "adjust_fixture.hpp"

namespace mv_gui::testing {
namespace {

using namespace std::chrono_literals;

// The neutral values are written out so that the tests can see them replaced in the text. The
// string ends with a newline inside [adjustments.jaw], so a test can append another key to the jaw
// rule.
constexpr std::string_view kJawRule = R"(# the window's fixture
[providers.demo]
type = "demo"

[consumers.vrchat]
type = "vrchat"
port = 9000

[adjustments.jaw]
targets = ["JawOpen"]
multiplier = 1.0
bias = 0.0
)";

// Sends single presses, releases and key events, so a test can look at the state between them,
// such as a preview that is not yet saved. d().click would go through the whole press and release
// at once.
class gui_adjust : public AdjustFixture {
protected:
    void press_at(mv_ui::Point p, int clicks = 1) { d().inject(mv_ui::MouseDown{p, mv_ui::MouseButton::Left, clicks, {}}); }
    void release_at(mv_ui::Point p) { d().inject(mv_ui::MouseUp{p, mv_ui::MouseButton::Left, 1, {}}); }
    void key_down(std::string key) { d().inject(mv_ui::KeyDown{std::move(key), {}, false}); }
    void key_up(std::string key) { d().inject(mv_ui::KeyUp{std::move(key), {}}); }
    // A press and release on the thumb of a multiplier at 1: focuses the
    // slider and changes nothing.
    void focus_slider(std::string_view id) {
        // The press must land on the thumb, or it would move the value. Neutral is at the middle
        // for a bias of -0.5 to 0.5 and at a third for a multiplier of 0 to 3.
        const mv_ui::Point p = slider_point(id, id.starts_with("rule-b-") ? 0.5 : 1.0 / 3.0);
        press_at(p);
        release_at(p);
        d().run_until_idle();
    }
};

TEST_F(gui_adjust, NewRulesTakeTheFirstFreeNameAndOpenInRenameMode) {
    open_cards();
    ASSERT_TRUE(d().click("root/new-rule"));
    d().run_until_idle();
    ASSERT_TRUE(d().click("root/new-rule"));
    d().run_until_idle();
    EXPECT_NE(file().find("[adjustments.adjustment]"), std::string::npos) << file();
    EXPECT_NE(file().find("[adjustments.adjustment_2]"), std::string::npos) << file();
    EXPECT_EQ(status_text(), "Added adjustment_2");
    // The second new rule takes over the rename box; the first one keeps the name it was given.
    EXPECT_EQ(r().rename.renaming_rule, "adjustment_2");
    EXPECT_EQ(field_text("rule-rename-adjustment_2"), "adjustment_2");
    EXPECT_EQ(rule_number("adjustment", "multiplier"), 1.0);

    // A removed rule frees its name for the next new one.
    ASSERT_TRUE(d().click("root/cards/rule-remove-adjustment"));
    d().run_until_idle();
    EXPECT_EQ(status_text(), "Removed adjustment");
    ASSERT_TRUE(d().click("root/new-rule"));
    d().run_until_idle();
    EXPECT_EQ(status_text(), "Added adjustment");
    // Three additions and one removal. Leaving a rename box without a new name adds no step of its
    // own.
    EXPECT_EQ(r().controller.undo_entries().size(), 4u);
}

// The name typed right after "New adjustment" names the new rule; Enter
// ends the rename instead of pressing the button again.
TEST_F(gui_adjust, ANewRulesNameBoxTakesTheTypedName) {
    open_cards();
    ASSERT_TRUE(d().click("root/new-rule"));
    d().run_until_idle();
    // Typed without a click on the box first, so this fails if the new rule's name box does not
    // take the focus and select its text.
    type("smile_more");
    ASSERT_TRUE(d().press_key("enter"));
    d().run_until_idle();
    EXPECT_NE(file().find("[adjustments.smile_more]"), std::string::npos) << file();
    // The bracket is left open so that the search also finds adjustment_2, which would appear if
    // Enter reached the button and added another rule.
    EXPECT_EQ(file().find("[adjustments.adjustment"), std::string::npos) << file();
    EXPECT_FALSE(r().rename.renaming_rule);
}

TEST_F(gui_adjust, ANameGivenOnlyByAnOverrideIsNotReused) {
    open_cards();
    // The override is in the store but not in the file, so the name is taken only among the
    // effective rules. Looking at the file alone would choose "adjustment" and the new rule would
    // pick up the override's targets.
    r().controller.store().overrides.entries.push_back("adjustments.adjustment.targets=[\"JawOpen\"]");
    ASSERT_TRUE(d().click("root/new-rule"));
    d().run_until_idle();
    EXPECT_EQ(status_text(), "Added adjustment_2");
}

TEST_F(gui_adjust, TypedTargetsGiveTheSummary) {
    open_cards(kJawRule);
    const auto jaw_open = mv_core::parse_target("JawOpen");
    ASSERT_TRUE(jaw_open.ok());
    // The summary on the card reads the window's snapshot, so the value is put there directly
    // instead of being sent through a provider.
    mv_core::set_channel_value(r().snapshot, jaw_open->front(), 0.42f);
    ASSERT_TRUE(d().click("root/cards/tfw:rule-targets-jaw"));
    d().run_until_idle();
    ASSERT_TRUE(d().press_key("ctrl-a"));
    type("JawOpen, @jaw");
    ASSERT_TRUE(d().press_key("enter"));
    d().run_until_idle();
    EXPECT_EQ(status_text(), "Changed what jaw targets");
    // The list is saved as typed, with JawOpen both by name and within @jaw. The overlap is
    // removed only in the summary, which therefore counts 8 values and not 9.
    EXPECT_NE(file().find(R"(targets = ["JawOpen", "@jaw"])"), std::string::npos) << file();
    const std::string all = texts_under("root/cards");
    EXPECT_NE(all.find("Changes 8 values. Now Jaw open 0.42, Jaw (right) 0.00"), std::string::npos) << all;
    EXPECT_NE(all.find(" and 2 more"), std::string::npos) << all;
}

TEST_F(gui_adjust, ADragPreviewsAtMostEvery8msAndSavesOnceAtTheRelease) {
    open_cards(kJawRule);
    // A save puts a new file in place of the old one, so the inode tells whether anything was
    // written even when the text is the same.
    const ino_t before = file_inode();
    const std::string text_before = file();
    const int applies_before = runtime->applies;

    // Halfway along a track of 0 to 3 is 1.5. That differs from the rule's 1.0, so the press
    // itself already has something to preview.
    mv_ui::Point p = slider_point("rule-m-jaw", 0.5);
    press_at(p);
    ASSERT_TRUE(r().sliders.drag);
    EXPECT_EQ(runtime->applies, applies_before + 1);  // the press previews at once
    // One move for each fake millisecond, far more often than previews are allowed. The clock
    // moves only through advance, so the count below does not depend on the machine's speed.
    for (int ms = 1; ms <= 200; ++ms) {
        advance(1ms);
        p.x += 0.5f;
        d().inject(mv_ui::MouseMove{p, true, {}});
    }
    const int previews = runtime->applies - applies_before;
    // 200 ms at one preview per 8 ms is 25. The extra one allows for the preview made by the
    // press, which is counted here too.
    EXPECT_GE(previews, 200 / 8);
    EXPECT_LE(previews, 200 / 8 + 1);
    EXPECT_EQ(file(), text_before);  // nothing saved while dragging
    EXPECT_EQ(file_inode(), before);
    EXPECT_EQ(r().controller.undo_entries().size(), 0u);

    release_at(p);
    d().run_until_idle();
    EXPECT_FALSE(r().sliders.drag);
    EXPECT_NE(file_inode(), before);  // replaced once
    EXPECT_EQ(r().controller.undo_entries().size(), 1u);
    EXPECT_EQ(r().controller.undo_entries().back().label, "Adjusted jaw");
    const double saved = rule_number("jaw", "multiplier");
    // Snapping the saved value again must not change it, so what was written is already a clean
    // multiple of the step.
    EXPECT_EQ(saved, snap_to_step(saved, 0.01));
    EXPECT_GT(saved, 1.5);
    // The file, the running configuration and the card must agree after the release; a value saved
    // but not applied would show up here.
    EXPECT_EQ(runtime->config().rules.at("jaw").multiplier, saved);
    EXPECT_NE(texts_under("root/cards").find(format_multiplier(saved)), std::string::npos);
}

// A press and release that leaves the thumb where it was writes nothing:
// no rule appears, no step is recorded, the status stays, the file is not
// replaced.
TEST_F(gui_adjust, APressAndReleaseOnTheThumbChangesNothing) {
    struct Case {
        const char* what;
        const char* slider;
        double fraction;  // the thumb's place
    };
    const Case cases[] = {
        {"a rule's multiplier at 1", "rule-m-jaw", 1.0 / 3.0},
        {"a rule's bias at 0", "rule-b-jaw", 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh file and window, so the first slider's outcome cannot hide
        // the second's.
        open_cards(kJawRule);
        // A known status line is set first, so any message written by the release would replace it
        // and be noticed.
        r().controller.set_status("Earlier", StatusKind::News, UndoPill::Hidden);
        const ino_t inode = file_inode();
        const std::string before = file();
        const int applies = runtime->applies;
        const mv_ui::Point p = slider_point(c.slider, c.fraction);
        press_at(p);
        release_at(p);
        d().run_until_idle();
        EXPECT_FALSE(r().sliders.drag);
        // Even the press must not preview: the snapped value equals the present one, so there is
        // nothing to apply.
        EXPECT_EQ(runtime->applies, applies);
        EXPECT_EQ(file_inode(), inode);
        EXPECT_EQ(file(), before);
        EXPECT_TRUE(r().controller.undo_entries().empty());
        EXPECT_EQ(status_text(), "Earlier");
    }
}

TEST_F(gui_adjust, AMoveWithoutTheButtonEndsALostDrag) {
    open_cards(kJawRule);
    // Three quarters of the way from -0.5 to 0.5 is 0.25, which is the value the press previews.
    mv_ui::Point p = slider_point("rule-b-jaw", 0.75);
    press_at(p);
    ASSERT_TRUE(r().sliders.drag);
    p.x += 10;
    // The second argument says that no button is held: the release happened where the window could
    // not see it. The drag ends and saves, but this move's 10 px are not taken in, so the bias
    // stays at 0.25.
    d().inject(mv_ui::MouseMove{p, false, {}});
    EXPECT_FALSE(r().sliders.drag);
    EXPECT_EQ(r().controller.undo_entries().size(), 1u);
    EXPECT_EQ(rule_number("jaw", "bias"), 0.25);
}

TEST_F(gui_adjust, StepKeysPreviewEachStepAndTheKeyUpSavesOnce) {
    open_cards(kJawRule);
    focus_slider("rule-m-jaw");
    EXPECT_EQ(r().controller.undo_entries().size(), 0u);  // the click left it at 1
    const std::string before = file();
    for (double expected : {1.01, 1.02, 1.03}) {
        key_down("right");  // a held key repeats without frames between
        // rule_number sees the previewed value while the file still holds the old text. Each step
        // adds to that value, and the runtime has to follow before the key is let go.
        EXPECT_EQ(rule_number("jaw", "multiplier"), expected);
        EXPECT_EQ(runtime->config().rules.at("jaw").multiplier, expected);
    }
    EXPECT_EQ(file(), before);
    key_up("right");
    d().run_until_idle();
    // The newline in the search makes the match exact, so a longer number that merely starts with
    // 1.03 would fail.
    EXPECT_NE(file().find("multiplier = 1.03\n"), std::string::npos) << file();
    ASSERT_EQ(r().controller.undo_entries().size(), 1u);
    EXPECT_EQ(r().controller.undo_entries().back().label, "Adjusted jaw");

    // Other keys go on; a double click sets neutral and saves at once.
    key_down("x");
    EXPECT_FALSE(r().sliders.key_step);
    // A place far from neutral, about 2.7: a double click has to ignore where it landed. There is
    // no drag afterwards and no frame before the file is read, so the save is made by the press
    // itself.
    const mv_ui::Point p = slider_point("rule-m-jaw", 0.9);
    press_at(p, 2);
    EXPECT_FALSE(r().sliders.drag);
    EXPECT_NE(file().find("multiplier = 1.0\n"), std::string::npos) << file();
    EXPECT_EQ(r().controller.undo_entries().size(), 2u);
}

// Quick presses, each released before the next and no frame between them:
// every press counts, building on the value the last one wrote.
TEST_F(gui_adjust, QuickKeyPressesEachReleasedBeforeTheNextAllCount) {
    struct Case {
        const char* slider;
        const char* key;
        const char* field;
        double expected;
        const char* saved;
    };
    const Case cases[] = {
        {"rule-m-jaw", "right", "multiplier", 1.1, "multiplier = 1.1\n"},
        {"rule-b-jaw", "left", "bias", -0.05, "bias = -0.05\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slider);
        open_cards(kJawRule);
        focus_slider(c.slider);
        // No frame is drawn in this loop. If a key started from the value last drawn on the card,
        // each press would begin at 1 again and ten presses would end at 1.01 instead of 1.1.
        for (int i = 0; i < 10; ++i) {
            key_down(c.key);
            key_up(c.key);
        }
        // A tolerance is enough here, since the search in the file below is exact.
        EXPECT_NEAR(rule_number("jaw", c.field), c.expected, 1e-9);
        d().frame();
        EXPECT_NE(file().find(c.saved), std::string::npos) << file();
    }
}

TEST_F(gui_adjust, AKeyRunWhoseSliderLosesFocusIsFinishedAtTheNextFrame) {
    open_cards(kJawRule);
    focus_slider("rule-b-jaw");
    key_down("left");
    key_down("left");
    // Two steps of 0.005. The run is still open at this point, so nothing has been saved.
    EXPECT_EQ(rule_number("jaw", "bias"), -0.01);
    d().dispatcher().focus(r().focus);  // focus moves on; the key up goes elsewhere
    // With the key up gone elsewhere, drawing a frame is what notices that the slider has lost the
    // focus. It must close the run and save it, or the previewed value would stay unsaved.
    d().frame();
    EXPECT_FALSE(r().sliders.key_step);
    EXPECT_NE(file().find("bias = -0.01\n"), std::string::npos) << file();
    EXPECT_EQ(r().controller.undo_entries().size(), 1u);
}

TEST_F(gui_adjust, ForgettingRangesSavesNothingAndLeavesUndoAndStatusAlone) {
    // The added line falls into the jaw table because the fixture's text ends there. The observed
    // range gives the card its line of seen ranges and the button that forgets them.
    open_cards(std::string(kJawRule) + "range = \"observed\"\n");
    ASSERT_TRUE(d().click("root/new-rule"));  // a status line and an undo entry to keep
    d().run_until_idle();
    const std::string before = file();
    const std::string status = status_text();
    EXPECT_NE(texts_under("root/cards").find("Nothing seen yet"), std::string::npos);
    ASSERT_TRUE(d().click("root/cards/rule-forget-jaw"));
    d().run_until_idle();
    // Forgetting is a request to the runtime and not an edit, so only the generation moves. The
    // single undo entry further down is the new rule's.
    EXPECT_EQ(runtime->range_generation, 1u);
    EXPECT_EQ(file(), before);
    EXPECT_EQ(status_text(), status);
    EXPECT_EQ(r().controller.undo_entries().size(), 1u);
}

TEST_F(gui_adjust, TheAddMenuTogglesATargetAndAnyProviderRemovesTheKey) {
    open_cards(R"([providers.demo]
type = "demo"

[adjustments.jaw]
targets = ["JawOpen", "@JAW"]
provider = "demo"
)");
    ASSERT_TRUE(d().click("root/cards/menu:rule-add-target-jaw"));
    d().run_until_idle();
    ASSERT_TRUE(r().open_menu);
    EXPECT_EQ(r().open_menu->items.size(), 15u);
    // The handler takes the rule, and whether targets or a provider are meant, from the open menu,
    // so a menu has to be opened before each call. The file spells the group @JAW, yet @jaw
    // removes it.
    edit_rule_targets(r(), "@jaw");
    EXPECT_NE(file().find(R"(targets = ["JawOpen"])"), std::string::npos) << file();
    EXPECT_EQ(status_text(), "Changed what jaw targets");
    d().frame();
    ASSERT_TRUE(d().click("root/cards/menu:rule-add-target-jaw"));
    // The same choice again adds the target back, at the end of the list and in the menu's own
    // spelling.
    edit_rule_targets(r(), "@jaw");
    EXPECT_NE(file().find(R"(targets = ["JawOpen", "@jaw"])"), std::string::npos) << file();

    d().frame();
    ASSERT_TRUE(d().click("root/cards/menu:rule-provider-jaw"));
    ASSERT_TRUE(r().open_menu);
    EXPECT_TRUE(r().open_menu->items[1].current);
    // The empty value is the "Any provider" row. It removes the key instead of writing an empty
    // string, so the lookup below finds nothing.
    edit_rule_targets(r(), "");
    EXPECT_EQ(rule_value("jaw", "provider"), nullptr);
    EXPECT_EQ(status_text(), "Changed jaw's provider");
    d().frame();
    EXPECT_NE(texts_under("root/cards").find("Any provider"), std::string::npos);
}

TEST_F(gui_adjust, CardSwitchRangeAndRename) {
    open_cards(kJawRule);
    ASSERT_TRUE(d().click("root/cards/rule-on-jaw"));
    d().run_until_idle();
    EXPECT_EQ(status_text(), "Turned jaw off");
    ASSERT_TRUE(d().click("root/cards/rule-range-jaw-Seen range"));
    d().run_until_idle();
    EXPECT_EQ(status_text(), "Changed jaw's range");
    EXPECT_NE(file().find("range = \"observed\""), std::string::npos) << file();
    ASSERT_TRUE(d().click("root/cards/rule-range-jaw-As sent"));
    d().run_until_idle();
    // "As sent" is the default and is saved by removing the key, so a rule set back to it leaves
    // no trace of the change.
    EXPECT_EQ(file().find("range ="), std::string::npos) << file();

    ASSERT_TRUE(d().click("root/cards/rule-rename-btn-jaw"));
    d().run_until_idle();
    EXPECT_EQ(r().rename.renaming_rule, "jaw");
    ASSERT_TRUE(d().click("root/cards/tfw:rule-rename-jaw"));
    d().run_until_idle();
    ASSERT_TRUE(d().press_key("ctrl-a"));
    // A space is not allowed in a name. The rename must be refused with a message and the box stay
    // open with the text, so that it can be corrected.
    type("my jaw");
    ASSERT_TRUE(d().press_key("enter"));
    d().run_until_idle();
    EXPECT_NE(texts_under("root/cards").find("Names can have letters, digits, - and _"), std::string::npos);
    ASSERT_TRUE(d().click("root/cards/tfw:rule-rename-jaw"));
    d().run_until_idle();
    EXPECT_EQ(field_text("rule-rename-jaw"), "my jaw");  // the refused name stays
    ASSERT_TRUE(d().press_key("ctrl-a"));
    type("mouth");
    ASSERT_TRUE(d().press_key("enter"));
    d().run_until_idle();
    EXPECT_EQ(status_text(), "Renamed jaw to mouth");
    EXPECT_FALSE(r().rename.renaming_rule);
}

// ---- the tuner, rows and Live controls, through the handlers

class gui_adjust_tuner : public gui_adjust {
protected:
    mv_core::AdjustChannel channel(std::string_view name) {
        auto parsed = mv_core::parse_target(name);
        EXPECT_TRUE(parsed.ok() && parsed->size() == 1) << name;
        return parsed->front();
    }
    // Rows as the Live page records them: one 30 px row per channel.
    void lay_out_rows() {
        // The rows end up at y 100 to 130, 130 to 160, 160 to 190 and 190 to 220. The press points
        // in the tests below are chosen against these.
        float y = 100;
        for (std::string_view name : {"JawOpen", "EyeOpennessLeft", "EyeOpennessRight", "MouthClosed"}) {
            (*r().frame_states)["row:" + std::string(name)] = {mv_ui::Bounds{0, y, 400, 30}, r().frame_number};
            y += 30;
        }
    }
    // A row with one channel: the second slot is left at its default and the count of 1 keeps it
    // from being used.
    RowChannels row(std::string_view name) { return RowChannels{{channel(name), {}}, 1}; }
    mv_ui::Context<Root> context() { return mv_ui::Context<Root>(app, root->downgrade()); }
};

TEST_F(gui_adjust_tuner, RowPressesOpenMoveAndCloseTheTuner) {
    open_cards(kJawRule);
    lay_out_rows();
    expression_row_press(r(), row("JawOpen"), {123, 110});
    ASSERT_TRUE(r().tuner.is_open());
    EXPECT_EQ(r().tuner.channel, channel("JawOpen"));
    EXPECT_EQ(r().live.tuner_anchor, 123.0f);
    // A press on another row moves the open tuner there in one go; a second press on that same row
    // closes it.
    expression_row_press(r(), row("MouthClosed"), {50, 200});
    EXPECT_EQ(r().tuner.channel, channel("MouthClosed"));
    expression_row_press(r(), row("MouthClosed"), {50, 200});
    EXPECT_FALSE(r().tuner.is_open());

    // A pair row closes on either of its channels; the keyboard opens at 0.
    const RowChannels eyes{{channel("EyeOpennessLeft"), channel("EyeOpennessRight")}, 2};
    // Any value but 0 will do: it shows that the keyboard sets the anchor instead of leaving the
    // last pointer position in place.
    r().live.tuner_anchor = 77;
    expression_row_keyboard_click(r(), eyes);
    ASSERT_TRUE(r().tuner.is_open());
    EXPECT_EQ(r().live.tuner_anchor, 0.0f);
    EXPECT_TRUE(r().tuner.both_sides);
    // The tuner now holds the pair's second channel. The row has to compare both of its channels,
    // or this press would open the tuner again instead of closing it.
    r().tuner.channel = channel("EyeOpennessRight");
    expression_row_press(r(), eyes, {10, 140});
    EXPECT_FALSE(r().tuner.is_open());
}

TEST_F(gui_adjust_tuner, APressOutsideClosesTheTunerExceptOnItsRowsAndDuringADrag) {
    open_cards(kJawRule);
    lay_out_rows();
    struct Case {
        const char* what;
        std::string_view channel;
        mv_ui::Point press;
        bool dragging;
        bool stays_open;
    };
    // For EyeOpennessLeft, y 135 is in its own row and 165 in that of EyeOpennessRight, its
    // mirror. For JawOpen, y 130 is where the next row begins, so it counts as outside.
    const Case cases[] = {
        {"on the tuned row", "EyeOpennessLeft", {10, 135}, false, true},
        {"on its mirror's row", "EyeOpennessLeft", {10, 165}, false, true},
        {"on another row", "EyeOpennessLeft", {10, 105}, false, false},
        {"just below the row (end excluded)", "JawOpen", {10, 130}, false, false},
        {"on empty space", "JawOpen", {600, 600}, false, false},
        {"on empty space during a drag", "JawOpen", {600, 600}, true, true},
    };
    for (const Case& c : cases) {
        r().open_tuner(channel(c.channel), BothSidesChoice::Auto);
        ASSERT_TRUE(r().tuner.is_open());
        // Only the presence of a drag matters here, so its fields are mostly empty. While one is
        // running, a press outside must not close the tuner under it.
        if (c.dragging) r().sliders.drag = DragEdit{AdjustField{}, r().controller.snapshot(), {}, {}, 1.0, 0};
        tuner_press_outside(r(), tuner_rows(r().tuner.channel), c.press);
        EXPECT_EQ(r().tuner.is_open(), c.stays_open) << c.what;
        r().sliders.drag.reset();
    }
}

TEST_F(gui_adjust_tuner, TunerButtonsFlipSaveAndUndoAReset) {
    open_cards(kJawRule);
    auto cx = context();
    // With both sides off, the tuner edits a rule named after the one channel, which is where the
    // 1.5 is stored.
    r().open_tuner(channel("EyeOpennessLeft"), BothSidesChoice::Off);
    r().set_adjustment_value(AdjustField{AdjustField::Kind::TunerMultiplier, {}}, 1.5, ValueChange::Commit);
    EXPECT_EQ(rule_number("EyeOpennessLeft", "multiplier"), 1.5);

    tuner_button_click(r(), TunerButton::Both, cx);
    EXPECT_TRUE(r().tuner.both_sides);
    // The flip moves the rule from EyeOpennessLeft to EyeOpenness and takes the multiplier along.
    // If the old rule kept its value, the left eye would be scaled twice.
    EXPECT_EQ(rule_value("EyeOpennessLeft", "multiplier"), nullptr);
    EXPECT_EQ(rule_number("EyeOpenness", "multiplier"), 1.5);
    EXPECT_EQ(status_text(), "Adjusted EyeOpenness");

    tuner_button_click(r(), TunerButton::Observed, cx);
    EXPECT_EQ(r().tuner.range, RangeMode::Observed);
    EXPECT_NE(file().find("range = \"observed\""), std::string::npos) << file();

    // Reset clears the rule but keeps what it held, so that the tuner's own Undo can bring back
    // both the multiplier and the range. That kept state is used up by one Undo.
    r().reset_tuner_rule();
    EXPECT_EQ(rule_value("EyeOpenness", "multiplier"), nullptr);
    tuner_button_click(r(), TunerButton::Undo, cx);
    EXPECT_EQ(rule_number("EyeOpenness", "multiplier"), 1.5);
    EXPECT_EQ(r().tuner.range, RangeMode::Observed);
    EXPECT_FALSE(r().tuner.undo_range);
    // Nothing more to undo: the button does nothing.
    const size_t entries = r().controller.undo_entries().size();
    tuner_button_click(r(), TunerButton::Undo, cx);
    EXPECT_EQ(r().controller.undo_entries().size(), entries);

    // A flip drops what Reset kept.
    r().reset_tuner_rule();
    tuner_button_click(r(), TunerButton::Both, cx);
    // What was kept belongs to the rule the tuner had before the flip; restoring it afterwards
    // would write those values into a different rule.
    EXPECT_FALSE(r().tuner.undo_range);

    tuner_button_click(r(), TunerButton::ResetRanges, cx);
    EXPECT_EQ(runtime->range_generation, 1u);
    tuner_button_click(r(), TunerButton::All, cx);
    EXPECT_FALSE(r().tuner.is_open());
    EXPECT_EQ(r().selection, Selection::adjustments());
    // Closed: the flips do nothing.
    const std::string before = file();
    tuner_button_click(r(), TunerButton::Observed, cx);
    tuner_button_click(r(), TunerButton::Both, cx);
    EXPECT_EQ(file(), before);
}

// The tuner of an expression without a rule shows the neutral values; a
// plain click on its slider adds no rule.
TEST_F(gui_adjust_tuner, APlainClickOnATunerSliderWithoutARuleAddsNone) {
    open_cards(kJawRule);
    r().open_tuner(channel("MouthClosed"), BothSidesChoice::Auto);
    r().controller.set_status("Earlier", StatusKind::News, UndoPill::Hidden);
    const std::string before = file();
    const int applies = runtime->applies;
    const SliderRange range = slider_range(AdjustField::Kind::TunerMultiplier);
    (*r().frame_states)["slider:tuner-m"] = {mv_ui::Bounds{0, 0, 300, 20}, r().frame_number};
    // The neutral value's place in pixels: 300 * (1 - 0) / (3 - 0) = 100, with the track starting
    // at x = 0.
    const float thumb = 300.0f * static_cast<float>((range.neutral - range.minimum) / (range.maximum - range.minimum));
    // The drag is set up by hand, since the page with the tuner's slider is not drawn here. Its
    // bounds are found under the id recorded above, and both of its values start at neutral.
    r().sliders.drag = DragEdit{AdjustField{AdjustField::Kind::TunerMultiplier, {}},
                        r().controller.snapshot(),
                        std::nullopt,
                        std::make_shared<const std::string>("slider:tuner-m"),
                        range.neutral,
                        0.0f,
                        range.neutral};
    // The pointer is on the thumb, so the value comes out as the one the drag started from.
    // Neither this preview nor the finish after it may create a rule for MouthClosed.
    SliderDrag::preview_at(r(), thumb, mv_ui::Instant{});
    r().finish_slider_drag();
    EXPECT_EQ(rule_value("MouthClosed", "multiplier"), nullptr) << file();
    EXPECT_EQ(runtime->applies, applies);
    EXPECT_EQ(file(), before);
    EXPECT_TRUE(r().controller.undo_entries().empty());
    EXPECT_EQ(status_text(), "Earlier");
}

TEST_F(gui_adjust_tuner, TunerDragLabelsAndAClosedTuner) {
    open_cards(kJawRule);
    r().open_tuner(channel("JawOpen"), BothSidesChoice::Auto);
    // A tuner field carries no rule name; its label comes from the tuner's channel, while a card's
    // field brings its own name.
    EXPECT_EQ(adjust_label(r(), AdjustField{AdjustField::Kind::TunerBias, {}}), "Adjusted JawOpen");
    EXPECT_EQ(adjust_label(r(), AdjustField{AdjustField::Kind::RuleBias, "jaw"}), "Adjusted jaw");
    // Clearing the range puts the tuner in its closed state. The label is then empty, and a commit
    // has no rule to go to and must leave the file alone.
    r().tuner.range.reset();
    EXPECT_EQ(adjust_label(r(), AdjustField{AdjustField::Kind::TunerBias, {}}), "");
    const std::string before = file();
    r().set_adjustment_value(AdjustField{AdjustField::Kind::TunerBias, {}}, 0.2, ValueChange::Commit);
    EXPECT_EQ(file(), before);
}

TEST_F(gui_adjust_tuner, LiveControlsChangeTheViewOnly) {
    open_cards(kJawRule);
    auto cx = context();
    r().view.filter = "jaw";
    // The filter's text field is created by hand, because the Live page that owns it is not drawn
    // in this test.
    r().live.filter_input = app.new_view<mv_ui::TextState>();
    (*r().live.filter_input)->buffer.set_text("jaw");
    const View before = r().view;
    const std::string file_before = file();
    live_control_click(r(), LiveControl::FilterClear, cx);
    EXPECT_EQ(r().view.filter, "");
    mv_ui::EditBuffer& field = (*r().live.filter_input)->buffer;
    EXPECT_EQ(field.text(), "");
    EXPECT_EQ(field.caret(), 0u);
    // Clearing goes through the buffer's edit history, so the user can bring the filter text back
    // with a single undo.
    EXPECT_TRUE(field.undo());  // one undoable edit of the field
    EXPECT_EQ(field.text(), "jaw");
    live_control_click(r(), LiveControl::ShowMoving, cx);
    EXPECT_TRUE(r().view.only_active);
    live_control_click(r(), LiveControl::ShowAll, cx);
    EXPECT_FALSE(r().view.only_active);
    live_control_click(r(), LiveControl::ChipEyes, cx);
    // The chips are toggles, so they are compared with the view copied beforehand and not with a
    // fixed value.
    EXPECT_EQ(r().view.show_eyes, !before.show_eyes);
    live_control_click(r(), LiveControl::ChipCamera, cx);
    EXPECT_EQ(r().view.show_camera, !before.show_camera);
    live_control_click(r(), LiveControl::EmptyAdd, cx);
    EXPECT_EQ(r().selection, Selection::add_pick(mv_core::SectionKind::Provider));
    EXPECT_EQ(r().controller.undo_entries().size(), 0u);
    EXPECT_EQ(file(), file_before);
}

TEST_F(gui_adjust_tuner, WithoutARuntimeHandlersChangeNoConfiguration) {
    open_cards(kJawRule);
    auto cx = context();
    const std::string before = file();
    // Dropped only after the cards are open, because the sliders have to be laid out for the press
    // below.
    r().runtime.reset();
    const mv_ui::Point p = slider_point("rule-m-jaw", 0.8);
    press_at(p);
    EXPECT_FALSE(r().sliders.drag);
    key_down("right");  // a run is recorded; its previews do nothing
    key_up("right");
    EXPECT_FALSE(r().sliders.key_step);
    create_rule(r());
    // The rename state is set even though nothing could be created; the comparison at the end
    // shows that the file stayed as it was.
    EXPECT_EQ(r().rename.renaming_rule, "adjustment");
    forget_seen_ranges(r());
    r().open_tuner(channel("JawOpen"), BothSidesChoice::Auto);
    EXPECT_FALSE(r().tuner.is_open());
    tuner_button_click(r(), TunerButton::ResetRanges, cx);
    // One comparison at the end covers each handler called above, since a write by any of them
    // would have changed the text.
    EXPECT_EQ(file(), before);
}

}  // namespace
}  // namespace mv_gui::testing
