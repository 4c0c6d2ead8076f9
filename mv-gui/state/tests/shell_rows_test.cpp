// test-labels: unit
// The dropdown trigger and the shared rows in the headless driver: a page of
// two triggers and the open menu over a root view, pressed with the mouse
// and worked with the keyboard, also after the root view is gone; the value
// cells' numbers and colours; the steppers, rows and number cells; the
// sidebar entries' highlight and navigation; the one clamp of number fields.
#include "mv_gui/shell_rows.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_gui/root_elements.hpp"
#include "mv_gui/text_commit.hpp"
#include "mirava_testing/support.hpp"
#include "mv_ui/driver.hpp"

namespace mv_gui {

using namespace mv_runtime;
namespace {

using namespace mv_ui;

// These three fills are compared for exact equality, so a change of the trigger's colours in the
// widget code has to be repeated here. The closed and open fills are checked with no pointer over
// an open trigger; the raised one belongs to an open trigger under the pointer.
constexpr Rgba kOpenFill = rgb(20, 21, 25);
constexpr Rgba kHoverFillRaised = rgb(36, 38, 44);
constexpr Rgba kClosedFill = rgb(28, 29, 34);

// Builds a Root that belongs to no App view, so no RootHandle leads to it. The config path need
// not exist: the load is expected to succeed without the file. EXPECT is used because gtest's
// ASSERT macros cannot return from a function with a result.
std::unique_ptr<Root> make_root() {
    auto store = ConfigStore::load("/nonexistent/mirava-shell-rows/mirava.toml", {});
    EXPECT_TRUE(store.ok());
    return std::make_unique<Root>(nullptr, store.release_value());
}

// Press and release are separate helpers so that a test can look at the state between the two
// halves of one click.
InputEvent press(Point p, MouseButton button) {
    MouseDown e;
    e.position = p;
    e.button = button;
    return e;
}
InputEvent release(Point p, MouseButton button) {
    MouseUp e;
    e.position = p;
    e.button = button;
    return e;
}

// Draws from a plain Root pointer but gives the triggers and menu rows a RootHandle. Keeping the
// two apart lets a test end the view's life and still draw a page. Member order matters: the
// driver is constructed with the app, so the app must be declared before it.
class ShellPage : public ::testing::Test {
protected:
    // The view, the handle and the pointer must all be set before the first frame, because page()
    // dereferences the pointer and passes the handle on. A failed ASSERT here makes gtest skip the
    // test body.
    void SetUp() override {
        auto store = ConfigStore::load("/nonexistent/mirava-shell-rows/mirava.toml", {});
        ASSERT_TRUE(store.ok());
        view.emplace(app.new_view<Root>(nullptr, store.release_value()));
        handle = view->downgrade();
        shown = &view->get();
        driver.set_root([this](FrameContext& cx) -> Element& { return page(cx); });
        driver.frame();
    }

    // Two triggers and, when one is open, its menu, as the root render draws it.
    Element& page(FrameContext& cx) {
        Root& root = *shown;
        // The frame number is copied into the root before the triggers are built; the hover test
        // later uses the same number to look up the box recorded for a trigger.
        root.frame_number = cx.frame_number();
        Element& body = div().id("root").w_full().h_full().flex_col().p(px(10)).gap(px(10))
            .on_key_down([](const KeyDown& k, EventContext& c) {
                // Shift-Tab arrives as the key "tab" with the shift modifier set, so one name
                // check covers both directions. Other keys are left alone.
                if (k.key != "tab") return;
                if (k.modifiers.shift) {
                    c.dispatcher().focus_prev();
                } else {
                    c.dispatcher().focus_next();
                }
            });
        Element& row = div().id("row").flex_row().gap(px(10)).w(px(700));
        // The value text is read anew on every draw, so a test changes value_a and then needs a
        // frame before the trigger shows it. The ids "a" and "b" turn into the elements "menu:a"
        // and "menu:b".
        row.child(dropdown_trigger(root, "a", value_a, choices, target, handle))
            .child(dropdown_trigger(root, "b", "Second", choices, target, handle));
        body.child(row);
        // The menu comes after the row in the tree, so Shift-Tab from its first row leads back to
        // trigger B and then to trigger A.
        if (root.open_menu) {
            Element& menu = div().id("menu").flex_col().w(px(200));
            build_menu_items(menu, root.open_menu->items, menu_focus_index(root.open_menu->items), root.menu_focus,
                             handle);
            body.child(menu);
        }
        return body;
    }

