// Surfaces, the value bar and the record of laid-out bounds through the
// headless driver.
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "mv_gui/widgets/style_steps.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "widgets_fixture.hpp"

namespace mv_gui {
namespace {

using namespace mv_ui;
using testing::WidgetWindow;

// A fresh window per case keeps one bar's layout from affecting the next. The row is 200 px wide,
// so a distance in pixels divided by 2 is a percentage of the track.
TEST(widgets_surfaces, ValueBars) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float value;
        bool centred;
        // The fainter 12 marks a value that counts as zero: 0.004 gets 12 and 0.005 gets 15. The
        // size decides, not the sign, so an uncentred -0.006 gets 15 although its fill is empty.
        // NaN counts as zero.
        int track_alpha;          // of 255
        // A centred bar grows from the middle and has half the track for each sign: -0.5 covers
        // half of the left half, from 25 to 50. Values beyond the range stop at the track's end,
        // so 3.0 ends at 100, and NaN gives a fill of no width at its starting point.
        float from, to;           // the fill's extent, % of the track
    };
    const Case cases[] = {
        {0.004f, false, 12, 0, 0.4f},
        {0.005f, false, 15, 0, 0.5f},
        {-0.006f, false, 15, 0, 0},
        {1.7f, false, 15, 0, 100},
        {-0.3f, false, 15, 0, 0},
        {nan, false, 12, 0, 0},
        {-0.5f, true, 15, 25, 50},
        {0.5f, true, 15, 50, 75},
        {3.0f, true, 15, 50, 100},
        {-0.004f, true, 12, 49.8f, 50},
        {nan, true, 12, 50, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "value " << c.value << (c.centred ? " centred" : ""));
        WidgetWindow w;
        w.render = [&](FrameContext&) -> Element& {
            return div().id("row").w(px(200)).flex_row().child(value_bar(c.value, c.centred, kLightAccent));
        };
        w.driver.frame();
        const Element* track = w.find("root/row").element->first_child();
        // The percentages below hold only for this width, so another one ends the test here.
        ASSERT_EQ(track->bounds().width, 200);
        EXPECT_EQ(track->bounds().height, 4);
        EXPECT_NEAR(track->style().background.color.a, float(c.track_alpha) / 255.0f, 1e-6);
        const Element* bar = track->first_child();
        ASSERT_TRUE(bar);
        const Bounds b = bar->bounds();
        ASSERT_TRUE(std::isfinite(b.x) && std::isfinite(b.width));
        // The tolerance is 0.01 of a percent, or 0.02 px here, fine enough to tell the 0.8 px fill
        // of 0.004 from the 1 px fill of 0.005.
        EXPECT_NEAR((b.x - track->bounds().x) / 2, c.from, 0.01);
        EXPECT_NEAR((b.x + b.width - track->bounds().x) / 2, c.to, 0.01);
        EXPECT_EQ(b.height, 4);
        const Element* tick = bar->next_sibling();
        EXPECT_EQ(tick != nullptr, c.centred);
        if (tick) {
            EXPECT_EQ(tick->bounds().x - track->bounds().x, 100);
            // The tick is 8 px tall on a 4 px track, so starting 2 px above leaves it 2 px below
            // as well.
            EXPECT_EQ(tick->bounds().y - track->bounds().y, -2);
            EXPECT_EQ(tick->bounds().height, 8);
        }
    }
}

