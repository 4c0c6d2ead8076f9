// test-labels: unit
// The tuner popover over the real root render: where it goes under its row,
// when it closes itself, what the panel lists, and the pure pieces behind it
// (placement, seen-range lines, other rules on the same value).

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <fmt/format.h>

#include "mv_gui/adjust_handlers.hpp"
#include "mv_gui/pages.hpp"
#include "mv_gui/slider.hpp"
#include "mv_gui/tuner_popover.hpp"
#include "../../window/tests/root_render_fixture.hpp"

namespace mv_gui::testing {
namespace {

using mv_core::AdjustChannel;
using mv_core::Expression;

using mv_core::EyeQuantity;
using mv_core::EyeSide;

constexpr AdjustChannel expression(Expression e) {
    return AdjustChannel::of_expression(e);
}
constexpr AdjustChannel kJawOpen = expression(Expression::JawOpen);
constexpr AdjustChannel kSquintLeft = expression(Expression::EyeSquintLeft);
constexpr AdjustChannel kSquintRight = expression(Expression::EyeSquintRight);

// Each rule is a different case for the list of other rules: one names JawOpen, one reaches it
// through a group, one is disabled, one has a target that cannot be resolved and one is about
// another value. None is called JawOpen, so a tuner opened on that value starts at neutral.
constexpr std::string_view kTunerRulesConfig = R"([providers.demo]
type = "demo"

[consumers.vrchat]
type = "vrchat"
port = 9000

[adjustments.JawBoost]
targets = ["JawOpen"]
multiplier = 1.5
bias = 0.05

[adjustments.JawGroup]
targets = ["@jaw"]
multiplier = 0.8
# rounds to zero at three decimals: shown as +0.000, never -0.000
bias = -0.0002

[adjustments.JawOff]
targets = ["JawOpen"]
enabled = false

[adjustments.Broken]
targets = ["JawOpen", "NoSuchThing"]

[adjustments.Mouth]
targets = ["MouthClosed"]
)";

// The tuner finds its place from the bounds that rows record in `frame_states`. These tests write
// such records themselves, so they can put a row at any position and see how the panel follows.
class gui_tuner : public RenderFixture {
protected:
    // The root render, with the rows in `rows` recorded as the Live page
    // records them, every frame.
    void open(std::string_view text = kRenderConfig) {
        // The base fixture has to build the view and the driver first; the root set below then
        // replaces the one it installed.
        RenderFixture::open(text);
        driver.set_root([this](mv_ui::FrameContext& cx) -> mv_ui::Element& {
            for (const auto& [id, bounds] : rows) (*r().frame_states)[id] = FrameState{bounds, r().frame_number};
            return render_root(r(), view->downgrade(), window, cx);
        });
    }
    // Only this row from now on, then one frame.
    void frame_with_row(std::string_view id, mv_ui::Bounds bounds) {
        // The whole map is replaced, so a row from an earlier call is no longer recorded from this
        // frame on.
        rows = {{std::string(id), bounds}};
        driver.frame();
    }