    // Sends one full click and then draws, so that the caller sees the page in its new state. The
    // position comes from the last drawn frame, so state changed by hand needs a frame first. The
    // ASSERT leaves this helper alone; the calling test goes on after a failure.
    void press_at(std::string_view path, MouseButton button = MouseButton::Left) {
        const auto centre = driver.centre_of(path);
        ASSERT_TRUE(centre) << path;
        driver.inject(press(*centre, button));
        driver.inject(release(*centre, button));
        driver.frame();
    }
    std::string open_id() const { return shown->open_menu ? shown->open_menu->id : "<none>"; }

    App app;
    HeadlessDriver driver{app, {800, 400}};
    std::optional<mv_ui::View<Root>> view;
    // The handlers' way to the root, obtained by downgrading the view; it does not keep the root
    // alive once the view is reset.
    RootHandle handle;
    // The root that page() draws and the tests inspect. It does not own the object, so it must be
    // pointed elsewhere before the view is reset.
    Root* shown = nullptr;
    std::string value_a = "First";
    // The second choice carries the true flag that marks it as current, which is why keyboard
    // opening is expected to focus row 1 and not row 0.
    std::vector<MenuChoice> choices = {{"JawOpen", "Jaw open", "", false}, {"MouthClosed", "Mouth closed", "", true}};
    MenuTarget target{MenuTarget::QuickTarget{"smile"}};
};

// Every press_at is a press plus a release, so a trigger that toggled on both would end up closed
// again at once. With menu A open, one click on B must leave B open, with no extra click to
// dismiss A.
TEST_F(ShellPage, shell_rows_PressesOpenReplaceAndCloseInOneStep) {
    press_at("root/row/menu:a");
    EXPECT_EQ(open_id(), "menu:a");
    ASSERT_TRUE(shown->open_menu);
    EXPECT_EQ(shown->open_menu->items.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<MenuTarget::QuickTarget>(shown->open_menu->target.value));
    EXPECT_FALSE(driver.dispatcher().focused()) << "opening with the mouse leaves focus where it was";

    press_at("root/row/menu:b");
    EXPECT_EQ(open_id(), "menu:b");
    press_at("root/row/menu:b");
    EXPECT_EQ(open_id(), "<none>");

    // The right button is tried in both states: with nothing open it must not open a menu, and
    // with A open it must not close it.
    press_at("root/row/menu:a", MouseButton::Right);
    EXPECT_EQ(open_id(), "<none>");
    press_at("root/row/menu:a");
    press_at("root/row/menu:a", MouseButton::Right);
    EXPECT_EQ(open_id(), "menu:a");
}

TEST_F(ShellPage, shell_rows_OnlyAnExactIdCountsAsOpen) {
    // The stored id ends in a space, so a prefix or trimmed comparison would take it for trigger
    // A. A must therefore be drawn closed, and a press on it must open its own menu where a match
    // would have closed it. The menu is also drawn here with an empty item list.
    shown->open_menu = MenuState{target, {}, "menu:a "};
    driver.frame();
    EXPECT_EQ(driver.find("root/row/menu:a")->style->background.color, kClosedFill);
    press_at("root/row/menu:a");
    EXPECT_EQ(open_id(), "menu:a");
}

// Unlike a mouse click, opening by keyboard moves focus into the menu. From row 1, three
// Shift-Tabs go to row 0, trigger B and trigger A, where the second Enter is sent.
TEST_F(ShellPage, shell_rows_TabThenEnterOpensAndFocusesTheMenuAndEnterAgainCloses) {
    ASSERT_TRUE(driver.press_key("tab"));
    driver.frame();
    ASSERT_TRUE(driver.press_key("enter"));
    driver.frame();
    EXPECT_EQ(open_id(), "menu:a");
    EXPECT_TRUE(driver.dispatcher().is_focused(shown->menu_focus));
    // The focused row is the current choice.
    EXPECT_EQ(driver.dispatcher().focused_element(), driver.find("root/menu/menu-item#1")->element);

    // Back on the trigger (past the first row and trigger B), a second
    // keyboard click closes it and moves nothing.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(driver.press_key("shift-tab"));
    driver.frame();
    ASSERT_EQ(driver.dispatcher().focused_element(), driver.find("root/row/menu:a")->element);
    ASSERT_TRUE(driver.press_key("enter"));
    driver.frame();
    EXPECT_EQ(open_id(), "<none>");
    EXPECT_EQ(driver.dispatcher().focused_element(), driver.find("root/row/menu:a")->element);
}

TEST_F(ShellPage, shell_rows_ALongValueIsCutAndTheTriggerKeepsItsWidth) {
    // 400 wide letters cannot fit in the 800 px window, so the text has to be cut.
    value_a = std::string(400, 'w');
    driver.frame();
    const Bounds trigger = driver.bounds_of("root/row/menu:a").value();
    EXPECT_GE(trigger.width, 180);
    EXPECT_EQ(trigger.height, 30);
    // The trigger's second child is the box around the text, and that box's first child is the
    // text element. A change in the trigger's child order breaks this walk.
    const Element* text_box = driver.find("root/row/menu:a")->element->first_child()->next_sibling();
    // The shown text is what remains after cutting, as opposed to the full value. This local name
    // hides the fixture's root pointer for the rest of the test.
    const std::string_view shown = text_box->first_child()->shown_text();
    EXPECT_TRUE(shown.ends_with("\u2026")) << shown;
    EXPECT_LE(text_box->bounds().x + text_box->bounds().width, trigger.x + trigger.width);
    EXPECT_LE(trigger.x + trigger.width, 800);

    // A short value still gives 180 px.
    value_a = "x";
    driver.frame();
    EXPECT_EQ(driver.bounds_of("root/row/menu:a")->width, 180);
}

TEST_F(ShellPage, shell_rows_TheOpenTriggerIsDarkAndHoverRaisesIt) {
    EXPECT_EQ(driver.find("root/row/menu:a")->style->background.color, kClosedFill);
    press_at("root/row/menu:a");
    // The click left the pointer over the trigger, where the hover fill would cover the open one.
    // A point outside the window ends the hover.
    driver.move_pointer({-5, -5});
    driver.frame();
    EXPECT_EQ(driver.find("root/row/menu:a")->style->background.color, kOpenFill);
    driver.move_pointer(driver.centre_of("root/row/menu:a").value());
    driver.frame();
    EXPECT_EQ(driver.find("root/row/menu:a")->style->background.color, kHoverFillRaised);
    // The trigger's box is recorded under its menu id for the menu's placement.
    EXPECT_TRUE(lookup_frame_state(*shown->frame_states, shown->frame_number, "menu:a"));
}

TEST_F(ShellPage, shell_rows_WithoutTheRootViewNothingHappens) {
    // The page is still drawn (from a root the handlers cannot reach); the
    // handlers' view is gone.
    auto spare = make_root();
    // The drawing pointer must move to the spare root before the view is reset; otherwise the next
    // frame would read a destroyed Root.
    shown = spare.get();
    view.reset();
    driver.frame();
    press_at("root/row/menu:a");
    press_at("root/row/menu:b");
    ASSERT_TRUE(driver.press_key("tab"));
    ASSERT_TRUE(driver.press_key("enter"));
    driver.frame();
    // Had a handler acted on the root being drawn and not gone through its handle, the spare root
    // would now hold an open menu or the menu focus.
    EXPECT_FALSE(spare->open_menu);
    EXPECT_FALSE(driver.dispatcher().is_focused(spare->menu_focus));
}

// ---- the sidebar

class Sidebar : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = ConfigStore::load("/nonexistent/mirava-shell-rows/mirava.toml", {});
        ASSERT_TRUE(store.ok());
        view.emplace(app.new_view<Root>(nullptr, store.release_value()));
        // The root and a fresh handle are fetched on each draw, so the view has to stay alive for
        // as long as frames are drawn.
        driver.set_root([this](FrameContext&) -> Element& {
            Root& root = view->get();
            // The second entry carries a count with its own colour and the first has none, which
            // covers both forms of an entry.
            return div().id("root").flex_col().w(px(240))
                .child(sidebar_entry(root, view->downgrade(), "nav-live", "Live", Selection::live()))
                .child(sidebar_entry(root, view->downgrade(), "nav-quest", "Quest", quest,
                                     SidebarCount{"2", rgb(62, 207, 142)}));
        });
        driver.frame();
    }
    Root& root() { return view->get(); }

