// Trees shaped like the window's pages, laid out headless and compared with
// golden dumps under tests/data/fixtures/ (MIRAVA_UPDATE_GOLDEN=1 rewrites
// them). The bounds that matter are also checked by hand.
#include <string>

#include <gtest/gtest.h>

#include "mv_ui/driver.hpp"
#include "support/ui_test_support.hpp"

namespace mv_ui {
namespace {

using testing::expect_golden;
using testing::format_bounds;

// A missing path records a failure with the whole dump and yields a rectangle of -1s, so the test
// carries on and the comparison fails too. ASSERT cannot be used here because the function returns
// a value.
Bounds bounds(const HeadlessDriver& d, std::string_view path) {
    auto b = d.bounds_of(path);
    EXPECT_TRUE(b.has_value()) << path << "\n" << d.dump();
    return b.value_or(Bounds{-1, -1, -1, -1});
}

// Both sides are compared as text, so a failure prints readable rectangles, and fractions such as
// 68.88 are compared at the precision format_bounds prints.
#define EXPECT_BOUNDS(driver, path, x, y, w, h) \
    EXPECT_EQ(format_bounds(bounds(driver, path)), format_bounds({x, y, w, h})) << (driver).dump()

struct TitleBar {
    bool maximised = false;

    // flex_none holds the button at 46 px however narrow the row gets; the room is taken from the
    // drag area instead.
    static Element& window_button(const char* id, const char* glyph) {
        return div().id(id).w(px(46)).h_full().flex_none().items_center().justify_center()
            .text_size(10).text_color(rgb(149, 156, 170))
            .hover([](Style& s) { s.background = solid(rgba(255, 255, 255, 13 / 255.0f)); })
            .child(glyph);
    }

