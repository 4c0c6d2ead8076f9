// Scroll areas: state by handle, the wheel over nested areas, clipping,
// programmatic scrolling and the offset kept while an area is not drawn.
#include <gtest/gtest.h>

#include "mv_ui/driver.hpp"
#include "mv_ui/scroll.hpp"
#include "support/ui_test_support.hpp"

namespace mv_ui {
namespace {

using testing::format_bounds;

// An outer column area 200 px high holding a 40 px header, an inner area
// 100 px high with 300 px of rows, and 400 px of further content.
struct Page {
    ScrollHandle outer, inner;
    bool inner_drawn = true;

    Element& render() {
        Element& in = div().id("inner").flex_col().h(px(100)).flex_none().overflow_y_scroll().track_scroll(inner).child(
            div().id("rows").flex_col().children(std::initializer_list<AnyElement>{
                div().id("row", 0).h(px(100)), div().id("row", 1).h(px(100)), div().id("row", 2).h(px(100))}));
        Element& content = div().id("content").flex_col().child(div().id("header").h(px(40)).flex_none());
        if (inner_drawn) content.child(in);
        content.child(div().id("tail").h(px(400)).flex_none());
        return div().w(px(300)).h(px(300)).child(
            div().id("outer").flex_col().w(px(300)).h(px(200)).overflow_y_scroll().track_scroll(outer).child(content));
    }
};

struct Fixture : ::testing::Test {
    App app;
    HeadlessDriver d{app, {300, 300}};
    Page page;
    void SetUp() override {
        d.set_root([this](FrameContext&) -> Element& { return page.render(); });
        d.frame();
    }
    void wheel(Point at, float dy, bool lines = false) {
        d.inject(ScrollWheel{at, 0, dy, {}, lines});
        d.frame();
    }
};

TEST_F(Fixture, MeasuresViewportContentAndMaximum) {
    EXPECT_EQ(page.outer.viewport(), (Size{300, 200}));
    EXPECT_EQ(page.outer.content_size(), (Size{300, 540}));
    EXPECT_EQ(page.outer.max_offset(), (Point{0, 340}));
    EXPECT_EQ(page.inner.content_size(), (Size{300, 300}));
    EXPECT_EQ(page.inner.max_offset(), (Point{0, 200}));
}

TEST_F(Fixture, TheWheelMovesTheAreaUnderThePointer) {
    // Over the inner area: only it moves.
    wheel({50, 60}, -30);
    EXPECT_EQ(page.inner.offset().y, 30);
    EXPECT_EQ(page.outer.offset().y, 0);
    EXPECT_EQ(format_bounds(*d.bounds_of("outer/content/inner/rows/row#0")), "0,10 300x100");

    // Over the header (outer only): the outer area moves, and the inner with it.
    wheel({50, 10}, -2, /*lines=*/true);
    EXPECT_EQ(page.outer.offset().y, 40);
    EXPECT_EQ(page.inner.offset().y, 30);
    EXPECT_EQ(format_bounds(*d.bounds_of("outer/content/inner")), "0,0 300x100");
    EXPECT_EQ(format_bounds(*d.bounds_of("outer/content/inner/rows/row#0")), "0,-30 300x100");

    // Up past the start stops at the start.
    wheel({50, 150}, 1000);
    EXPECT_EQ(page.outer.offset().y, 0);
}

TEST_F(Fixture, AnInnerAreaAtItsEndLetsTheOuterOneMove) {
    page.inner.scroll_to({0, 200});
    d.frame();
    wheel({50, 60}, -25);
    EXPECT_EQ(page.inner.offset().y, 200);
    EXPECT_EQ(page.outer.offset().y, 25);
}

TEST_F(Fixture, ContentIsClippedToTheArea) {
    wheel({50, 60}, -30);
    const Element* row0 = d.find("outer/content/inner/rows/row#0")->element;
    EXPECT_EQ(format_bounds(*content_clip(*d.find("outer/content/inner")->element)), "0,40 300x100");
    EXPECT_EQ(format_bounds(*visible_rect(*row0)), "0,40 300x70");
    // The part of row 1 below the inner area is hidden: the pointer there
    // meets the outer content, not the row.
    const Element* below = d.element_at({50, 145});
    ASSERT_NE(below, nullptr);
    EXPECT_NE(id_path(*below), "outer/content/inner/rows/row#1");
    EXPECT_EQ(id_path(*d.element_at({50, 135})), "outer/content/inner/rows/row#1");
    // Rows scrolled out above the outer area's top are not visible at all.
    page.outer.scroll_to({0, 300});
    d.frame();
    EXPECT_FALSE(visible_rect(*d.find("outer/content/inner/rows/row#2")->element));
}

TEST_F(Fixture, ProgrammaticScrollingIsClampedAndTheOffsetOutlivesFramesWithoutTheArea) {
    page.inner.scroll_to({0, 5000});
    EXPECT_EQ(page.inner.offset().y, 200);
    page.inner.scroll_by(0, -50);
    EXPECT_EQ(page.inner.offset().y, 150);

    page.inner_drawn = false;
    d.frame();
    d.frame();
    EXPECT_EQ(page.inner.offset().y, 150);
    page.inner_drawn = true;
    d.frame();
    EXPECT_EQ(page.inner.offset().y, 150);
    EXPECT_EQ(format_bounds(*d.bounds_of("outer/content/inner/rows/row#2")), "0,90 300x100") << "40 px header + 200 px of rows above - 150";
}

TEST(Scroll, ContentUnderTheAreasBorderIsNeitherShownNorHit) {
    App app;
    HeadlessDriver d{app, {200, 200}};
    ScrollHandle handle;
    d.set_root([&](FrameContext&) -> Element& {
        return div().child(div().id("area").w(px(100)).h(px(100)).border(4, kWhite).overflow_y_scroll()
                               .track_scroll(handle).child(div().id("tall").w(px(92)).h(px(300)).flex_none()));
    });
    d.frame();
    handle.scroll_to({0, 50});
    d.frame();
    // Scrolled, the content runs on under the top border, where it is cut.
    EXPECT_EQ(format_bounds(*visible_rect(*d.find("area/tall")->element)), "4,4 92x92");
    EXPECT_EQ(id_path(*d.element_at({50, 2})), "area");
    EXPECT_EQ(id_path(*d.element_at({50, 6})), "area/tall");
}

TEST(Scroll, AWheelListenerThatStopsTheEventKeepsTheAreaStill) {
    App app;
    HeadlessDriver d{app, {100, 100}};
    ScrollHandle h;
    d.set_root([&](FrameContext&) -> Element& {
        return div().id("a").flex_col().h(px(50)).overflow_y_scroll().track_scroll(h).on_scroll_wheel(
            [](const ScrollWheel&, EventContext& cx) { cx.stop_propagation(); }).child(div().h(px(500)).flex_none());
    });
    d.frame();
    ASSERT_EQ(h.max_offset().y, 450);
    d.inject(ScrollWheel{{10, 10}, 0, -20, {}});
    EXPECT_EQ(h.offset().y, 0);
}

TEST(Scroll, AHiddenAxisDoesNotTakeTheWheel) {
    App app;
    HeadlessDriver d{app, {100, 100}};
    ScrollHandle h;
    d.set_root([&](FrameContext&) -> Element& {
        return div().id("a").flex_col().h(px(50)).overflow_hidden().track_scroll(h).child(div().h(px(500)).flex_none());
    });
    d.frame();
    d.inject(ScrollWheel{{10, 10}, 0, -20, {}});
    EXPECT_EQ(h.offset().y, 0);
    h.scroll_to({0, 20});  // the program may still move it
    d.frame();
    EXPECT_EQ(h.offset().y, 20);
}

}  // namespace
}  // namespace mv_ui