    App app;
    HeadlessDriver driver{app, {400, 200}};
    std::optional<mv_ui::View<Root>> view;
    Selection quest = Selection::instance(mv_core::SectionKind::Provider, "quest");
};

TEST_F(Sidebar, shell_rows_APressNavigatesOnceAndAKeyboardClickNavigates) {
    // Counted through the page-change side effect: an open menu closes.
    root().open_menu = MenuState{{MenuTarget::QuickTarget{"x"}}, {}, "menu:x"};
    const auto centre = driver.centre_of("root/nav-quest").value();
    driver.inject(press(centre, MouseButton::Left));
    EXPECT_EQ(root().selection, quest) << "on the press, before the release";
    // The press has already closed the first menu, so a new one is set by hand. If the release
    // navigated as well, this one would vanish too.
    root().open_menu = MenuState{{MenuTarget::QuickTarget{"x"}}, {}, "menu:x"};
    driver.inject(release(centre, MouseButton::Left));
    EXPECT_TRUE(root().open_menu) << "the click of the same gesture navigates no second time";
    driver.frame();

    // A right press goes nowhere.
    driver.inject(press(driver.centre_of("root/nav-live").value(), MouseButton::Right));
    EXPECT_EQ(root().selection, quest);

    ASSERT_TRUE(driver.press_key("tab"));
    driver.frame();
    driver.dispatcher().focus_next();
    driver.frame();
    // Enter goes to the focused element, so focus has to be confirmed first. The selection is
    // still the quest entry at this point, which means that the change to live can come only from
    // the key.
    ASSERT_EQ(driver.dispatcher().focused_element(), driver.find("root/nav-live")->element);
    ASSERT_TRUE(driver.press_key("enter"));
    EXPECT_EQ(root().selection, Selection::live());
}

