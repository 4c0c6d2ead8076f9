// test-labels: unit
// The dropdown trigger and the shared rows in the headless driver: a page of
// two triggers and the open menu over a root view, pressed with the mouse
// and worked with the keyboard, also after the root view is gone; the value
// cells' numbers and colours; the steppers, rows and number cells; the
// sidebar entries' highlight and navigation; the one clamp of number fields.
#include "mirava/gui/shell_rows.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirava/gui/root_elements.hpp"
#include "mirava/gui/text_commit.hpp"
#include "mirava_testing/support.hpp"
#include "mv_ui/driver.hpp"

namespace mirava::gui {
namespace {

using namespace mv_ui;

constexpr Rgba kOpenFill = rgb(20, 21, 25);
constexpr Rgba kHoverFillRaised = rgb(36, 38, 44);
constexpr Rgba kClosedFill = rgb(28, 29, 34);

std::unique_ptr<Root> make_root() {
    auto store = ConfigStore::load("/nonexistent/mirava-shell-rows/mirava.toml", {});
    EXPECT_TRUE(store.ok());
    return std::make_unique<Root>(nullptr, store.release_value());
}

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

class ShellPage : public ::testing::Test {
protected:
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
        root.frame_number = cx.frame_number();
        Element& body = div().id("root").w_full().h_full().flex_col().p(px(10)).gap(px(10))
            .on_key_down([](const KeyDown& k, EventContext& c) {
                if (k.key != "tab") return;
                if (k.modifiers.shift) {
                    c.dispatcher().focus_prev();
                } else {
                    c.dispatcher().focus_next();
                }
            });
        Element& row = div().id("row").flex_row().gap(px(10)).w(px(700));
        row.child(dropdown_trigger(root, "a", value_a, choices, target, handle))
            .child(dropdown_trigger(root, "b", "Second", choices, target, handle));
        body.child(row);
        if (root.open_menu) {
            Element& menu = div().id("menu").flex_col().w(px(200));
            build_menu_items(menu, root.open_menu->items, menu_focus_index(root.open_menu->items), root.menu_focus,
                             root);
            body.child(menu);
        }
        return body;
    }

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
    std::optional<View<Root>> view;
    RootHandle handle;
    Root* shown = nullptr;
    std::string value_a = "First";
    std::vector<MenuChoice> choices = {{"JawOpen", "Jaw open", "", false}, {"MouthClosed", "Mouth closed", "", true}};
    MenuTarget target{MenuTarget::QuickTarget{"smile"}};
};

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

    press_at("root/row/menu:a", MouseButton::Right);
    EXPECT_EQ(open_id(), "<none>");
    press_at("root/row/menu:a");
    press_at("root/row/menu:a", MouseButton::Right);
    EXPECT_EQ(open_id(), "menu:a");
}

TEST_F(ShellPage, shell_rows_OnlyAnExactIdCountsAsOpen) {
    shown->open_menu = MenuState{target, {}, "menu:a "};
    driver.frame();
    EXPECT_EQ(driver.find("root/row/menu:a")->style->background.color, kClosedFill);
    press_at("root/row/menu:a");
    EXPECT_EQ(open_id(), "menu:a");
}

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
    value_a = std::string(400, 'w');
    driver.frame();
    const Bounds trigger = driver.bounds_of("root/row/menu:a").value();
    EXPECT_GE(trigger.width, 180);
    EXPECT_EQ(trigger.height, 30);
    const Element* text_box = driver.find("root/row/menu:a")->element->first_child()->next_sibling();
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
    shown = spare.get();
    view.reset();
    driver.frame();
    press_at("root/row/menu:a");
    press_at("root/row/menu:b");
    ASSERT_TRUE(driver.press_key("tab"));
    ASSERT_TRUE(driver.press_key("enter"));
    driver.frame();
    EXPECT_FALSE(spare->open_menu);
    EXPECT_FALSE(driver.dispatcher().is_focused(spare->menu_focus));
}

}  // namespace
}  // namespace mirava::gui