    std::map<std::string, mv_ui::Bounds> rows;
    void open_on(AdjustChannel channel, BothSidesChoice choice = BothSidesChoice::Auto, float anchor = 0) {
        // The anchor is the x of the press in window coordinates and is set before the tuner
        // opens. Nothing is drawn here: a test still has to record a row and draw a frame before
        // the panel exists.
        r().live.tuner_anchor = anchor;
        r().open_tuner(channel, choice);
    }
    std::string tuner_texts() { return texts_under("root/tuner"); }
};

TEST(gui_tuner_pieces, PlacementFollowsThePressWithinTheRowAndClosesOutOfView) {
    struct Case {
        const char* what;
        mv_ui::Bounds row;
        float anchor;
        bool live;
        std::optional<float> left, top;
    };
    // The left edge is the press minus 40, kept between the row's left edge and its right edge
    // minus the panel's 380. A press at 400 gives 360; one at 890 would give 850 and is held at
    // 100 + 800 - 380 = 520. In the narrow row that limit is 20, so the row's own edge at 100
    // wins. The top is the row's bottom plus 6: 200 + 30 + 6 = 236.
    const Case cases[] = {
        {"a press left of the row's edge", {100, 200, 800, 30}, 10, true, 100, 236},
        {"40 px left of the press", {100, 200, 800, 30}, 400, true, 360, 236},
        {"never beyond the right edge", {100, 200, 800, 30}, 890, true, 520, 236},
        {"a narrow row keeps its left edge", {100, 200, 300, 30}, 350, true, 100, 236},
        {"the row's top just under the title bar", {100, 44, 800, 30}, 10, true, 100, 80},
        {"the row's top 43 px from the window top", {100, 43, 800, 30}, 10, true, std::nullopt, std::nullopt},
        {"the row's bottom at the content height", {100, 810, 800, 30}, 10, true, 100, 846},
        {"the row's bottom below the content height", {100, 811, 800, 30}, 10, true, std::nullopt, std::nullopt},
        {"another page", {100, 200, 800, 30}, 10, false, std::nullopt, std::nullopt},
        {"a row recorded with NaN", {100, std::nanf(""), 800, 30}, 10, true, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // The last argument is the content height. A row ending at 810 + 30 = 840 still counts as
        // in view, and one ending at 841 does not; at the upper end the limit is a top of 44.
        const auto placed = place_tuner(c.row, c.live, c.anchor, 840);
        ASSERT_EQ(placed.has_value(), c.left.has_value()) << c.what;
        if (!placed) continue;
        EXPECT_EQ(placed->left, *c.left) << c.what;
        EXPECT_EQ(placed->top, *c.top) << c.what;
    }
    EXPECT_FALSE(place_tuner(std::nullopt, true, 0, 840)) << "no row recorded";
}

TEST(gui_tuner_pieces, SeenRangesReadLearningBelowTheSpanFusionStretches) {
    const AdjustChannel gaze = AdjustChannel::eye(EyeQuantity::EyeGazeX, EyeSide::Left);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        mv_core::ObservedRange range;
        const char* line;
    };
    // Spans decide between numbers and "learning": for an expression 0.03 is enough and 0.015 is
    // not, while for gaze 0.03 is still too little and 0.05 is enough. A NaN bound also reads as
    // learning. The line names the channel and not the rule, and leaves out "from" when the source
    // is empty.
    const Case cases[] = {
        {{"JawOpen", kJawOpen, "livelink", 0.052f, 0.874f}, "JawOpen from livelink: 0.052 .. 0.874"},
        {{"JawOpen", kJawOpen, "", 0.10f, 0.13f}, "JawOpen: 0.100 .. 0.130"},
        {{"JawOpen", kJawOpen, "", 0.10f, 0.115f}, "JawOpen: learning\u2026"},
        {{"EyeGaze", gaze, "demo", -0.30f, -0.27f}, "EyeGazeXLeft from demo: learning\u2026"},
        {{"EyeGaze", gaze, "demo", -0.30f, -0.25f}, "EyeGazeXLeft from demo: -0.300 .. -0.250"},
        {{"JawOpen", kJawOpen, "", nan, 0.5f}, "JawOpen: learning\u2026"},
    };
    for (const Case& c : cases) EXPECT_EQ(tuner_range_line(c.range), c.line);
}

TEST_F(gui_tuner, OtherRulesOnTheShownValuesAreNamedWithTheirValues) {
    open(kTunerRulesConfig);
    const auto& rules = runtime->running_rules();
    const AdjustChannel jaw[] = {kJawOpen};
    // Disabled, unparsed and unrelated rules are left out; a group reaches it.
    EXPECT_EQ(collect_tuner_rule_entries(rules, "JawOpen", jaw),
              (std::vector<std::string>{"JawBoost (\u00d71.50 +0.050)", "JawGroup (\u00d70.80 +0.000)"}));
    // The tuner's own rule is not "another" rule.
    EXPECT_EQ(collect_tuner_rule_entries(rules, "JawBoost", jaw),
              (std::vector<std::string>{"JawGroup (\u00d70.80 +0.000)"}));
    // No rule of the file reaches either squint channel, so the list is empty even though other
    // rules are running.
    const AdjustChannel squint[] = {kSquintLeft, kSquintRight};
    EXPECT_TRUE(collect_tuner_rule_entries(rules, "EyeSquint", squint).empty());
}

TEST_F(gui_tuner, OpensUnderItsRowWithTheValuesAtNeutral) {
    open();
    open_on(kJawOpen, BothSidesChoice::Auto, 10);
    frame_with_row("row:JawOpen", {100, 200, 800, 30});
    ASSERT_TRUE(has("root/tuner")) << driver.dump();
    const std::string texts = tuner_texts();
    // The value without a rule shows as a multiplier of 1.00 and a bias of +0.000, with two and
    // three decimals as in the list of other rules.
    for (const char* shown : {"Jaw open", "Now", "\u00d71.00", "+0.000", "Stretch to seen range",
                              "Use the full range seen so far", "All adjustments"})
        EXPECT_NE(texts.find(shown), std::string::npos) << shown << " in " << texts;
    // No mirror: no "Both sides"; neutral values and no undo memory: no button.
    EXPECT_EQ(texts.find("Both sides"), std::string::npos);
    EXPECT_FALSE(has("root/tuner/tuner-footer/tuner-reset"));
    EXPECT_FALSE(has("root/tuner/tuner-footer/tuner-undo"));
    EXPECT_FALSE(has("root/tuner/tuner-others"));
    // Only x and width are compared before the animation has run, because the entrance still moves
    // the panel vertically. The press at 10 lies left of the row, so the panel starts at the row's
    // edge, 100.
    const auto panel = driver.bounds_of("root/tuner");
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->x, 100);
    EXPECT_EQ(panel->width, 380);
    // The entrance ends 6 px under the row.
    driver.run_animations(std::chrono::milliseconds(16));
    EXPECT_EQ(driver.bounds_of("root/tuner")->y, 236);
    // The sliders record their bounds under their element ids.
    driver.frame();
    EXPECT_TRUE(lookup_frame_state(*r().frame_states, r().frame_number, "slider:tuner-m"));
    EXPECT_TRUE(lookup_frame_state(*r().frame_states, r().frame_number, "slider:tuner-b"));
}