TEST_F(Sidebar, shell_rows_TheCurrentEntryMatchesByKindAndNameAndKeepsItsLook) {
    using Tag = Selection::Tag;
    using mv_core::SectionKind;
    // The entry under test stands for a provider named "quest". The cases that must not match
    // differ in kind, in a longer name with the same beginning, or in the tag alone while kind and
    // name agree.
    struct Case {
        Selection shown;
        bool current;
    };
    const Case cases[] = {
        {Selection::instance(SectionKind::Provider, "quest"), true},
        {Selection::instance(SectionKind::Consumer, "quest"), false},
        {Selection::instance(SectionKind::Provider, "quest2"), false},
        {{Tag::AddKind, SectionKind::Provider, "quest"}, false},
        {Selection::live(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(int(c.shown.tag)) + " " + c.shown.name);
        root().selection = c.shown;
        // The pointer rests on the entry in every case, so the current entry has to keep its own
        // fill (alpha 23 of 255) while the others show the hover fill (alpha 13 of 255).
        driver.move_pointer(driver.centre_of("root/nav-quest").value());
        driver.frame();
        const FoundElement entry = driver.find("root/nav-quest").value();
        if (c.current) {
            EXPECT_EQ(entry.style->background.color, rgba(255, 255, 255, 23 / 255.0f)) << "no hover look";
            EXPECT_EQ(entry.element->text_style().weight, 500);
            EXPECT_EQ(entry.element->text_style().color, rgb(236, 238, 243));
        } else {
            EXPECT_EQ(entry.style->background.color, rgba(255, 255, 255, 13 / 255.0f)) << "hovered";
            EXPECT_EQ(entry.element->text_style().weight, 400);
        }
    }
    // The loop ends with the live page selected, so the count is checked on an entry that is not
    // current; it must keep the colour it was given.
    const Element* count = driver.find("root/nav-quest").value().element->first_child()->next_sibling();
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->text_style().color, rgb(62, 207, 142));
    EXPECT_TRUE(count->text_style().tabular_figures);
}

// ---- value cells

