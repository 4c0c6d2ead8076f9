// Buttons, chips, switches and segmented controls through the headless
// driver: sizes, looks by state, transitions and springs on the fake clock,
// and the keyboard focus ring.
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_gui/widgets/controls.hpp"
#include "mv_gui/widgets/page_elements.hpp"
#include "widgets_fixture.hpp"

namespace mv_gui {
namespace {

using namespace mv_ui;
using testing::expect_color_near;
using testing::WidgetWindow;
using namespace std::chrono_literals;

// One frame at 60 a second, rounded to the nanosecond.
constexpr auto kFrame60 = std::chrono::nanoseconds(16'666'667);

// The highlight's left edge measured from inside the track's 1 px border.
float highlight_offset(const WidgetWindow& w, std::string_view path) {
    // The track is reached through the highlight's parent because it has no id, and so no path to
    // find it by.
    const Element* h = w.find(path).element;
    return h->bounds().x - (h->parent()->bounds().x + 1);
}

// Measured from the track's outer edge, unlike highlight_offset, and tied to a switch with the id
// "sw".
float knob_offset(const WidgetWindow& w) {
    return w.bounds("root/sw/sw-knob").x - w.bounds("root/sw").x;
}

// The numbers follow from two options of 76: the highlight rests 2 px inside the border, so the
// track is 2 * 76 + 2 * (1 + 2) = 158 wide, and the second option's offset is 2 + 76 = 78.
TEST(widgets_controls, TwoOptionsMeasureAndTheHighlightSlidesToTheSecond) {
    WidgetWindow w;
    std::uint32_t selected = 0;
    w.render = [&](FrameContext&) -> Element& {
        return segmented_control("show", 2, 76, selected)
            .child(segment_option("show-all", "All", 76, selected == 0))
            .child(segment_option("show-moving", "Moving", 76, selected == 1));
    };
    w.driver.frame();
    const Element* track = w.find("root/show-seg").element->parent();
    EXPECT_EQ(track->element_id(), ElementId{}) << "the track carries no id";
    EXPECT_EQ(track->bounds().width, 158);
    EXPECT_EQ(track->bounds().height, 30);
    EXPECT_EQ(highlight_offset(w, "root/show-seg"), 2);
    // At rest the highlight covers its option exactly.
    EXPECT_EQ(w.bounds("root/show-seg").x, w.bounds("root/show-all").x);

    selected = 1;
    std::vector<float> path;
    // This frame sees the new selection without moving the clock, so the slide starts here and the
    // next frame is 1/60 s into it.
    w.driver.frame();
    w.frame_after(kFrame60);
    path.push_back(highlight_offset(w, "root/show-seg"));
    w.driver.run_animations(kFrame60);
    path.push_back(highlight_offset(w, "root/show-seg"));
    EXPECT_GT(path.front(), 2);
    EXPECT_LT(path.front(), 78) << "it slides, it does not jump";
    EXPECT_NEAR(path.back(), 78, 0.01);
    EXPECT_NEAR(w.bounds("root/show-seg").x, w.bounds("root/show-moving").x, 0.01);
}

// With three options of 50 the ends of the travel are 2 and 2 + 2 * 50 = 102. The selection is
// turned back while the highlight is between them.
TEST(widgets_controls, ASelectionChangeMidMotionTurnsBackFromWhereTheHighlightIs) {
    WidgetWindow w;
    std::uint32_t selected = 0;
    w.render = [&](FrameContext&) -> Element& { return segmented_control("c", 3, 50, selected); };
    w.driver.frame();
    selected = 2;
    // Four frames are about 67 ms, short of the end of the motion. The two ASSERTs below make sure
    // of that, since turning back from a finished move would test something else.
    for (int i = 0; i < 4; ++i) w.frame_after(kFrame60);
    const float mid = highlight_offset(w, "root/c-seg");
    ASSERT_GT(mid, 2);
    ASSERT_LT(mid, 102);
    selected = 0;
    w.frame_after(kFrame60);
    const float next = highlight_offset(w, "root/c-seg");
    // Just a lower bound: the highlight may still move on a little before it turns, but one frame
    // must not throw it back by 20 px.
    EXPECT_GT(next, mid - 20) << "no jump back to the start";
    w.driver.run_animations(kFrame60);
    EXPECT_NEAR(highlight_offset(w, "root/c-seg"), 2, 0.01);
}

// The knob's position over time, sampled every sixth of a second, at a
// given frame rate.
std::vector<float> knob_path(std::chrono::nanoseconds frame, int frames_per_sample) {
    WidgetWindow w;
    bool on = false;
    w.render = [&](FrameContext&) -> Element& { return toggle_switch("sw", on); };
    w.driver.frame();
    // The rest position comes first, then four timed samples and the settled position, six in all.
    std::vector<float> samples{knob_offset(w)};
    on = true;
    // The change is seen with the clock unmoved, so the timed samples count from the same moment
    // at either frame rate.
    w.driver.frame();
    for (int s = 0; s < 4; ++s) {
        for (int f = 0; f < frames_per_sample; ++f) w.frame_after(frame);
        samples.push_back(knob_offset(w));
    }
    w.driver.run_animations(frame);
    samples.push_back(knob_offset(w));
    return samples;
}

// Five frames at 30 a second and 24 at 144 a second both last a sixth of a second, so equal
// indices compare equal times. A motion that advanced by a fixed step per frame would drift apart
// here. The 0.05 px allowance leaves room for rounding in the steps.
TEST(widgets_controls, TheKnobRunsFromTwoToEighteenAlikeAtThirtyAndAtOneFortyFourFramesASecond) {
    const auto at30 = knob_path(std::chrono::nanoseconds(1'000'000'000 / 30), 5);
    const auto at144 = knob_path(std::chrono::nanoseconds(1'000'000'000 / 144), 24);
    ASSERT_EQ(at30.size(), at144.size());
    EXPECT_EQ(at30.front(), 2);
    EXPECT_NEAR(at30.back(), 18, 0.01);
    // The first timed sample has to lie between the ends, or the comparison below could pass on
    // resting positions alone.
    EXPECT_GT(at30[1], 2);
    EXPECT_LT(at30[1], 18);
    for (std::size_t i = 0; i < at30.size(); ++i) EXPECT_NEAR(at30[i], at144[i], 0.05) << "sample " << i;
}

// At 70 of 140 ms the fill is the plain mean of both ends: (42 + 230) / 2 = 136, (44 + 232) / 2 =
// 138 and (51 + 237) / 2 = 144.
TEST(widgets_controls, TheTrackFadesOverOneHundredFortyMillisecondsAndLosesItsRing) {
    WidgetWindow w;
    bool on = false;
    w.render = [&](FrameContext&) -> Element& { return toggle_switch("sw", on); };
    w.driver.frame();
    expect_color_near(w.fill("root/sw"), rgb(42, 44, 51));
    EXPECT_EQ(w.style("root/sw").shadows.size(), 1u);
    on = true;
    w.driver.frame();
    w.frame_after(70ms);
    expect_color_near(w.fill("root/sw"), rgb(136, 138, 144), 0.005f);
    // The ring does not fade with the fill: it is already gone halfway through.
    EXPECT_TRUE(w.style("root/sw").shadows.empty());
    w.frame_after(70ms);
    expect_color_near(w.fill("root/sw"), rgb(230, 232, 237));
    EXPECT_EQ(w.style("root/sw/sw-knob").background.color, rgb(11, 12, 15));
}

// The four buttons share one label, so a difference in width could come only from the kind. They
// also go through three ways of making a button; the numbered id shows up in the path as
// "subtle#3".
TEST(widgets_controls, EveryButtonKindHasThePrimarySize) {
    WidgetWindow w;
    w.render = [&](FrameContext&) -> Element& {
        return div().flex_col()
            .child(button("primary", "Remove", ButtonKind::Primary))
            .child(button("secondary", "Remove", ButtonKind::Secondary))
            .child(button_with_id(ElementId{"subtle", 3}, "Remove", ButtonKind::Subtle))
            .child(button_with_label("danger", "Remove", ButtonKind::Danger));
    };
    w.driver.frame();
    const Bounds primary = w.bounds("root/primary");
    EXPECT_EQ(primary.height, 30);
    for (const char* path : {"root/secondary", "root/subtle#3", "root/danger"}) {
        const Bounds b = w.bounds(path);
        EXPECT_EQ(b.width, primary.width) << path;
        EXPECT_EQ(b.height, primary.height) << path;
        EXPECT_EQ(w.style(path).border_widths.left, 1) << path;
    }
    // The danger button's border is there at full width but transparent at rest, which is how it
    // keeps the same size as the others.
    EXPECT_EQ(w.style("root/danger").border_colors.top.a, 0);
}

TEST(widgets_controls, AChipFadesItsFillOverOneHundredMillisecondsWhileItsTextChangesAtOnce) {
    WidgetWindow w;
    bool on = false;
    w.render = [&](FrameContext&) -> Element& { return chip("chip", "Eyes", on, true); };
    w.driver.frame();
    EXPECT_EQ(w.find("root/chip").text_style->color, rgb(149, 156, 170));
    on = true;
    w.driver.frame();
    // The text colour has no transition, so it is the new one in the same frame that sees the
    // change.
    EXPECT_EQ(w.find("root/chip").text_style->color, rgb(236, 238, 243));
    w.frame_after(50ms);
    // The fill fades in from nothing by its alpha: halfway it has the final colour at alpha 0.5,
    // not a darker mix with black.
    expect_color_near(w.fill("root/chip"), rgba(36, 38, 44, 0.5f));
    w.frame_after(50ms);
    expect_color_near(w.fill("root/chip"), rgb(36, 38, 44));
}

// Halfway colours are the means of rest and hover: (28 + 36) / 2 = 32, (29 + 38) / 2 = 33.5 and
// (34 + 44) / 2 = 39. The tolerance of 0.005 covers the half step in green, which is about 0.002.
TEST(widgets_controls, HoverFadesInAndOutOnTheButtonsFillAndBorder) {
    WidgetWindow w;
    w.render = [&](FrameContext&) -> Element& { return button("b", "Cancel", ButtonKind::Secondary); };
    w.driver.frame();
    w.driver.move_pointer(*w.driver.centre_of("root/b"));
    w.driver.frame();
    w.frame_after(50ms);
    expect_color_near(w.fill("root/b"), rgb(32, 33, 39), 0.005f);
    EXPECT_NEAR(w.style("root/b").border_colors.top.a, (31 + 42) / 2.0f / 255.0f, 0.005f);
    // 110 ms in all, past the end of the 100 ms fade, so the fill must have come to rest.
    w.frame_after(60ms);
    expect_color_near(w.fill("root/b"), rgb(36, 38, 44));
    // A point clear of the button, so the same fade runs backwards to the resting fill.
    w.driver.move_pointer({590, 290});
    w.driver.frame();
    w.frame_after(50ms);
    expect_color_near(w.fill("root/b"), rgb(32, 33, 39), 0.005f);
    w.frame_after(60ms);
    expect_color_near(w.fill("root/b"), rgb(28, 29, 34));
}

// Tells the keyboard focus ring from a control's other shadows by inset, spread and colour
// together. The colour must match exactly, so a ring partway through a fade would not count.
bool has_ring(const Style& s) {
    for (const BoxShadow& sh : s.shadows) {
        if (sh.inset && sh.spread == 2 && sh.color == rgba(230, 232, 237, 0.8f)) return true;
    }
    return false;
}

TEST(widgets_controls, AClickShowsNoRingWhileTabDoes) {
    WidgetWindow w;
    w.render = [&](FrameContext&) -> Element& {
        return div().flex_row()
            .child(button("b", "Save", ButtonKind::Primary))
            .child(toggle_switch("sw", false));
    };
    w.driver.frame();
    ASSERT_TRUE(w.driver.click("root/b"));
    w.driver.frame();
    // Focus is checked first: if the click had not focused anything, the missing ring would prove
    // nothing.
    EXPECT_TRUE(w.driver.dispatcher().focused_element());
    EXPECT_FALSE(has_ring(w.style("root/b")));
    // Tab moves on from the clicked button to the switch, the next control in the row.
    w.driver.press_key("tab");
    w.driver.frame();
    EXPECT_TRUE(has_ring(w.style("root/sw")));
    // The switch keeps its own inset ring beside the focus ring.
    EXPECT_EQ(w.style("root/sw").shadows.size(), 2u);
}

TEST(widgets_controls, ADisabledChipIsFadedAndInertYetTakesFocusAndShowsTheRing) {
    WidgetWindow w;
    w.render = [&](FrameContext&) -> Element& { return chip("chip", "Head", false, false); };
    w.driver.frame();
    w.driver.move_pointer(*w.driver.centre_of("root/chip"));
    // The press is injected by itself, without its release, so the chip can be looked at while the
    // button is held down.
    MouseDown press;
    press.position = *w.driver.centre_of("root/chip");
    w.driver.inject(press);
    w.driver.frame();
    // Twice the length of the chip's fade, so a hover or pressed fill would be fully visible by
    // now.
    w.frame_after(200ms);
    EXPECT_EQ(w.style("root/chip").opacity, 0.45f);
    EXPECT_EQ(w.style("root/chip").cursor, Cursor::Default);
    EXPECT_EQ(w.driver.dispatcher().cursor(), Cursor::Default);
    EXPECT_EQ(w.style("root/chip").background.color.a, 0) << "no hover or pressed fill";
    EXPECT_EQ(w.find("root/chip").text_style->color, rgb(149, 156, 170));
    MouseUp release;
    release.position = press.position;
    w.driver.inject(release);
    // Focus is dropped so that the Tab below has to reach the chip by itself; focus left over from
    // the press would spoil the check.
    w.driver.dispatcher().blur();
    w.driver.press_key("tab");
    w.driver.frame();
    EXPECT_TRUE(has_ring(w.style("root/chip")));
}

// The last argument turns the hover fill from a faint white into a faint red, and the text from
// kLightText to kDanger.
TEST(widgets_controls, ADangerIconButtonTurnsRedOnHover) {
    WidgetWindow w;
    w.render = [&](FrameContext&) -> Element& {
        return div().flex_row().child(icon_button("del", "\uE74D", true)).child(icon_button("add", "\uE710", false));
    };
    w.driver.frame();
    EXPECT_EQ(w.bounds("root/del").width, 28);
    for (const char* path : {"root/del", "root/add"}) {
        w.driver.move_pointer(*w.driver.centre_of(path));
        w.driver.frame();
        w.frame_after(150ms);
    }
    // The pointer now rests on "add"; "del" was left and faded back.
    expect_color_near(w.fill("root/add"), white_alpha(13));
    EXPECT_EQ(w.find("root/add").text_style->color, kLightText);
    w.driver.move_pointer(*w.driver.centre_of("root/del"));
    w.driver.frame();
    w.frame_after(150ms);
    expect_color_near(w.fill("root/del"), rgba(240, 86, 91, 0.10f));
    EXPECT_EQ(w.find("root/del").text_style->color, kDanger);
    EXPECT_EQ(w.find("root/del").element->first_child()->first_child()->text_style().color, kDanger)
        << "the glyph takes the button's colour";
}

TEST(widgets_controls, PageElementsLayOutAsDrawn) {
    WidgetWindow w({900, 400});
    // One short and one long text: at the 200 px given below, the second needs more lines than the
    // first.
    const std::array<std::string, 2> steps = {"Open the app.", "Turn streaming on and come back to this window."};
    w.render = [&](FrameContext&) -> Element& {
        return page_column().id("col")
            .child(numbered_steps(steps).id("steps").w(px(200)))
            .child(div().id("marks").flex_row().child(radio_mark(true)).child(radio_mark(false)));
    };
    w.driver.frame();
    EXPECT_EQ(w.bounds("root/col").width, 860);
    // The rows carry no ids of their own, so they are reached by walking the tree from the list.
    const Element* second = w.find("root/col/steps").element->first_child()->next_sibling();
    const Element* number = second->first_child();
    EXPECT_EQ(number->bounds().width, 16);
    EXPECT_EQ(number->first_child()->text(), "2.");
    EXPECT_EQ(number->text_style().color, rgb(122, 129, 144));
    EXPECT_GT(second->bounds().height, second->parent()->first_child()->bounds().height) << "a long step wraps";
    const Element* on = w.find("root/col/marks").element->first_child();
    EXPECT_EQ(on->bounds().width, 16);
    // Ends the test here if the dot is missing, because the next line dereferences it.
    ASSERT_TRUE(on->first_child());
    EXPECT_EQ(on->first_child()->bounds().width, 8);
    // The unchosen mark has no child at all, not a hidden dot.
    EXPECT_FALSE(on->next_sibling()->first_child());
}

}  // namespace
}  // namespace mv_gui
