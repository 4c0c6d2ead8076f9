// Overlays (anchoring, window margin, priorities, hit testing, press
// outside) and tooltips (delay, placement, press, wheel, leaving, gone).
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_ui/driver.hpp"
#include "mv_ui/overlay.hpp"
#include "support/ui_test_support.hpp"

namespace mv_ui {
namespace {

using namespace std::chrono_literals;
using testing::format_bounds;

// A 400 × 300 window with a 40 × 30 trigger flush against its right edge;
// the menu hangs from the trigger's bottom-right corner, 4 px below it,
// and keeps 8 px from the window's edges.
struct MenuPage {
    bool open = false;
    int trigger_clicks = 0;
    int outside_presses = 0;
    float top = 10;      // the trigger's distance from the window's top
    bool flip = false;   // the menu goes above when it does not fit below

    Element& render() {
        Element& trigger = div().id("trigger").w(px(40)).h(px(30)).on_click([this](const ClickEvent&, EventContext&) {
            ++trigger_clicks;
            open = !open;
        });
        if (open) {
            trigger.child(div()
                              .id("menu")
                              .flex_col()
                              .w(px(120))
                              .h(px(80))
                              .deferred(3)
                              .anchor_to_parent(Corner::TopRight, Corner::BottomRight, {0, 4})
                              .keep_inside_window(8)
                              .apply([this](Element& e) -> Element& { return flip ? e.flip_to_fit() : e; })
                              .on_press_outside([this](const MouseDown&, EventContext&) {
                                  ++outside_presses;
                                  open = false;
                              })
                              .child(div().id("item").h(px(20))));
        }
        return div().flex_row().justify(Justify::End).pt(px(top)).child(div().id("left").w(px(100)).h(px(30))).child(trigger);
    }
};

struct Menu : ::testing::Test {
    App app;
    HeadlessDriver d{app, {400, 300}};
    MenuPage page;
    void SetUp() override {
        d.set_root([this](FrameContext&) -> Element& { return page.render(); });
        d.frame();
    }
    void press_at(Point p) {
        d.inject(MouseMove{p, false, {}});
        d.inject(MouseDown{p, MouseButton::Left, 1, {}});
        d.inject(MouseUp{p, MouseButton::Left, 1, {}});
        d.frame();
    }
};

TEST_F(Menu, HangsBelowItsTriggerShiftedInsideTheWindow) {
    EXPECT_EQ(format_bounds(*d.bounds_of("trigger")), "360,10 40x30");
    d.click("trigger");
    d.frame();
    ASSERT_TRUE(page.open);
    // Right edge at the trigger's (400) would touch the window: 8 px in.
    EXPECT_EQ(format_bounds(*d.bounds_of("trigger/menu")), "272,44 120x80");
    EXPECT_EQ(format_bounds(*d.bounds_of("trigger/menu/item")), "272,44 120x20");
    // Out of the trigger's flow: the trigger keeps its size.
    EXPECT_EQ(format_bounds(*d.bounds_of("trigger")), "360,10 40x30");
    EXPECT_EQ(id_path(*d.element_at({300, 50})), "trigger/menu/item");
}

// A menu that may flip opens above its trigger when it does not fit below,
// and never covers it; one that may not is pushed up over it.
TEST_F(Menu, OneThatMayFlipOpensAboveATriggerNearTheBottom) {
    struct Case {
        float top;
        bool flip;
        const char* menu;
    };
    const Case cases[] = {
        {150, true, "272,184 120x80"},   // fits below: 4 px under the trigger
        {240, true, "272,156 120x80"},   // does not: its bottom 4 px above the trigger
        {240, false, "272,212 120x80"},  // without flipping: pushed up over the trigger
        {212, true, "272,128 120x80"},   // below would end 8 px short of the edge
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.top);
        page.top = c.top;
        page.flip = c.flip;
        page.open = false;
        d.frame();
        d.click("trigger");
        d.frame();
        ASSERT_TRUE(page.open);
        EXPECT_EQ(format_bounds(*d.bounds_of("trigger/menu")), c.menu);
        const Bounds trigger = *d.bounds_of("trigger");
        const bool covered = id_path(*d.element_at({trigger.x + 20, trigger.y + 15})) != "trigger";
        EXPECT_EQ(covered, !c.flip);
    }
}

TEST_F(Menu, APressOutsideClosesItAndAPressOnTheTriggerIsTheTriggers) {
    d.click("trigger");
    d.frame();
    ASSERT_TRUE(page.open);

    press_at({300, 100});  // inside the menu
    EXPECT_TRUE(page.open);
    EXPECT_EQ(page.outside_presses, 0);

    press_at({380, 20});  // the trigger: it toggles the menu shut, once
    EXPECT_FALSE(page.open);
    EXPECT_EQ(page.outside_presses, 0);
    EXPECT_EQ(page.trigger_clicks, 2);

    d.click("trigger");
    d.frame();
    press_at({50, 250});  // elsewhere
    EXPECT_FALSE(page.open);
    EXPECT_EQ(page.outside_presses, 1);
}

TEST(Overlay, HigherPriorityIsPaintedAndHitFirstWhateverTheTreeOrder) {
    App app;
    HeadlessDriver d{app, {200, 200}};
    d.set_root([&](FrameContext&) -> Element& {
        auto box = [](const char* id, int prio) {
            return boxed_element(div().id(id).w(px(50)).h(px(50)).deferred(prio).anchor(Corner::TopLeft, {10, 10}));
        };
        return div().child(box("high", 5)).child(box("low", 1)).child(box("also-high", 5));
    });
    d.frame();
    std::vector<const Element*> order;
    collect_overlays(*d.root(), order);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(id_path(*order[0]), "low");
    EXPECT_EQ(id_path(*order[1]), "high");
    EXPECT_EQ(id_path(*order[2]), "also-high");
    EXPECT_EQ(id_path(*d.element_at({20, 20})), "also-high");
}

TEST(Overlay, EscapesTheClipOfTheAreaItIsBuiltInAndAnchorsToBoundsOrAPoint) {
    App app;
    HeadlessDriver d{app, {200, 200}};
    const Bounds last_frame{150, 150, 30, 30};
    d.set_root([&](FrameContext&) -> Element& {
        return div().child(div().id("clip").w(px(40)).h(px(40)).overflow_hidden().child(
            div().id("pop").w(px(60)).h(px(20)).deferred(1).anchor(Corner::BottomLeft, last_frame, Corner::TopLeft, {0, -2})))
            .child(div().id("at").w(px(10)).h(px(10)).deferred(1).anchor(Corner::BottomRight, {100, 100}));
    });
    d.frame();
    EXPECT_EQ(format_bounds(*d.bounds_of("clip/pop")), "150,128 60x20");
    EXPECT_EQ(id_path(*d.element_at({160, 140})), "clip/pop") << "not cut by the area it is built in";
    EXPECT_EQ(format_bounds(*d.bounds_of("at")), "90,90 10x10");
    // Without a margin an overlay may stick out of the window.
    EXPECT_EQ(d.bounds_of("clip/pop")->x + 60, 210);
}

// A label with a tooltip, a second plain label, and a flag to stop drawing it.
struct TipPage {
    bool drawn = true;
    bool hoverable = false;
    int builds = 0;
    std::string text = "Tip";
    Element& render() {
        Element& root = div().flex_col();
        if (drawn) {
            root.child(div().id("label").w(px(100)).h(px(20)).tooltip(
                [this, shown = text]() -> TooltipContent {
                    ++builds;
                    return [shown](FrameContext&) -> Element& {
                        return div().id("tip").w(px(80)).h(px(24)).child(mv_ui::text(current_arena().copy(shown)).id("t"));
                    };
                },
                hoverable, std::hash<std::string>()(text)));
        }
        return root.child(div().id("other").w(px(100)).h(px(20)));
    }
};

struct Tip : ::testing::Test {
    App app;
    HeadlessDriver d{app, {300, 200}};
    TipPage page;
    void SetUp() override {
        d.set_root([this](FrameContext&) -> Element& { return page.render(); });
        d.frame();
    }
    bool shown() const { return d.find("tooltip/tip").has_value(); }
    void rest(std::chrono::nanoseconds t) {
        d.clock().advance(t);
        d.frame();
    }
};

TEST_F(Tip, AppearsAfterTheDelayNearThePointerAndGoesOnAPress) {
    d.move_pointer({10, 5});
    EXPECT_EQ(d.run_until_idle(), 1) << "entering the element asks for a frame to start the wait";
    ASSERT_TRUE(d.runner().next_deadline());
    EXPECT_EQ(*d.runner().next_deadline(), d.clock().now() + 500ms);
    rest(499ms);
    EXPECT_FALSE(shown());
    EXPECT_EQ(page.builds, 0) << "built only when shown";
    rest(1ms);
    ASSERT_TRUE(shown());
    EXPECT_EQ(page.builds, 1);
    EXPECT_EQ(format_bounds(*d.bounds_of("tooltip")), "10,25 80x24");
    rest(1s);
    EXPECT_EQ(page.builds, 1) << "built once per showing";

    d.inject(MouseDown{{10, 5}, MouseButton::Left, 1, {}});
    d.inject(MouseUp{{10, 5}, MouseButton::Left, 1, {}});
    EXPECT_EQ(d.run_until_idle(), 1);
    EXPECT_FALSE(shown());
    rest(2s);
    EXPECT_FALSE(shown()) << "not again until the pointer has left";
    d.move_pointer({10, 30});
    d.frame();
    d.move_pointer({10, 5});
    d.frame();
    rest(500ms);
    EXPECT_TRUE(shown());
}

TEST_F(Tip, ShowsNewTextWhenItsTextChangesWhileShown) {
    d.move_pointer({10, 5});
    d.frame();
    rest(500ms);
    ASSERT_TRUE(shown());
    EXPECT_EQ(d.find("tooltip/tip/t")->element->shown_text(), "Tip");
    page.text = "Another tip";
    d.frame();
    ASSERT_TRUE(shown());
    EXPECT_EQ(d.find("tooltip/tip/t")->element->shown_text(), "Another tip");
    EXPECT_EQ(format_bounds(*d.bounds_of("tooltip")), "10,25 80x24") << "where it stood";
    EXPECT_EQ(page.builds, 2);
    rest(1s);
    EXPECT_EQ(page.builds, 2) << "built again only for new text";
}

TEST_F(Tip, KeptInsideTheWindow) {
    d.move_pointer({95, 15});
    d.frame();
    d.resize({120, 40});
    rest(500ms);
    ASSERT_TRUE(shown());
    EXPECT_EQ(format_bounds(*d.bounds_of("tooltip")), "32,8 80x24");
}

TEST_F(Tip, ANonHoverableOneGoesWhenThePointerLeavesEvenOntoTheTooltip) {
    d.move_pointer({10, 5});
    d.frame();
    rest(500ms);
    ASSERT_TRUE(shown());
    // The tooltip is not hit: the pointer on it is on whatever lies beneath.
    EXPECT_EQ(id_path(*d.element_at({20, 30})), "other");
    d.move_pointer({20, 30});
    EXPECT_EQ(d.run_until_idle(), 1);
    EXPECT_FALSE(shown());
}

TEST_F(Tip, AHoverableOneStaysWhileThePointerIsOnIt) {
    page.hoverable = true;
    d.move_pointer({10, 15});
    d.frame();
    rest(500ms);
    ASSERT_TRUE(shown());
    EXPECT_EQ(format_bounds(*d.bounds_of("tooltip")), "10,35 80x24");
    d.move_pointer({20, 40});
    d.frame();
    EXPECT_TRUE(shown());
    d.move_pointer({200, 150});
    d.frame();
    EXPECT_FALSE(shown());
}

TEST_F(Tip, GoesOnTheWheelAndWhenItsElementIsGone) {
    d.move_pointer({10, 5});
    d.frame();
    rest(500ms);
    ASSERT_TRUE(shown());
    d.inject(ScrollWheel{{10, 5}, 0, -10, {}});
    d.frame();
    EXPECT_FALSE(shown());

    d.move_pointer({10, 30});
    d.frame();
    d.move_pointer({10, 5});
    d.frame();
    rest(500ms);
    ASSERT_TRUE(shown());
    page.drawn = false;
    d.frame();
    EXPECT_FALSE(shown());
    page.drawn = true;
    rest(1s);
    EXPECT_FALSE(shown()) << "the pointer must come to it again";
}

}  // namespace
}  // namespace mv_ui
