// test-labels: unit
// The shell's handlers through the headless driver: steppers that write only
// a different value, menu rows that act once at the press, the tooltip view,
// the popover's entrance, and every listener of a frame once the root view
// is gone.

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "mv_gui/root_elements.hpp"
#include "mv_gui/widgets/controls.hpp"
#include "mv_gui/widgets/tip.hpp"
#include "pages_fixture.hpp"

namespace mv_gui::testing {

using namespace mv_runtime;
namespace {

using mv_formats::TomlValue;
using namespace std::chrono_literals;

// Both paths lead to the same rate row; the prefix dec- or inc- picks the button.
constexpr std::string_view kStepDown = "root/row-rate/dec-consumers.vrchat.rate_hz";
constexpr std::string_view kStepUp = "root/row-rate/inc-consumers.vrchat.rate_hz";

class gui_handlers_shell : public PagesFixture {};

TEST_F(gui_handlers_shell, AStepperToTheCurrentValueWritesNothingAndAddsNoUndoStep) {
    open();
    const auto path = dir / "mirava.toml";
    // The time catches a rewrite with identical contents, which comparing the text alone would
    // miss.
    const auto written = std::filesystem::last_write_time(path);
    // Makes the lower button lead to the value already set. The frame that follows is needed so
    // that the button is drawn with this value before it is clicked.
    step_down = 60.0;  // what the file holds
    d().frame();
    ASSERT_TRUE(d().click(kStepDown));
    d().run_until_idle();
    EXPECT_EQ(std::filesystem::last_write_time(path), written);
    EXPECT_EQ(file(), kFieldsConfig);
    EXPECT_TRUE(r().controller.undo_entries().empty());

    // The counterpart: 60.0 becomes 61.0, which differs, so there is one undo step, a status text
    // and a new value in the file.
    ASSERT_TRUE(d().click(kStepUp));
    d().run_until_idle();
    EXPECT_EQ(*value(kRateKey)->as_float(), 61.0);
    ASSERT_EQ(r().controller.undo_entries().size(), 1u);
    EXPECT_EQ(status_text(), "Changed rate");
    EXPECT_NE(file().find("rate_hz = 61.0"), std::string::npos) << file();
}

// Equal means the same kind and TOML-equal; anything else is written.
TEST_F(gui_handlers_shell, StepperEqualityIsTomlEquality) {
    open(R"([consumers.vrchat]
type = "vrchat"
port = 9000
rate_hz = 60.0
enabled = true

[adjustments.smile]
targets = ["JawOpen", "@jaw"]
)");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto list = [](std::vector<std::string> items) {
        std::vector<TomlValue> out;
        for (auto& item : items) out.emplace_back(std::move(item));
        return TomlValue(std::move(out));
    };
    struct Case {
        const char* what;
        KeyPath key;
        TomlValue value;
        bool writes;
    };
    // The cases share one store and run in order, so a "same" case has to come before the one that
    // changes its key. Were 9000.0 tried first and taken, the integer 9000 would no longer equal
    // what is stored.
    std::vector<Case> cases;
    cases.push_back({"same text", {"consumers", "vrchat", "type"}, TomlValue(std::string("vrchat")), false});
    cases.push_back({"text differing in case", {"consumers", "vrchat", "type"}, TomlValue(std::string("VRChat")), true});
    cases.push_back({"same integer", {"consumers", "vrchat", "port"}, TomlValue(int64_t{9000}), false});
    // Equal as numbers but not in kind, so it counts as a change.
    cases.push_back({"integer as a float", {"consumers", "vrchat", "port"}, TomlValue(9000.0), true});
    cases.push_back({"same float", {"consumers", "vrchat", "rate_hz"}, TomlValue(60.0), false});
    cases.push_back({"NaN", {"consumers", "vrchat", "rate_hz"}, TomlValue(nan), true});
    cases.push_back({"same boolean", {"consumers", "vrchat", "enabled"}, TomlValue(true), false});
    cases.push_back({"other boolean", {"consumers", "vrchat", "enabled"}, TomlValue(false), true});
    cases.push_back({"same array", {"adjustments", "smile", "targets"}, list({"JawOpen", "@jaw"}), false});
    cases.push_back({"array in another order", {"adjustments", "smile", "targets"}, list({"@jaw", "JawOpen"}), true});
    // A key that is not in the file has nothing to be equal to, so any value is a change.
    cases.push_back({"absent key", {"consumers", "vrchat", "address"}, TomlValue(std::string("127.0.0.1")), true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A write, taken or refused by the settings check, always clears the
        // pending text; nothing clears it when nothing is written.
        r().pending_text = PendingText{"x", "marker"};
        // Counted anew for each case, because earlier writes may have left steps behind.
        const size_t undo_before = r().controller.undo_entries().size();
        step_setting(r(), c.key, "thing", c.value);
        EXPECT_EQ(!r().pending_text, c.writes);
        if (!c.writes) {
            EXPECT_EQ(r().controller.undo_entries().size(), undo_before);
        }
    }
}

// The page of the shell tests: a trigger, its menu when open, and a parent
// that counts the presses reaching it.
class gui_handlers_menu_rows : public PagesFixture {
protected:
    // Draws a small page of its own in place of the fixture's. The menu is part of the tree only
    // while open_menu is set, so opening or closing it shows in the next frame drawn.
    void open_menu_page() {
        open(R"([adjustments.smile]
targets = ["JawOpen"]
)");
        // The handlers get a weak handle, so the page does not keep the root view alive.
        const mv_ui::WeakView<Root> weak = root->downgrade();
        d().set_root([this, weak](mv_ui::FrameContext& cx) -> mv_ui::Element& {
            Root& root = r();
            // This page takes the place of the usual render, so it has to pass the frame number on
            // to the root view itself.
            root.frame_number = cx.frame_number();
            auto& page = mv_ui::div().id("root").key_context("Mirava").track_focus(root.focus).flex_col().w_full().h_full();
            on_root_actions(page, weak);
            page.on_mouse_down(mv_ui::MouseButton::Left,
                               [this](const mv_ui::MouseDown&, mv_ui::EventContext&) { ++parent_presses; });
            // "JawOpen" is marked as the current choice, and this list is fixed: it stays marked
            // even after a test has taken it out of the targets.
            const std::vector<MenuChoice> items = {{"JawOpen", "Jaw open", "", true}, {"@mouth", "Mouth", "", false}};
            page.child(dropdown_trigger(root, "rule-add-target-smile", "Add", items,
                                        {MenuTarget::QuickTarget{"smile"}}, weak));
            if (root.open_menu) {
                auto& menu = mv_ui::div().id("menu").flex_col().w(mv_ui::px(200));
                // The index says which row receives the menu's focus handle, and so where the
                // keyboard starts.
                build_menu_items(menu, root.open_menu->items, menu_focus_index(root.open_menu->items),
                                 root.menu_focus, weak);
                page.child(menu);
            }
            return page;
        });
        d().frame();
    }
    // Sends the press and the release itself because the tests need buttons other than the left
    // one. A path that is not found ends only this helper, not the test that called it.
    void press(std::string_view path, mv_ui::MouseButton button = mv_ui::MouseButton::Left) {
        const auto at = d().centre_of(path);
        ASSERT_TRUE(at) << path;
        d().inject(mv_ui::MouseDown{*at, button, 1, {}});
        d().inject(mv_ui::MouseUp{*at, button, 1, {}});
        d().run_until_idle();
    }
    // The targets in stored order. A value that is not an array gives an empty list.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        if (const auto* list = value({"adjustments", "smile", "targets"})->as_array())
            for (const auto& item : *list) out.push_back(*item.as_string());
        return out;
    }
    int parent_presses = 0;
};

TEST_F(gui_handlers_menu_rows, ARowActsOnceAtTheLeftPressOnlyAndTheParentNeverSeesIt) {
    open_menu_page();
    press("root/menu:rule-add-target-smile");
    ASSERT_TRUE(r().open_menu);
    // The trigger keeps the press to itself; otherwise the page's own left-button handler would
    // have counted it.
    EXPECT_EQ(parent_presses, 0);

    // The other buttons must neither choose the row nor close the menu.
    for (auto button : {mv_ui::MouseButton::Right, mv_ui::MouseButton::Middle}) {
        press("root/menu/menu-item#1", button);
        EXPECT_TRUE(r().open_menu);
        EXPECT_EQ(targets(), std::vector<std::string>{"JawOpen"});
    }
    press("root/menu/menu-item#1");
    EXPECT_FALSE(r().open_menu);
    // Choosing a row that is not yet a target appends it. The single undo step below shows that
    // press and release together acted once: a second toggle would have taken "@mouth" out again.
    EXPECT_EQ(targets(), (std::vector<std::string>{"JawOpen", "@mouth"}));
    EXPECT_EQ(r().controller.undo_entries().size(), 1u);
    EXPECT_EQ(status_text(), "Changed what smile targets");
    EXPECT_EQ(parent_presses, 0);
}

TEST_F(gui_handlers_menu_rows, TheKeyboardOpensTheMenuIntoFocusAndChoosesTheFocusedRow) {
    open_menu_page();
    ASSERT_TRUE(d().press_key("tab"));  // the trigger is the first tab stop
    ASSERT_TRUE(d().press_key("enter"));
    d().run_until_idle();
    ASSERT_TRUE(r().open_menu);
    EXPECT_TRUE(d().dispatcher().is_focused(r().menu_focus));
    // A quick-target menu toggles, so choosing a target that is already there removes it and
    // ["JawOpen"] becomes an empty list.
    ASSERT_TRUE(d().press_key("enter"));  // the current row, "JawOpen", comes out
    d().run_until_idle();
    EXPECT_FALSE(r().open_menu);
    EXPECT_TRUE(targets().empty());

    // Down moves to the next row without touching the root view; Enter takes it.
    const auto* trigger = d().find("root/menu:rule-add-target-smile")->element;
    // Tabs until the trigger has the focus again. The limit of eight keeps a broken tab order from
    // looping forever; the menu then fails to open and the check below reports it.
    for (int i = 0; i < 8 && d().dispatcher().focused_element() != trigger; ++i) {
        ASSERT_TRUE(d().press_key("tab"));
        d().frame();
    }
    ASSERT_TRUE(d().press_key("enter"));
    d().run_until_idle();
    ASSERT_TRUE(r().open_menu);
    // The menu opens with the focus on row 0, still marked as current, so one Down reaches row 1.
    // The menu has to stay open while the focus moves.
    ASSERT_TRUE(d().press_key("down"));
    d().run_until_idle();
    EXPECT_TRUE(r().open_menu);
    EXPECT_EQ(d().dispatcher().focused_element(), d().find("root/menu/menu-item#1")->element);
    ASSERT_TRUE(d().press_key("enter"));
    d().run_until_idle();
    // The list was emptied above, so "@mouth" is now its only entry.
    EXPECT_EQ(targets(), std::vector<std::string>{"@mouth"});
}

// Every listener kind of a frame, once the root view is gone: nothing runs,
// nothing is written (and AddressSanitizer sees no access to the old view).
TEST_F(gui_handlers_shell, EventsAfterTheRootViewIsGoneDoNothing) {
    open();
    // Opens a menu by hand so that the frame holds row listeners as well as the stepper, the
    // trigger and the text field.
    r().open_menu = MenuState{{MenuTarget::SettingChoice{kPortKey, "Port"}}, {{"9100", "9100", "", false}}, "menu:x"};
    const mv_ui::WeakView<Root> weak = root->downgrade();
    // This callback reads the view through r(), so the test draws no further frame once the view
    // is gone. The events below meet the listeners of the last frame.
    d().set_root([this, weak](mv_ui::FrameContext& cx) -> mv_ui::Element& {
        auto& page = render(cx, weak);
        auto& menu = mv_ui::div().id("menu").flex_col().w(mv_ui::px(200));
        build_menu_items(menu, r().open_menu->items, 0, r().menu_focus, weak);
        return page.child(menu).child(dropdown_trigger(r(), "x", "Port", r().open_menu->items,
                                                      r().open_menu->target, weak));
    });
    d().frame();
    // Leaves a typed but uncommitted text in the port field, so that Enter, Tab and Escape below
    // have something they could commit or drop.
    ASSERT_TRUE(d().click("root/row-port/tfw:consumers.vrchat.port"));
    type("1");
    // The positions are looked up while the view still exists, since the presses afterwards need
    // only coordinates.
    const auto stepper = *d().centre_of(kStepUp);
    const auto row = *d().centre_of("root/menu/menu-item#0");
    const auto trigger = *d().centre_of("root/menu:x");
    root.reset();
    for (auto at : {stepper, row, trigger}) {
        d().inject(mv_ui::MouseDown{at, mv_ui::MouseButton::Left, 1, {}});
        d().inject(mv_ui::MouseUp{at, mv_ui::MouseButton::Left, 1, {}});
    }
    // The keys are still reported as handled, although their handlers find no view to act on.
    for (auto key : {"enter", "escape", "tab", "ctrl-z"}) EXPECT_TRUE(d().press_key(key));
    // One comparison covers every way to write: the stepper's 61.0, the menu's 9100 and the text
    // left in the port field would each change the file.
    EXPECT_EQ(file(), kFieldsConfig);
}

// The Adjustments page's link and disclosure and a device list entry, each
// clicked with the pointer and then activated from the keyboard.
TEST_F(gui_handlers_shell, LinksHelpAndDeviceEntriesActOnEveryClick) {
    open();
    const mv_ui::WeakView<Root> weak = root->downgrade();
    d().set_root([this, weak](mv_ui::FrameContext&) -> mv_ui::Element& {
        auto& page = mv_ui::div().id("root").flex_col().w_full().h_full();
        on_root_actions(page, weak);
        // A bare box that can take the focus. What a click does comes only from the function
        // wrapped around it, which returns the element so that it can be added as a child.
        auto entry = [](std::string_view id) -> mv_ui::Element& {
            return mv_ui::div().id(id).w(mv_ui::px(120)).h(mv_ui::px(30)).focusable();
        };
        return page.child(on_to_live_click(entry("to-live"), weak))
            .child(on_target_help_click(entry("target-help"), weak))
            .child(on_device_entry_click(entry("device-Steam Frame"), weak, mv_core::SectionKind::Provider,
                                         "Steam Frame"));
    });
    d().frame();
    const Selection device = Selection::add_kind(mv_core::SectionKind::Provider, "Steam Frame");
    for (bool keyboard : {false, true}) {
        SCOPED_TRACE(keyboard ? "keyboard" : "pointer");
        auto act = [&](std::string_view path) {
            if (keyboard) {
                // The element is looked up again on each turn because every frame builds new ones;
                // a pointer kept from before would not match the focused element.
                for (int i = 0; i < 8 && d().dispatcher().focused_element() != d().find(path)->element; ++i) {
                    ASSERT_TRUE(d().press_key("tab"));
                    d().frame();
                }
                ASSERT_EQ(d().dispatcher().focused_element(), d().find(path)->element);
                ASSERT_TRUE(d().press_key("enter"));
            } else {
                ASSERT_TRUE(d().click(path));
            }
            d().run_until_idle();
        };
        // Compared with the state before the click, because the two passes share it: the pointer
        // pass flips the help once and the keyboard pass flips it back.
        const bool help = r().help_open;
        act("root/target-help");
        EXPECT_NE(r().help_open, help);
        // The device comes before the link to Live, so each click changes the selection and
        // neither check can pass on what was left from the step before.
        act("root/device-Steam Frame");
        EXPECT_EQ(r().selection, device);
        act("root/to-live");
        EXPECT_EQ(r().selection, Selection::live());
    }
}

TEST(gui_handlers_tip, OneBoxOfTheWindowsTooltipLook) {
    EXPECT_EQ(widgets::Tip::kTypeName, "mirava::gui::widgets::Tip");
    mv_ui::App app;
    // The window is much wider than the tip, so the 360 pixels measured below are the tip's own
    // limit and not the window's.
    mv_ui::HeadlessDriver d(app, {800, 200});
    // Two hundred letters without a space, enough to push the box to its full width.
    const auto text = std::make_shared<const std::string>(std::string(200, 'x'));
    d.set_root([&](mv_ui::FrameContext& cx) -> mv_ui::Element& {
        // Aligning to the start keeps the column from stretching the tip across the whole window,
        // which would hide its own width.
        return mv_ui::div().id("root").flex_col().items(mv_ui::Align::Start).child(Tip{text}.render(cx).id("tip"));
    });
    d.frame();
    const auto tip = d.find("root/tip");
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->bounds.width, 360.0f);
    const mv_ui::Style& s = *tip->style;
    EXPECT_EQ(s.padding.top.value, 0.25f);
    EXPECT_EQ(s.padding.left.value, 0.5f);
    // The padding is in rem and so follows the base text size, while the radius and the border are
    // compared as plain numbers.
    EXPECT_EQ(s.padding.top.kind, mv_ui::Length::Kind::Rem);
    EXPECT_EQ(s.radii.top_left, 6.0f);
    EXPECT_EQ(s.border_widths.top, 1.0f);
    // The alpha is written as a fraction of 255 because colours are held as floats: 31 / 255 is
    // about 0.12, a faint line, and the 248 / 255 of the background is about 0.97, almost opaque.
    EXPECT_EQ(s.border_colors.top, mv_ui::rgba(255, 255, 255, 31.0f / 255.0f));
    EXPECT_EQ(s.background.color, mv_ui::rgba(27, 30, 37, 248.0f / 255.0f));
    EXPECT_EQ(tip->text_style->size, 12.0f);
    EXPECT_EQ(tip->text_style->color, mv_ui::rgb(236, 238, 243));
    EXPECT_EQ(tip->element->first_child()->next_sibling(), nullptr);  // the text alone
}

TEST(gui_handlers_popover, EntranceFadesInWhileSlidingFourPixelsDown) {
    struct Case {
        float t, opacity, top;
    };
    // The top margin is -4 * (1 - t), so halfway it is -2 with an opacity of 0.5. These values are
    // exact in binary, which is why plain equality works for the floats.
    for (const Case& c : {Case{0, 0, -4}, Case{0.5f, 0.5f, -2}, Case{1, 1, 0}}) {
        SCOPED_TRACE(c.t);
        // Elements are made inside an arena. No driver provides one here, so the scope has to be
        // open before the first div() is called.
        mv_ui::FrameArena arena;
        mv_ui::ArenaScope scope(arena);
        auto& e = popover_entrance(mv_ui::div(), c.t);
        EXPECT_EQ(e.style().opacity, c.opacity);
        EXPECT_EQ(e.style().margin.top.value, c.top);
    }
}

}  // namespace
}  // namespace mv_gui::testing