// Opened from the keyboard, the tuner's controls come next: its first
// slider holds the focus and Tab goes on to its second, not through the
// rest of the page.
TEST_F(gui_tuner, OpenedFromTheKeyboardItsControlsComeNextInTheTabOrder) {
    open();
    // The handlers reach the focus through this global, so it must hold the driver's dispatcher
    // before the row is opened from the keyboard.
    app.set_global(WindowServices{nullptr, nullptr, &driver.dispatcher(), {}});
    frame_with_row("row:JawOpen", {100, 200, 800, 30});
    expression_row_keyboard_click(r(), RowChannels{{kJawOpen}, 1});
    driver.frame();
    driver.frame();
    ASSERT_TRUE(has("root/tuner")) << driver.dump();
    EXPECT_TRUE(driver.dispatcher().is_focused(r().live.tuner_focus));
    ASSERT_TRUE(driver.press_key("tab"));
    driver.frame();
    const mv_ui::Element* focused = driver.dispatcher().focused_element();
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->element_id().name, "slider:tuner-b");

    // A press opens it without taking the focus from where it is.
    r().tuner.range.reset();
    driver.frame();
    // The focus goes back to the root first; otherwise it could still be on the slider from the
    // keyboard case and the last check would say nothing about the press.
    driver.dispatcher().focus(r().focus);
    expression_row_press(r(), RowChannels{{kJawOpen}, 1}, {120, 210});
    driver.frame();
    EXPECT_FALSE(driver.dispatcher().is_focused(r().live.tuner_focus));
}