    Element& render(FrameContext&) {
        return div().flex_col().child(
            div().id("titlebar").w_full().h(px(44)).flex_none().items_center()
                .child(div().id("titlebar-drag").flex_1().min_w(px(0)).h_full().items_center()
                           .gap(rem(0.5f)).pad_x(rem(1.5f)).text_size(13)
                           .child(div().id("pill").pad_x(px(10)).h(px(24)).rounded_full().items_center()
                                      .child("Demo")))
                .child(window_button("win-min", "\xEE\xA4\xA1"))
                .child(window_button("win-max", maximised ? "\xEE\xA4\xA3" : "\xEE\xA4\xA2"))
                .child(window_button("win-close", "\xEE\xA3\xBB")));
    }
};

TEST(Fixtures, TitleRowWithGrowingDragAreaAndThreeButtons) {
    App app;
    auto view = app.new_view<TitleBar>();
    HeadlessDriver d(app, {960, 600});
    d.set_root(view);
    d.frame();
    EXPECT_BOUNDS(d, "titlebar", 0, 0, 960, 44);
    EXPECT_BOUNDS(d, "titlebar/titlebar-drag", 0, 0, 822, 44);
    EXPECT_BOUNDS(d, "titlebar/win-min", 822, 0, 46, 44);
    EXPECT_BOUNDS(d, "titlebar/win-max", 868, 0, 46, 44);
    EXPECT_BOUNDS(d, "titlebar/win-close", 914, 0, 46, 44);
    // 24 px of padding before the pill, centred in the 44 px row.
    EXPECT_BOUNDS(d, "titlebar/titlebar-drag/pill", 24, 10, 46, 24);
    expect_golden("fixtures/title_bar.txt", d.dump());

    // Going through app.update is what makes the view draw again; the count of 1 shows that a
    // single frame settles it. The golden dump above was taken before this change.
    app.update(view, [](TitleBar& t, Context<TitleBar>&) { t.maximised = true; });
    EXPECT_EQ(d.run_until_idle(), 1);
    // Looked up after the frame, because render builds new elements and a pointer from the earlier
    // frame would not show the new glyph.
    const Element* max = d.find("titlebar/win-max")->element;
    EXPECT_EQ(max->first_child()->text(), "\xEE\xA4\xA3");
}

// `v` is a fraction, turned into a percentage of the track's width: 0.42 of a 164 px track gives a
// 68.88 px fill. It is not clamped here, so callers pass 0 to 1.
Element& value_bar(float v) {
    return div().flex_1().min_w(px(72)).h(px(4)).rounded_full().relative()
        .bg(rgba(255, 255, 255, 15 / 255.0f))
        .child(div().id("fill").h_full().w(pct(v * 100)).rounded_full().bg(rgb(230, 232, 237)));
}

TEST(Fixtures, LiveRowWithCutNameGrowingMiddleAndValueCell) {
    App app;
    HeadlessDriver d(app, {400, 100});
    d.set_root([](FrameContext&) -> Element& {
        return div().flex_col().p(px(8)).text_size(12).child(
            div().id("row:EyeSquintLeft").relative().h(px(26)).pad_x(rem(0.5f)).items_center().gap_x(rem(0.75f))
                .rounded(6).corner_smoothing(0.6f).cursor(Cursor::Pointer)
                .child(div().id("name").w(px(128)).flex_none().overflow_hidden().truncate()
                           .child("EyeSquintLeftVeryLongName"))
                .child(div().id("bar").flex_1().child(value_bar(0.42f)))
                .child(div().id("value").w(px(52)).flex_none().tabular_figures()
                           .text_align(TextAlign::Right).child("0.42")));
    });
    d.frame();
    EXPECT_BOUNDS(d, "row:EyeSquintLeft", 8, 8, 384, 26);
    // Items are centred: the 15 px name line sits 5.5 px down.
    EXPECT_BOUNDS(d, "row:EyeSquintLeft/name", 16, 13.5f, 128, 15);
    // The row is 384 px wide, less 2 * 8 padding, 128 for the name, 52 for the value and two 12 px
    // gaps, which leaves 164. The start is 16 + 128 + 12 = 156, and the 4 px bar is centred at 8 +
    // (26 - 4) / 2 = 19.
    EXPECT_BOUNDS(d, "row:EyeSquintLeft/bar", 156, 19, 164, 4);
    EXPECT_BOUNDS(d, "row:EyeSquintLeft/bar/fill", 156, 19, 68.88f, 4);
    EXPECT_BOUNDS(d, "row:EyeSquintLeft/value", 332, 13.5f, 52, 15);
    const Element* name = d.find("row:EyeSquintLeft/name")->element;
    // At 6 px a character, 128 px hold 21 characters: 20 letters and the mark that shows the cut.
    EXPECT_EQ(name->first_child()->shown_text(), "EyeSquintLeftVeryLon\xE2\x80\xA6");
    EXPECT_TRUE(d.find("row:EyeSquintLeft/value")->text_style->tabular_figures);
    // Right-aligned figures get the whole cell to align in.
    EXPECT_EQ(format_bounds(d.find("row:EyeSquintLeft/value")->element->first_child()->bounds()),
              format_bounds({332, 13.5f, 52, 15}));
    expect_golden("fixtures/live_row.txt", d.dump());
}

TEST(Fixtures, TilesWrapWithSeparateRowAndColumnGaps) {
    App app;
    HeadlessDriver d(app, {300, 200});
    d.set_root([](FrameContext&) -> Element& {
        // Three tiles need 3 * 90 + 2 * 8 = 286 of the 300 px; a fourth would need 384, so it
        // wraps. The second row starts at 40 + 12 = 52 and the box ends at 92.
        Element& tiles = div().id("tiles").flex_wrap().gap_x(px(8)).gap_y(px(12));
        for (std::uint32_t i = 0; i < 5; ++i) {
            tiles.child(div().id("tile", i).w(px(90)).h(px(40)).child(text("metric")));
        }
        // Stretch gives the wrapping box the full 300 px.
        return div().flex_col().items(Align::Stretch).child(tiles);
    });
    d.frame();
    EXPECT_BOUNDS(d, "tiles", 0, 0, 300, 92);
    EXPECT_BOUNDS(d, "tiles/tile#2", 196, 0, 90, 40);
    EXPECT_BOUNDS(d, "tiles/tile#3", 0, 52, 90, 40);
    EXPECT_BOUNDS(d, "tiles/tile#4", 98, 52, 90, 40);
    expect_golden("fixtures/tiles.txt", d.dump());
}

// The segmented control as the widget set builds it: a padded, bordered
// track whose first child is the sliding highlight.
Element& segmented_control(const char* id, std::uint32_t count, float option_width, float v) {
    std::string seg = std::string(id) + "-seg";
    // The 6 px beyond the options are the 1 px border and 2 px padding on both sides. The
    // highlight is absolute, so it takes no room and the options added later start at the same
    // inner edge.
    return div().relative().flex_row().flex_none().p(px(2)).border(1, rgba(255, 255, 255, 18 / 255.0f))
        .rounded(8).bg(rgb(8, 9, 11)).w(px(float(count) * option_width + 6))
        .child(div().id(seg).absolute().top(px(2)).left(px(2 + option_width * v)).h(px(24)).w(px(option_width))
                   .rounded(6).bg(rgb(36, 38, 44)));
}

// The width must equal the control's option_width, and the height the highlight's 24 px, or the
// highlight would not cover the option exactly.
Element& segment_option(const char* id, const char* label, float width) {
    return div().id(id).w(px(width)).h(px(24)).flex_none().items_center().justify_center().text_size(13)
        .child(label);
}

TEST(Fixtures, SegmentedControlOfTwo76PxOptions) {
    App app;
    HeadlessDriver d(app, {300, 100});
    float v = 0;
    // `v` is captured by reference, so assigning it and drawing another frame is enough to move
    // the highlight.
    d.set_root([&v](FrameContext&) -> Element& {
        return div().flex_col().items(Align::Start).p(px(10)).child(
            segmented_control("show", 2, 76, v)
                .child(segment_option("show-all", "All", 76))
                .child(segment_option("show-moving", "Moving", 76)));
    });
    d.frame();
    // The track has no path of its own and is reached through its highlight. It measures 2 * 76 +
    // 6 = 158 by 24 + 6 = 30.
    const Element* track = d.find("show-seg")->element->parent();
    EXPECT_EQ(format_bounds(track->bounds()), format_bounds({10, 10, 158, 30}));
    EXPECT_BOUNDS(d, "show-seg", 13, 13, 76, 24);
    EXPECT_BOUNDS(d, "show-all", 13, 13, 76, 24);
    EXPECT_BOUNDS(d, "show-moving", 89, 13, 76, 24);
    v = 1;
    d.frame();
    // One option further: 10 outer padding + 1 border + 2 offset + 76 = 89, the same box as the
    // second option.
    EXPECT_BOUNDS(d, "show-seg", 89, 13, 76, 24);
    expect_golden("fixtures/segmented_control.txt", d.dump());
}

TEST(Fixtures, SwitchKnobPlacedAtLeft2Plus16V) {
    App app;
    HeadlessDriver d(app, {100, 60});
    float v = 0.5f;
    d.set_root([&v](FrameContext&) -> Element& {
        return div().p(px(10)).items(Align::Start).child(
            div().id("live-moving").relative().flex_none().w(px(38)).h(px(22)).rounded_full()
                .child(div().id("live-moving-knob").absolute().top(px(2)).left(px(2 + 16 * v)).size(px(18))
                           .rounded_full().shadows({{rgba(0, 0, 0, 0.4f), 0, 1, 2, 0, false}})));
    });
    for (float value : {0.0f, 0.5f, 1.0f}) {
        v = value;
        d.frame();
        EXPECT_BOUNDS(d, "live-moving/live-moving-knob", 10 + 2 + 16 * value, 12, 18, 18);
    }
    // The loop leaves `v` at 1, so the halfway state is drawn again for the golden dump.
    v = 0.5f;
    d.frame();
    expect_golden("fixtures/switch_knob.txt", d.dump());
}

TEST(Fixtures, BannerSlidesInWithNegativeTopMargin) {
    App app;
    HeadlessDriver d(app, {400, 200});
    float t = 0.25f;
    d.set_root([&t](FrameContext&) -> Element& {
        return div().flex_col()
            .child(div().id("header").h(px(20)))
            .child(div().id("banner").h(px(32)).mt(px(-4 * (1 - t))).opacity(t))
            .child(div().id("body").grow());
    });
    d.frame();
    EXPECT_BOUNDS(d, "banner", 0, 17, 400, 32);
    EXPECT_BOUNDS(d, "body", 0, 49, 400, 151);
    expect_golden("fixtures/banner.txt", d.dump());
    t = 1;
    d.frame();
    EXPECT_BOUNDS(d, "banner", 0, 20, 400, 32);
}

// One rem is 16 px in these fixtures: 20 px of padding on top, 24 at the sides, 32 below, and 16
// between cards.
Element& page_column() {
    return div().id("page").flex_col().w_full().max_w(px(860)).pt(rem(1.25f)).pr(rem(1.5f)).pb(rem(2)).pl(rem(1.5f))
        .gap(rem(1));
}

TEST(Fixtures, PageColumnOfAtMost860PxWithRemPadding) {
    App app;
    HeadlessDriver d(app, {1200, 400});
    d.set_root([](FrameContext&) -> Element& {
        return div().flex_col().items_center().child(
            page_column().child(div().id("card", 0).h(px(100))).child(div().id("card", 1).h(px(100))));
    });
    d.frame();
    // Centred at (1200 - 860) / 2 = 170. The height is 20 + 100 + 16 + 100 + 32 = 268, and the
    // cards get 860 - 48 = 812 px.
    EXPECT_BOUNDS(d, "page", 170, 0, 860, 268);
    EXPECT_BOUNDS(d, "page/card#0", 194, 20, 812, 100);
    EXPECT_BOUNDS(d, "page/card#1", 194, 136, 812, 100);
    expect_golden("fixtures/page_column.txt", d.dump());
    // Below 860 px the maximum no longer applies, so the page fills the 600 px window and the
    // cards shrink to 552.
    d.resize({600, 400});
    d.frame();
    EXPECT_BOUNDS(d, "page", 0, 0, 600, 268);
    EXPECT_BOUNDS(d, "page/card#1", 24, 136, 552, 100);
}

TEST(Fixtures, MinWidthZeroChildShrinksWhereAnUnconstrainedOneOverflows) {
    App app;
    HeadlessDriver d(app, {300, 60});
    d.set_root([](FrameContext&) -> Element& {
        auto row = [](const char* id, bool min_zero) -> Element& {
            Element& label = div().id("label").grow().child("a-long-unbreakable-identifier-text");
            // A flex item does not shrink below its min-content width by default. The zero minimum
            // lifts that limit, and truncate then cuts the text to the width that is left.
            if (min_zero) label.min_w(px(0)).overflow_hidden().truncate();
            return div().id(id).w(px(200)).text_size(12).line_height(16)
                .child(label)
                .child(div().id("unit").w(px(60)).flex_none().child("units"));
        };
        return div().flex_col().items(Align::Start).child(row("overflowing", false)).child(row("shrinking", true));
    });
    d.frame();
    // 34 characters at 6 px: 204 px of min-content.
    EXPECT_BOUNDS(d, "overflowing/label", 0, 0, 204, 16);
    // The unit is pushed to 204 and ends at 264, outside its 200 px row. In the shrinking row the
    // label gets 200 - 60 = 140 px, which holds 22 characters and the cut mark.
    EXPECT_BOUNDS(d, "overflowing/unit", 204, 0, 60, 16);
    EXPECT_BOUNDS(d, "shrinking/label", 0, 16, 140, 16);
    EXPECT_BOUNDS(d, "shrinking/unit", 140, 16, 60, 16);
    EXPECT_EQ(d.find("shrinking/label")->element->first_child()->shown_text(),
              "a-long-unbreakable-ide\xE2\x80\xA6");
    expect_golden("fixtures/min_width_zero.txt", d.dump());
}

}  // namespace
}  // namespace mv_ui