TEST(shell_rows, ValueCellsFormatAndColourTheirNumbers) {
    using mv_core::AdjustChannel;
    using mv_core::EyeQuantity;
    using mv_core::EyeSide;
    // Muted is the number's normal colour; dim is for a channel that is not live or a value
    // smaller than 0.005 in size. The last colour is the one passed in for the bar.
    constexpr Rgba kMuted = rgb(149, 156, 170), kDim = rgb(122, 129, 144), kGiven = rgb(230, 232, 237);
    const AdjustChannel gaze_x = AdjustChannel::eye(EyeQuantity::EyeGazeX, EyeSide::Left);
    const AdjustChannel gaze_y = AdjustChannel::eye(EyeQuantity::EyeGazeY, EyeSide::Right);
    // The weight and dilation channels are printed without a sign, while the gaze channels carry
    // one even for positive values.
    const AdjustChannel weight = AdjustChannel::from_ordinal(20);
    const AdjustChannel dilation = AdjustChannel::pupil_dilation();
    struct Case {
        AdjustChannel channel;
        float value;
        bool live;
        std::string_view text;
        Rgba number;
    };
    // Rounding and dimming are separate. As a float, 0.005 lies slightly below 0.005, so it prints
    // as "0.00" yet is not dimmed, while 0.004 prints the same and is. Small negatives must not
    // show as minus zero: -0.005 gives "+0.00" on a gaze channel, and -0.001 gives "0.00" on a
    // weight.
    const Case cases[] = {
        {gaze_x, 0.25f, true, "+0.25", kMuted},
        {gaze_y, -0.1f, true, "-0.10", kMuted},
        {weight, 0.5f, true, "0.50", kMuted},
        {weight, 0.004f, true, "0.00", kDim},
        {weight, 0.005f, true, "0.00", kMuted},
        {gaze_y, -0.005f, true, "+0.00", kMuted},
        {gaze_x, -0.3f, true, "-0.30", kMuted},
        {weight, 0.5f, false, "0.50", kDim},
        {gaze_x, -0.001f, true, "+0.00", kDim},
        {weight, -0.001f, true, "0.00", kDim},
        {dilation, 0.73f, true, "0.73", kMuted},
    };
    App app;
    HeadlessDriver driver{app, {600, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        mv_core::TrackingSnapshot snapshot;
        mv_core::set_channel_value(snapshot, c.channel, c.value);
        // The callback refers to this iteration's case and snapshot, so the frame must be drawn
        // before the iteration ends. The next round installs a new callback before it draws.
        driver.set_root([&](FrameContext&) -> Element& {
            return div().id("root").w(px(600)).flex_row().child(
                expression_value_cell(c.live, c.channel, kGiven, snapshot).id("cell"));
        });
        driver.frame();
        const Element* cell = driver.find("root/cell").value().element;
        const Element* bar = cell->first_child();
        const Element* number = bar->next_sibling();
        EXPECT_EQ(number->first_child()->text(), c.text);
        EXPECT_EQ(number->first_child()->text_style().color, c.number);
        // The fixed width keeps the numbers in a column, whether the text has four characters or,
        // with a sign, five.
        EXPECT_EQ(number->bounds().width, 36);
        EXPECT_LE(cell->bounds().width, 260);
        // The bar's fill: the given colour while live, the idle grey otherwise.
        bool idle_grey = false, given = false;
        // A lambda cannot call itself by name, so it receives itself as the first argument. It
        // visits the bar and all its descendants, because the fill may sit at any depth.
        auto walk = [&](auto& self, const Element* e) -> void {
            if (e->style().background.color == rgb(95, 102, 118)) idle_grey = true;
            if (e->style().background.color == kGiven) given = true;
            for (const Element* k = e->first_child(); k; k = k->next_sibling()) self(self, k);
        };
        walk(walk, bar);
        EXPECT_EQ(idle_grey, !c.live);
        // The bar follows the exact value and not the rounded one: a live -0.001 has a dimmed
        // number but still a fill in the given colour.
        EXPECT_EQ(given, c.live && std::abs(c.value) > 0.0f);
    }
}

TEST(shell_rows, StepperRowAndNumberCellSizes) {
    App app;
    HeadlessDriver driver{app, {600, 200}};
    auto store = ConfigStore::load("/nonexistent/mirava-shell-rows/mirava.toml", {});
    ASSERT_TRUE(store.ok());
    auto view = app.new_view<Root>(nullptr, store.release_value());
    int steps = 0;
    driver.set_root([&](FrameContext&) -> Element& {
        // The counter belongs to the test and not to the draw callback, so the reference held by a
        // button stays valid after the callback returns.
        auto step = [&steps](Root&, const ClickEvent&, EventContext&) { ++steps; };
        // The row and the wrappers around the buttons have no id and so do not appear in element
        // paths: a button is found as "root/dec-port".
        return div().id("root").flex_col().w(px(600))
            .child(div().flex_row()
                       .child(div_child_any(div(), stepper_button("dec-port", kMinusGlyph, view.downgrade(), step)))
                       .child(number_cell("9000").id("n"))
                       .child(div_child_any(div(), stepper_button("inc-port", kPlusGlyph, view.downgrade(), step))))
            .child(rule_card_row("Range", number_cell("1.00")).id("rule"))
            .child(tuner_value_row("Bias", "+0.05", div().flex_1().id("slider")).id("tuner"));
    });
    driver.frame();
    for (const char* id : {"root/dec-port", "root/inc-port"}) {
        EXPECT_EQ(driver.bounds_of(id)->width, 22) << id;
        EXPECT_EQ(driver.bounds_of(id)->height, 22) << id;
    }
    // One click must count exactly one step, even though it consists of a press and a release.
    ASSERT_TRUE(driver.click("root/inc-port"));
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(driver.bounds_of("root/n")->width, 56);
    EXPECT_EQ(driver.find("root/n")->element->text_style().align, TextAlign::Right);
    const Element* label = driver.find("root/rule")->element->first_child();
    EXPECT_EQ(label->bounds().width, 90);
    EXPECT_EQ(label->text_style().color, rgb(149, 156, 170));
    const Element* tuner = driver.find("root/tuner")->element;
    EXPECT_EQ(tuner->first_child()->bounds().width, 84);
    EXPECT_EQ(tuner->first_child()->next_sibling()->next_sibling()->bounds().width, 52);
    // The slider takes what the fixed parts leave: 600 less the 84 px label, the 52 px number and
    // two gaps of 12 px gives 440.
    EXPECT_EQ(driver.bounds_of("root/tuner/slider")->width, 600 - 84 - 52 - 2 * 12);
}

TEST(shell_rows, ResetShowsItsTooltipAndResetsTheTuner) {
    App app;
    HeadlessDriver driver{app, {400, 200}};
    auto store = ConfigStore::load("/nonexistent/mirava-shell-rows/mirava.toml", {});
    ASSERT_TRUE(store.ok());
    auto view = app.new_view<Root>(nullptr, store.release_value());
    // Range and multiplier start away from their reset values, so that the checks after the click
    // can tell a reset from a button that did nothing.
    view->tuner.range = RangeMode::Observed;
    view->tuner.multiplier = 2.0;
    driver.set_root([&](FrameContext&) -> Element& {
        // The button is added to the element passed in, and that element comes back as the page
        // root, hence the path "root/tuner-reset".
        return tuner_reset_button(div().id("root").w(px(400)).h(px(200)).flex_col(), view.downgrade());
    });
    driver.frame();
    // With a delay of zero the tooltip can appear without the test waiting in real time.
    driver.runner().tooltips().set_delay(std::chrono::nanoseconds(0));
    driver.move_pointer(driver.centre_of("root/tuner-reset").value());
    driver.frame();
    driver.frame();
    const auto tip = driver.find("root/tooltip");
    ASSERT_TRUE(tip) << driver.dump();
    EXPECT_NE(driver.dump().find("Back to \u00d71, +0: removes this adjustment"), std::string::npos) << driver.dump();

    ASSERT_TRUE(driver.click("root/tuner-reset"));
    EXPECT_EQ(view->tuner.multiplier, 1.0);
    // The reset stores the old multiplier, so 2.0 moves into the undo field while the current
    // value returns to 1.0.
    EXPECT_EQ(view->tuner.undo_multiplier, 2.0);
    EXPECT_EQ(view->tuner.range, RangeMode::Fixed);
}

// std::clamp has undefined behaviour when the lower bound exceeds the upper, so these cases pin
// down what clamp_f64 does instead. One NaN bound switches off the other as well: 5 stays 5
// despite a maximum of 1, and -5 stays -5 despite a minimum of 0.
TEST(shell_rows, ClampKeepsNaNAndNeverStopsOnBadBounds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double value, min, max, expected;
    };
    const Case cases[] = {
        {5, 0, 1, 1}, {-5, 0, 1, 0}, {0.5, 0, 1, 0.5}, {1, 1, 1, 1},
        // Reversed or NaN bounds leave the value; the settings check refuses it later.
        {5, 1, 0, 5}, {5, nan, 1, 5}, {-5, 0, nan, -5},
    };
    for (const Case& c : cases) EXPECT_EQ(clamp_f64(c.value, c.min, c.max), c.expected) << c.value << " in " << c.min << ".." << c.max;
    // NaN compares unequal to itself, so this case cannot go in the table with EXPECT_EQ.
    EXPECT_TRUE(std::isnan(clamp_f64(nan, 0, 1)));
}

}  // namespace
}  // namespace mv_gui