// Opened from a row near the window's bottom, the tuner goes above the row
// rather than over it; the row stays in view (and its press still closes it).
TEST_F(gui_tuner, ARowNearTheBottomKeepsInViewWithTheTunerAboveIt) {
    open();
    // With a window 800 high, a panel under the row at 700 would start at 736 and have only 64 px
    // left, so it has to go above.
    driver.resize({1240, 800});
    struct Case {
        const char* what;
        float row_top;
        bool above;
    };
    const Case cases[] = {
        {"room below", 200, false},
        {"near the bottom", 700, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open_on(kJawOpen, BothSidesChoice::Auto, 10);
        const mv_ui::Bounds row{100, c.row_top, 800, 30};
        frame_with_row("row:JawOpen", row);
        driver.run_animations(std::chrono::milliseconds(16));
        driver.frame();
        const auto panel = driver.bounds_of("root/tuner");
        ASSERT_TRUE(panel);
        // Two spans overlap when each starts before the other ends. Edges that merely touch do not
        // count as overlap.
        const bool over_row = panel->y < row.y + row.height && panel->y + panel->height > row.y;
        EXPECT_FALSE(over_row) << panel->y << "+" << panel->height;
        // The gap is 6 px on either side: the panel ends at 694 above the row at 700, or starts at
        // 236 below the row at 200. Half a pixel is allowed for layout rounding.
        if (c.above)
            EXPECT_NEAR(panel->y + panel->height, row.y - 6, 0.5);
        else
            EXPECT_NEAR(panel->y, row.y + row.height + 6, 0.5);
        // An empty `range` is what closed means, so this closes the tuner and the next case opens
        // it afresh at its own row.
        r().tuner.range.reset();
        driver.frame();
    }
}

TEST_F(gui_tuner, APairedValueFindsTheRowOfItsMirrorAndNamesBothSides) {
    open();
    // The paired row records itself under its Left channel only.
    open_on(kSquintRight, BothSidesChoice::Auto);
    // The right side is tuned but only the left row is recorded, so the panel can appear only if
    // the lookup goes on to the mirror's row.
    frame_with_row("row:EyeSquintLeft", {100, 200, 800, 30});
    ASSERT_TRUE(has("root/tuner"));
    EXPECT_TRUE(r().tuner.both_sides);
    std::string texts = tuner_texts();
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // title comes first in the panel.
    EXPECT_EQ(texts.rfind("Eye squint|", 0), 0u) << texts;
    // The tuned channel first, each labelled by its own side.
    EXPECT_LT(texts.find("Right"), texts.find("Left")) << texts;
    EXPECT_NE(texts.find("Both sides|Left and right together"), std::string::npos) << texts;

    // With the choice set to Off the title names the side being tuned, although the row it is
    // placed under is still the left one.
    open_on(kSquintRight, BothSidesChoice::Off);
    frame_with_row("row:EyeSquintLeft", {100, 200, 800, 30});
    texts = tuner_texts();
    EXPECT_EQ(texts.rfind("Eye squint (right)|", 0), 0u) << texts;
    EXPECT_NE(texts.find("Now"), std::string::npos) << texts;
}

TEST_F(gui_tuner, ClosesItselfWhenItsRowLeavesTheViewAndStaysClosed) {
    open();
    open_on(kJawOpen);
    frame_with_row("row:JawOpen", {100, 200, 800, 30});
    ASSERT_TRUE(r().tuner.is_open());
    // A top of 43 is one pixel above the lowest value that still counts as in view.
    frame_with_row("row:JawOpen", {100, 43, 800, 30});
    EXPECT_FALSE(r().tuner.is_open());
    EXPECT_FALSE(has("root/tuner"));
    // The row comes back to where it was, but closing has cleared the tuner's state, so it does
    // not open again by itself.
    frame_with_row("row:JawOpen", {100, 200, 800, 30});
    EXPECT_FALSE(r().tuner.is_open());

    // A row not recorded in this or the previous frame closes it too.
    open_on(kJawOpen);
    // The tuner was opened with no row recorded for the coming frame; one frame without it is
    // enough to close the tuner.
    rows.clear();
    driver.frame();
    EXPECT_FALSE(r().tuner.is_open());

    // So does another page.
    open_on(kJawOpen);
    // The row is still recorded in full view, so the change of page is the only thing left that
    // can close the tuner.
    r().selection = Selection::adjustments();
    frame_with_row("row:JawOpen", {100, 200, 800, 30});
    EXPECT_FALSE(r().tuner.is_open());
}

TEST_F(gui_tuner, APressOutsideClosesItButNotOnItsRowsOrDuringADrag) {
    open();
    open_on(kSquintRight, BothSidesChoice::Off, 150);
    // With the press at 150 the panel spans x 110 to 490. Both rows are recorded, so the presses
    // at x 800 fall inside a row yet beside the panel.
    rows = {{"row:EyeSquintLeft", {100, 200, 800, 30}}, {"row:EyeSquintRight", {100, 600, 800, 30}}};
    driver.frame();
    // The entrance has to finish first, so that the presses are judged against the panel at its
    // final place.
    driver.run_animations(std::chrono::milliseconds(16));
    ASSERT_TRUE(has("root/tuner"));
    const auto press = [&](mv_ui::Point p) {
        driver.inject(mv_ui::MouseDown{p, mv_ui::MouseButton::Left, 1, {}});
        driver.inject(mv_ui::MouseUp{p, mv_ui::MouseButton::Left, 1, {}});
        driver.frame();
    };
    press({800, 215});  // the mirror's row, which this paired row records under
    EXPECT_TRUE(r().tuner.is_open());
    press({800, 615});  // its own row
    EXPECT_TRUE(r().tuner.is_open());
    // While a slider is held, a press elsewhere leaves it open.
    r().sliders.drag = DragEdit{AdjustField{}, r().controller.snapshot(), std::nullopt,
                        std::make_shared<const std::string>("slider:tuner-m"), 1.0, 0.0f};
    // Only a button down is injected, and the drag was put there by hand, so the test clears it
    // itself. The same point closes the tuner right after that, which shows that the drag was what
    // kept it open.
    driver.inject(mv_ui::MouseDown{{1100, 780}, mv_ui::MouseButton::Right, 1, {}});
    EXPECT_TRUE(r().tuner.is_open());
    r().sliders.drag.reset();
    press({1100, 780});
    EXPECT_FALSE(r().tuner.is_open());
}

TEST_F(gui_tuner, WithoutARuntimeItDrawsNothingAndStaysOpen) {
    open();
    open_on(kJawOpen);
    // The control is moved out and kept, not destroyed, so it can go back at the end and the
    // fixture's `runtime` pointer stays valid meanwhile.
    auto kept = std::move(r().runtime);
    frame_with_row("row:JawOpen", {100, 200, 800, 30});
    EXPECT_TRUE(r().tuner.is_open());
    EXPECT_FALSE(has("root/tuner"));
    r().runtime = std::move(kept);
}

TEST_F(gui_tuner, TheFooterOffersResetOrItsUndoAndTheOtherRulesInAmber) {
    open(kTunerRulesConfig);
    open_on(kJawOpen);
    frame_with_row("row:JawOpen", {100, 200, 800, 30});
    EXPECT_EQ(texts_under("root/tuner/tuner-others"), "Also adjusted by JawBoost (\u00d71.50 +0.050), JawGroup (\u00d70.80 +0.000)");
    // The other rules shift JawOpen, but the tuner's own values are neutral, so there is nothing
    // for it to reset.
    EXPECT_FALSE(has("root/tuner/tuner-footer/tuner-reset"));

    struct Case {
        const char* what;
        double multiplier, bias;
        RangeMode range;
        bool undo;
        const char* button;  // null: none
    };
    // Reset appears as soon as one of the three values leaves neutral. Undo needs a remembered
    // range and takes the place of reset once everything is neutral again.
    const Case cases[] = {
        {"neutral", 1.0, 0.0, RangeMode::Fixed, false, nullptr},
        {"a multiplier", 1.01, 0.0, RangeMode::Fixed, false, "tuner-reset"},
        {"a bias", 1.0, -0.005, RangeMode::Fixed, false, "tuner-reset"},
        {"stretched", 1.0, 0.0, RangeMode::Observed, false, "tuner-reset"},
        {"after a reset", 1.0, 0.0, RangeMode::Fixed, true, "tuner-undo"},
    };
    for (const Case& c : cases) {
        r().tuner.multiplier = c.multiplier;
        r().tuner.bias = c.bias;
        // The range is optional, and holding a value is also what keeps the tuner open, so each
        // case has to set one, Fixed included.
        r().tuner.range = c.range;
        if (c.undo)
            r().tuner.undo_range = RangeMode::Fixed;
        else
            r().tuner.undo_range.reset();
        frame_with_row("row:JawOpen", {100, 200, 800, 30});
        // Both ids are checked in every case, so the footer may never show the two buttons
        // together; a null button expects neither.
        for (const char* id : {"tuner-reset", "tuner-undo"})
            EXPECT_EQ(has(std::string("root/tuner/tuner-footer/") + id), c.button && std::string_view(c.button) == id)
                << c.what << ": " << id;
        EXPECT_TRUE(has("root/tuner/tuner-footer/tuner-all")) << c.what;
        EXPECT_EQ(has("root/tuner/tuner-reset-ranges"), c.range == RangeMode::Observed) << c.what;
    }
}

TEST_F(gui_tuner, StretchedItListsTheSeenRangesOfItsRuleAndShownValues) {
    open();
    open_on(kJawOpen);
    r().tuner.range = RangeMode::Observed;
    // The first entry belongs to another rule and the third to another value, so only the second
    // and fourth may be listed, in that order. The fourth spans just 0.01 and therefore reads as
    // learning.
    auto ranges = std::make_shared<std::vector<mv_core::ObservedRange>>(std::vector<mv_core::ObservedRange>{
        {"JawBoost", kJawOpen, "demo", 0.1f, 0.9f},
        {"JawOpen", kJawOpen, "livelink", 0.052f, 0.874f},
        {"JawOpen", kSquintLeft, "livelink", 0.1f, 0.9f},
        {"JawOpen", kJawOpen, "demo", 0.2f, 0.21f},
    });
    r().snapshot.ranges = ranges;
    frame_with_row("row:JawOpen", {100, 200, 800, 30});
    const std::string texts = tuner_texts();
    EXPECT_NE(texts.find("JawOpen from livelink: 0.052 .. 0.874|JawOpen from demo: learning\u2026|Forget observed ranges"),
              std::string::npos)
        << texts;
    // Both entries that must be left out start at 0.1, so "0.100" anywhere in the panel would mean
    // that one of them got in.
    EXPECT_EQ(texts.find("0.100"), std::string::npos) << texts;
}

}  // namespace
}  // namespace mv_gui::testing