TEST(widgets_surfaces, RecordedBoundsAreFoundTheNextFrameAndGoneTwoFramesLater) {
    WidgetWindow w;
    auto states = std::make_shared<FrameStates>();
    bool drawn = true;
    std::optional<Bounds> seen_while_building;
    w.render = [&](FrameContext& cx) -> Element& {
        // This runs before the current frame is laid out, so it can only find what an earlier
        // frame recorded.
        seen_while_building = lookup_frame_state(*states, cx.frame_number(), "menu:x");
        Element& anchor = div().id("anchor").w(px(120)).h(px(40)).border(2, kHairline).p(px(5));
        // Leaving out this child stops the recording while the anchor itself is still drawn.
        if (drawn) anchor.child(record_frame_state(states, cx.frame_number(), "menu:x"));
        return anchor;
    };
    w.driver.frame();
    EXPECT_FALSE(seen_while_building) << "recorded during layout, after the build";
    const Bounds box = w.bounds("root/anchor");
    // The recorded box lies inside the 2 px border but still includes the 5 px padding: an anchor
    // of 120 by 40 records 116 by 36.
    const Bounds inside{box.x + 2, box.y + 2, box.width - 4, box.height - 4};
    const std::uint64_t recorded = w.driver.frame_number();
    EXPECT_EQ(lookup_frame_state(*states, recorded, "menu:x"), inside);

    drawn = false;
    w.driver.frame();
    EXPECT_EQ(seen_while_building, inside) << "the build of the next frame sees the last one's bounds";
    // An entry still counts when it is one frame old; at two frames the same lookup gives nothing.
    EXPECT_EQ(lookup_frame_state(*states, recorded + 1, "menu:x"), inside);
    w.driver.frame();
    EXPECT_FALSE(lookup_frame_state(*states, recorded + 2, "menu:x"));
    EXPECT_FALSE(seen_while_building);
    // The entry is hidden by its age alone, so the map keeps one entry for each key ever recorded.
    EXPECT_EQ(states->size(), 1u) << "entries are never removed";
    EXPECT_FALSE(lookup_frame_state(*states, recorded, "menu:y"));
}

// Translucent only over a blur: without one, text behind a menu competed
// with the menu's own.
TEST(widgets_surfaces, ThePopoverFillIsTranslucentOnlyOverADrawnBlur) {
    struct Case {
        bool opaque;
        bool blur;
        float alpha;
    };
    // Opaque wins whatever the blur says. Otherwise the fill is about 0.72 over a blur and about
    // 0.98 without one.
    const Case cases[] = {
        {true, false, 1.0f},
        {true, true, 1.0f},
        {false, true, 184.0f / 255.0f},
        {false, false, 250.0f / 255.0f},
    };
    for (const Case& c : cases) EXPECT_NEAR(popover_fill_alpha(c.opaque, c.blur), c.alpha, 1e-6) << c.opaque << c.blur;
}

TEST(widgets_surfaces, ThePopoverIsOpaqueExactlyWhenTheWindowIs) {
    for (bool opaque : {true, false}) {
        SCOPED_TRACE(opaque ? "opaque" : "translucent");
        // The setting belongs to no single window and is read when the panel is built, so it has
        // to be in place before the frame is drawn.
        set_opaque_window(opaque);
        WidgetWindow w;
        w.render = [&](FrameContext&) -> Element& { return popover_panel().id("pop").size(px(100)); };
        w.driver.frame();
        const Style& s = w.style("root/pop");
        // The expected value uses the build's own blur constant, so the check holds whether or not
        // a blur is drawn.
        EXPECT_NEAR(s.background.color.a, popover_fill_alpha(opaque, kBackdropBlurDrawn), 1e-6);
        ASSERT_EQ(s.shadows.size(), 3u);
        EXPECT_TRUE(s.shadows[0].inset);
        EXPECT_EQ(s.shadows[0].offset_y, 1);
        EXPECT_EQ(s.shadows[1].blur, 40);
        EXPECT_EQ(s.shadows[1].offset_y, 16);
        EXPECT_EQ(s.shadows[2].spread, 1);
        EXPECT_FALSE(s.shadows[2].inset);
    }
    // The setting outlives the windows of this test, so it is put back for the tests that run
    // after it.
    set_opaque_window(false);
}

TEST(widgets_surfaces, TheCardHasItsOklabGradientAndInsetTopLine) {
    WidgetWindow w;
    w.render = [&](FrameContext&) -> Element& { return card().id("card").size(px(100)); };
    w.driver.frame();
    const Style& s = w.style("root/card");
    EXPECT_EQ(s.background.kind, Fill::Kind::LinearGradient);
    EXPECT_EQ(s.background.space, ColorSpace::Oklab);
    EXPECT_EQ(s.background.angle_deg, 180);
    EXPECT_EQ(s.background.from.color, rgb(21, 22, 27));
    EXPECT_EQ(s.background.to.color, rgb(17, 18, 22));
    ASSERT_EQ(s.shadows.size(), 1u);
    EXPECT_TRUE(s.shadows[0].inset);
    EXPECT_EQ(s.shadows[0].offset_y, 1);
    // With no blur, an inset shadow moved by 1 px shows as a sharp line along one edge.
    EXPECT_EQ(s.shadows[0].blur, 0);
    EXPECT_EQ(s.shadows[0].color, white_alpha(15));
}

}  // namespace
}  // namespace mv_gui