namespace mv_gui::testing {
namespace {

using mv_core::AdjustChannel;
using mv_core::Expression;
using namespace std::chrono_literals;

// The tuner's sliders driven with pointer and keys through the real render,
// handlers and controller, on the fixture's clock.
class gui_tuner_drag : public RenderFixture {
protected:
    // The tuner closes when its row is no longer recorded, so the root set here records the row
    // before each render. Frames are drawn on both sides of the animation: the first puts the
    // panel up, and the last records the sliders' bounds where the panel comes to rest.
    void show(std::string_view config = kRenderConfig) {
        RenderFixture::open(config);
        driver.set_root([this](mv_ui::FrameContext& cx) -> mv_ui::Element& {
            (*r().frame_states)["row:JawOpen"] = FrameState{{100, 200, 800, 30}, r().frame_number};
            return render_root(r(), view->downgrade(), window, cx);
        });
        r().live.tuner_anchor = 100;
        r().open_tuner(AdjustChannel::of_expression(Expression::JawOpen), BothSidesChoice::Auto);
        driver.frame();
        driver.run_animations(16ms);
        driver.frame();
        ASSERT_TRUE(has("root/tuner")) << driver.dump();
    }
    mv_ui::Bounds track(std::string_view id) {
        // The record must be from a recent frame, as the result is used without a check; call this
        // only while the tuner is drawn.
        return *lookup_frame_state(*r().frame_states, r().frame_number, id);
    }
    // The point `dx` px right of where `value` sits on the multiplier track.
    mv_ui::Point at_multiplier(double value, float dx = 0) {
        const mv_ui::Bounds b = track("slider:tuner-m");
        // The track runs from 0 to 3, so a value of 1.5 lies at half its width. The 11 is half the
        // slider's height of 22, which puts the point in the middle of the track.
        return {b.x + slider_fraction(value, kMultiplierRange) * b.width + dx, b.y + 11};
    }
    // A press only goes into the driver, with no frame after it, while `release` draws one. Tests
    // that look at the shown text between the two must draw a frame themselves.
    void press(mv_ui::Point p, int clicks = 1) { driver.inject(mv_ui::MouseDown{p, mv_ui::MouseButton::Left, clicks, {}}); }
    void move(mv_ui::Point p) { driver.inject(mv_ui::MouseMove{p, true, {}}); }
    void release(mv_ui::Point p) {
        driver.inject(mv_ui::MouseUp{p, mv_ui::MouseButton::Left, 1, {}});
        driver.frame();
    }
    void later(std::chrono::milliseconds ms) {
        // The fixture's time and the driver's clock are separate and have to move by the same
        // amount, or the two would disagree on how long a gesture took.
        steady_now += ms;
        driver.clock().advance(ms);
    }
    std::optional<double> saved(std::string_view key) {
        // This reads the rule named JawOpen from the controller's store. A number written without
        // a decimal point is read as an integer and converted; a missing key or another type gives
        // no value.
        const auto* v = r().controller.store().get({"adjustments", "JawOpen", std::string(key)});
        if (!v) return std::nullopt;
        if (const double* f = v->as_float()) return *f;
        if (const int64_t* i = v->as_integer()) return static_cast<double>(*i);
        return std::nullopt;
    }
    size_t undo_steps() { return r().controller.undo_entries().size(); }
};

TEST_F(gui_tuner_drag, PointerGesturesOnTheMultiplier) {
    struct Case {
        const char* what;
        double from_value;  // where the gesture starts: far from the knob unless `grab`
        float grab;         // a press this far right of the knob's centre
        double to_value;    // where the pointer ends
        float to_dx;
        double expected;
        bool writes = true;  // the gesture leaves a rule behind
    };
    // An expected value of -1 stands for "wherever the pointer is" and is worked out below. The
    // rows come in pairs around two limits: 2.5 px from the tick snaps to 1.0 and 4 px does not; a
    // press 4 px off the knob keeps the value and one 20 px off moves it.
    const Case cases[] = {
        {"2.5 px from the tick is neutral", 2.0, 0, 1.0, 2.5f, 1.0},
        {"4 px from the tick is a step", 2.0, 0, 1.0, 4.0f, -1},
        {"past the left end", 2.0, 0, 0.0, -50.0f, 0.0},
        {"past the right end", 2.0, 0, 3.0, 50.0f, 3.0},
        // Nothing moved: no rule is written, no step recorded.
        {"a press 4 px off the knob keeps it", 1.0, 4.0f, 1.0, 4.0f, 1.0, false},
        {"a press 20 px off the knob jumps", 1.0, 20.0f, 1.0, 20.0f, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        show();
        const size_t steps = undo_steps();
        // The first four cases start at 2.0, far from the knob at 1.0, so their press itself
        // already changes the value. The last two start beside the knob.
        const mv_ui::Point start = c.grab != 0 ? at_multiplier(1.0, c.grab) : at_multiplier(c.from_value);
        press(start);
        ASSERT_TRUE(r().sliders.drag);
        later(10ms);
        const mv_ui::Point end = at_multiplier(c.to_value, c.to_dx);
        move(end);
        later(10ms);
        release(end);
        EXPECT_FALSE(r().sliders.drag);
        const double m = r().tuner.multiplier;
        if (c.expected >= 0) {
            EXPECT_EQ(m, c.expected);
        } else {
            const mv_ui::Bounds b = track("slider:tuner-m");
            const double raw = 3.0 * (end.x - b.x) / b.width;
            EXPECT_NE(m, 1.0);
            // The value is rounded to hundredths, so it may be off from the pointer by half a
            // step, 0.005, with a little more for floating point. A pointer halfway along the
            // track stands for 3.0 * 0.5 = 1.5.
            EXPECT_NEAR(m, raw, 0.0051);
            EXPECT_EQ(m, std::round(m * 100) / 100);
        }
        // One saved step (the rule is new); the file holds what the tuner shows.
        EXPECT_EQ(undo_steps(), steps + (c.writes ? 1 : 0));
        // A gesture that moved nothing leaves no multiplier at all in the store, not even a
        // neutral one.
        EXPECT_EQ(saved("multiplier"), c.writes ? std::optional<double>(m) : std::nullopt);
        // Every case starts from a configuration without the rule, so the folder and the root are
        // made anew; the framework's own teardown closes the last round.
        TearDown();
        SetUp();
    }
}

TEST_F(gui_tuner_drag, MovesWithin8msReachTheRuntimeAtTheNextDueMoveOrTheRelease) {
    show();
    // The count is taken after the tuner has opened, so only what the gesture hands over is
    // measured.
    const int before = runtime->applies;
    press(at_multiplier(2.0));
    EXPECT_EQ(runtime->applies, before + 1);  // the press hands its value over at once
    // Exactly 8 ms after the press counts as due, so the move to 2.5 goes through. The one to 2.2
    // comes 5 ms later and is held back.
    later(8ms);
    move(at_multiplier(2.5));
    EXPECT_EQ(runtime->applies, before + 2);
    later(5ms);
    move(at_multiplier(2.2));
    EXPECT_EQ(runtime->applies, before + 2);  // held back, only shown
    driver.frame();
    EXPECT_NE(texts_under("root/tuner").find("\u00d72.20"), std::string::npos) << texts_under("root/tuner");
    EXPECT_EQ(runtime->config().rules.at("JawOpen").multiplier, 2.5);
    later(1ms);
    // This is only 6 ms after the last value went out, but a release does not wait: the held 2.2
    // is handed over and saved at once.
    release(at_multiplier(2.2));
    EXPECT_EQ(runtime->config().rules.at("JawOpen").multiplier, 2.2);
    EXPECT_EQ(saved("multiplier"), 2.2);
    // Three values were passed through, 2.0, 2.5 and 2.2, yet the whole gesture can be undone in
    // one step.
    EXPECT_EQ(undo_steps(), 1u);
    EXPECT_EQ(r().controller.undo_entries().back().label, "Adjusted JawOpen");
}

TEST_F(gui_tuner_drag, ADoubleClickCommitsNeutralAndTheReleaseAfterItDoesNothing) {
    show("[providers.demo]\ntype = \"demo\"\n\n[adjustments.JawOpen]\ntargets = [\"JawOpen\"]\nbias = 0.25\n");
    ASSERT_EQ(r().tuner.bias, 0.25);
    const mv_ui::Bounds b = track("slider:tuner-b");
    // The press lands on the knob's own centre for 0.25, so the first click of the pair moves
    // nothing.
    const mv_ui::Point p{b.x + slider_fraction(0.25, kBiasRange) * b.width, b.y + 11};
    press(p);
    release(p);
    // The 2 marks this press as the second of a double click. It commits on the press and starts
    // no drag, so the release after it has nothing to finish.
    press(p, 2);
    EXPECT_FALSE(r().sliders.drag);
    EXPECT_EQ(r().tuner.bias, 0.0);
    EXPECT_EQ(saved("bias"), 0.0);
    // Counted after the neutral value was committed, so the comparison below sees only what the
    // release adds.
    const size_t steps = undo_steps();
    release(p);
    EXPECT_EQ(undo_steps(), steps);
    EXPECT_EQ(r().tuner.bias, 0.0);
}

TEST_F(gui_tuner_drag, KeysStepWithinTheRangeAsOneUndoStepPerRun) {
    struct Case {
        double file;
        const char* key;
        double expected;
    };
    // A step from 2.995 stops at the end of the range, and one from 3.0 stays there. A file value
    // of 5.0 lies outside the range, so a step to the left lands on 3.0 and not just under 5.0.
    // Home goes to the neutral 1.0, not to the left end at 0.
    const Case cases[] = {{2.995, "right", 3.0}, {3.0, "right", 3.0}, {5.0, "left", 3.0}, {2.5, "home", 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.file) + " " + c.key);
        show(fmt::format("[providers.demo]\ntype = \"demo\"\n\n[adjustments.JawOpen]\ntargets = [\"JawOpen\"]\n"
                         "multiplier = {}\n",
                         c.file));
        auto slider = driver.find("root/tuner/slider:tuner-m");
        // The conditions are tested in this order because each one makes the next access valid:
        // the slider found, its extras present, its focus handle set.
        ASSERT_TRUE(slider && slider->element->extras_if_any() && slider->element->extras_if_any()->focus)
            << driver.dump();
        driver.dispatcher().focus(*slider->element->extras_if_any()->focus);
        const size_t steps = undo_steps();
        ASSERT_TRUE(driver.press_key(c.key));
        driver.frame();
        EXPECT_EQ(r().tuner.multiplier, c.expected);
        EXPECT_EQ(saved("multiplier"), c.expected);
        // One key press makes one step, also in the case where the value was 3.0 before and after.
        EXPECT_EQ(undo_steps(), steps + 1);
        TearDown();
        SetUp();
    }
}

TEST_F(gui_tuner_drag, ASliderOfZeroWidthTakesNoDragStep) {
    show();
    // As if the slider had been laid out with no width.
    const mv_ui::Point p = at_multiplier(2.0);
    // The point lies 11 px below the track's top, so taking 11 off gives the same slider again,
    // only with no width. The record is put back before each event so that a real width is not
    // found in between.
    auto squash = [&] {
        (*r().frame_states)["slider:tuner-m"] = FrameState{{p.x, p.y - 11, 0, 22}, r().frame_number};
    };
    squash();
    press(p);
    squash();
    move({p.x + 30, p.y});
    squash();
    // The event is injected directly because `release` would also draw a frame, and that would lay
    // the slider out with its real width again.
    driver.inject(mv_ui::MouseUp{p, mv_ui::MouseButton::Left, 1, {}});
    // The release hands over the value the press found: nothing moved.
    EXPECT_EQ(r().tuner.multiplier, 1.0);
    // Both outcomes are accepted: no rule written at all, or one that holds the neutral value.
    EXPECT_EQ(saved("multiplier").value_or(1.0), 1.0);
}

}  // namespace
}  // namespace mv_gui::testing
