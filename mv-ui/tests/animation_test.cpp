// Springs, timed animations and colour transitions on the driver's fake
// clock, reduced motion, and the loop going idle once everything settles.
#include <chrono>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "mv_ui/animation.hpp"
#include "mv_ui/driver.hpp"

namespace mv_ui {
namespace {

using namespace std::chrono_literals;

// A switch: the knob's left offset is 2 px + 16 px × the spring's value.
struct Switch {
    // Read anew by each render, where it only picks the spring's target; the position in between
    // belongs to the animator.
    bool on = false;
    Element& render() {
        Element& knob = div().id("knob").absolute().top(px(2)).size(px(16));
        // The callback turns the spring's value into a style: 0 puts the knob at 2 px and 1 at 18
        // px. The key names the spring, so the element rebuilt for the next frame carries on the
        // same motion.
        with_spring(knob, "sw-knob", SpringConfig{}, on ? 1.0f : 0.0f,
                    [](Element& k, float v) { k.left(px(2 + 16 * v)); });
        return div().id("sw").w(px(36)).h(px(20)).relative().child(knob);
    }
};

// The clock's time after a step and the knob's x drawn at that time.
struct Sample {
    Instant t;
    float left;
};

// Flips the switch on at t = 0 and draws frames `step` apart until the spring settles.
std::vector<Sample> flip_at(std::chrono::nanoseconds step) {
    App app;
    HeadlessDriver d(app, {200, 100});
    Switch sw;
    d.set_root([&](FrameContext&) -> Element& { return div().child(sw.render()); });
    // This frame creates the spring while the switch is off. Were `on` set before it, the spring
    // would start at rest on 1 and there would be no motion to sample.
    d.frame();
    EXPECT_EQ(d.bounds_of("sw/knob")->x, 2) << "a spring starts at rest on its target";
    EXPECT_FALSE(d.runner().animations_running());
    sw.on = true;
    // Drawn without advancing the clock, so the motion starts at time zero, as the reference
    // spring in the test below assumes.
    d.frame();
    std::vector<Sample> out;
    // The cap of 1000 samples ends the loop even if the spring does not settle.
    while (d.runner().animations_running() && out.size() < 1000) {
        d.clock().advance(step);
        d.frame();
        out.push_back({d.clock().now(), d.bounds_of("sw/knob")->x});
    }
    // Settled: no frame is asked for, so the loop sleeps.
    EXPECT_EQ(d.run_until_idle(), 0);
    return out;
}

TEST(Spring, SettlesAlikeAtThirtyAndOneHundredFortyFourFramesASecond) {
    // Integer division gives steps of 33,333,333 ns and 6,944,444 ns.
    const auto slow = flip_at(std::chrono::nanoseconds(1'000'000'000 / 30));
    const auto fast = flip_at(std::chrono::nanoseconds(1'000'000'000 / 144));
    ASSERT_FALSE(slow.empty());
    ASSERT_FALSE(fast.empty());
    // Compared exactly: once settled, the value has to be 1 itself, 2 + 16 × 1 = 18, not merely
    // near it.
    EXPECT_EQ(slow.back().left, 18);
    EXPECT_EQ(fast.back().left, 18);

    // Every frame shows the spring integrated from the flip to its own time,
    // however many frames came between.
    const SpringConfig config;
    for (const auto* run : {&slow, &fast}) {
        for (const Sample& s : *run) {
            // A new reference starts from 0 towards 1 at time zero and reaches the sample's time
            // in a single advance. Matching it shows that the number of frames in between makes no
            // difference.
            SpringMotion ref{0, 0, 1, Instant{0}, false};
            ref.advance(config, s.t);
            EXPECT_NEAR(s.left, 2 + 16 * ref.position, 1e-4) << "at " << s.t.count() << " ns";
        }
    }
    // Settling times agree to within a frame of the slower rate.
    EXPECT_LT(std::abs((slow.back().t - fast.back().t).count()), 1'000'000'000 / 30 + 1);
    EXPECT_GT(fast.back().t, 200ms);
    EXPECT_LT(fast.back().t, 600ms);
    // Close to critically damped: no visible overshoot.
    for (const Sample& s : fast) EXPECT_LE(s.left, 18.02f);
}

// Reverses a spring that is already moving and checks that it turns back from where it is before
// resting on the old position.
TEST(Spring, ANewTargetMidwayReversesFromWhereItIs) {
    App app;
    HeadlessDriver d(app, {200, 100});
    Switch sw;
    d.set_root([&](FrameContext&) -> Element& { return div().child(sw.render()); });
    d.frame();
    sw.on = true;
    d.frame();
    d.clock().advance(60ms);
    d.frame();
    const float mid = d.bounds_of("sw/knob")->x;
    // Makes sure the knob is well away from both ends, as otherwise the reversal would prove
    // nothing.
    ASSERT_GT(mid, 4);
    ASSERT_LT(mid, 17);
    sw.on = false;
    // The first frame to see the new target comes 8 ms after `mid` was read. The knob may move a
    // little in that time, so the check below allows 4 px.
    d.clock().advance(8ms);
    d.frame();
    const float after = d.bounds_of("sw/knob")->x;
    EXPECT_GT(after, mid - 4) << "no jump back to the start";
    d.run_animations(8ms);
    EXPECT_EQ(d.bounds_of("sw/knob")->x, 2);
}

// A button whose fill turns white under hover, over 100 ms; its text colour
// follows at once.
struct Button {
    // Marks the button's transition as one that reduced motion may cut short.
    bool reducible = false;
    Element& render() {
        Element& b = div()
                         .id("btn")
                         .w(px(60))
                         .h(px(20))
                         .bg(kBlack)
                         .border(1, kBlack)
                         .text_color(kBlack)
                         .transition_colors(100ms)
                         .hover([](Style& s) {
                             // Fill, border and text colour all change under hover, which lets one
                             // button show both what the transition covers and what it leaves out.
                             s.background = solid(kWhite);
                             s.border_colors = Edges<Rgba>::all(kWhite);
                             s.text.values.color = kWhite;
                         })
                         .child("OK");
        if (reducible) b.reducible_motion();
        return b;
    }
};

TEST(Transition, HalfwayAtHalfItsDurationAfterHoverApplies) {
    App app;
    HeadlessDriver d(app, {200, 100});
    Button button;
    d.set_root([&](FrameContext&) -> Element& { return div().child(button.render()); });
    d.frame();
    EXPECT_EQ(d.find("btn")->style->background.color, kBlack);

    d.move_pointer(*d.centre_of("btn"));
    // The clock has not moved since the hover, so this frame starts the transition at progress 0
    // and still shows black.
    d.frame();
    EXPECT_EQ(d.find("btn")->style->background.color, kBlack) << "the transition starts from the colour shown";
    d.clock().advance(50ms);
    d.frame();
    const Rgba half = d.find("btn")->style->background.color;
    // 50 ms of 100 ms is half way from 0 to 1.
    EXPECT_FLOAT_EQ(half.r, 0.5f);
    EXPECT_FLOAT_EQ(half.a, 1.0f);
    EXPECT_FLOAT_EQ(d.find("btn")->style->border_colors.left.g, 0.5f);
    EXPECT_EQ(d.find("btn")->text_style->color, kWhite) << "text colour does not transition";
    EXPECT_TRUE(d.runner().animations_running());

    // Leaving halfway turns back from grey, not from white.
    d.move_pointer({190, 90});
    d.frame();
    EXPECT_FLOAT_EQ(d.find("btn")->style->background.color.r, 0.5f);
    d.clock().advance(50ms);
    d.frame();
    // The way back runs from the grey 0.5 to 0 over a full 100 ms, so after 50 ms half of 0.5 is
    // left.
    EXPECT_FLOAT_EQ(d.find("btn")->style->background.color.r, 0.25f);
    d.clock().advance(50ms);
    d.frame();
    EXPECT_EQ(d.find("btn")->style->background.color, kBlack);
    EXPECT_FALSE(d.runner().animations_running());
    EXPECT_EQ(d.run_until_idle(), 0);
}

TEST(Transition, FadingToTransparentKeepsItsColour) {
    const Rgba red{1, 0, 0, 1};
    // Premultiplied, red is (1, 0, 0, 1) and transparent black is all zeros; half way is (0.5, 0,
    // 0, 0.5). Dividing by the alpha gives red 1 again, where a plain mix would have darkened it
    // to 0.5.
    const Rgba mid = mix_premultiplied(red, with_alpha(kBlack, 0), 0.5f);
    EXPECT_FLOAT_EQ(mid.r, 1.0f);
    EXPECT_FLOAT_EQ(mid.a, 0.5f);
}

TEST(Transition, ForcedStatesShowAnimatedValuesAtTheClocksTime) {
    App app;
    HeadlessDriver d(app, {200, 100});
    Button button;
    d.set_root([&](FrameContext&) -> Element& { return div().child(button.render()); });
    d.frame();
    // Hover is forced with no pointer over the button, and the transition still runs on the clock:
    // 25 ms gives 0.25, and 125 ms is past the end and gives white.
    d.force_states("btn", {.hover = true});
    d.frame();
    d.clock().advance(25ms);
    d.frame();
    EXPECT_FLOAT_EQ(d.find("btn")->style->background.color.r, 0.25f);
    d.clock().advance(100ms);
    d.frame();
    EXPECT_EQ(d.find("btn")->style->background.color, kWhite);
}

TEST(ReducedMotion, AppliesOnlyToAnimationsThatAskForIt) {
    struct Case {
        bool reducible;
        bool reduced;
        float at_1ms;  // the fill's red channel 1 ms after hover
    };
    // Only with both flags set is the fill white after 1 ms. Otherwise 1 ms of 100 ms gives 0.01.
    const Case cases[] = {{true, true, 1.0f}, {true, false, 0.01f}, {false, true, 0.01f}};
    for (const Case& c : cases) {
        App app;
        HeadlessDriver d(app, {200, 100});
        d.animator().set_reduced_motion(c.reduced);
        Button button{c.reducible};
        d.set_root([&](FrameContext&) -> Element& { return div().child(button.render()); });
        d.frame();
        d.move_pointer(*d.centre_of("btn"));
        d.frame();
        d.clock().advance(1ms);
        d.frame();
        EXPECT_NEAR(d.find("btn")->style->background.color.r, c.at_1ms, 1e-5)
            << "reducible " << c.reducible << " reduced " << c.reduced;
    }
}

TEST(TimedAnimation, MenuEntryEasedAndShortenedUnderReducedMotion) {
    for (bool reduced : {false, true}) {
        App app;
        HeadlessDriver d(app, {200, 100});
        d.animator().set_reduced_motion(reduced);
        bool open = false;
        std::vector<float> seen;
        d.set_root([&](FrameContext&) -> Element& {
            Element& root = div();
            if (open) {
                Element& panel = div().id("panel").w(px(50)).h(px(50));
                with_animation(panel, "menu-in:m", Timing{120ms, ease_out_quint, true}, [&](Element& p, float t) {
                    // Records the eased progress, not the elapsed share of time. The panel goes
                    // from transparent and 4 px higher to opaque and in place.
                    seen.push_back(t);
                    p.opacity(t).mt(px(-4 * (1 - t)));
                });
                root.child(panel);
            }
            return root;
        });
        d.frame();
        open = true;
        d.frame();
        EXPECT_EQ(seen.back(), 0.0f) << "the first frame shows the start";
        d.clock().advance(1ms);
        d.frame();
        if (reduced) {
            EXPECT_EQ(seen.back(), 1.0f);
            EXPECT_FALSE(d.runner().animations_running());
        } else {
            // Together with the 1 ms above this makes 60 of 120 ms. At half time the easing gives
            // 1 - 0.5^5 = 0.96875.
            d.clock().advance(59ms);
            d.frame();
            EXPECT_FLOAT_EQ(seen.back(), 1.0f - std::pow(0.5f, 5.0f));
            EXPECT_NEAR(d.find("panel")->style->opacity, 0.96875f, 1e-6);
            EXPECT_GT(d.run_animations(16ms), 0);
            EXPECT_EQ(seen.back(), 1.0f);
        }
        // Closed and opened again: the entry plays again from the start.
        open = false;
        // This frame, drawn without the panel, is needed for the replay: it lets the finished
        // animation go before the same key is used again.
        d.frame();
        open = true;
        d.frame();
        EXPECT_EQ(seen.back(), 0.0f);
    }
}

TEST(Easing, OutQuintEndsAndMiddle) {
    EXPECT_EQ(ease_out_quint(0), 0);
    EXPECT_EQ(ease_out_quint(1), 1);
    EXPECT_FLOAT_EQ(ease_out_quint(0.5f), 0.96875f);
    // Input past 1 must stay at 1, since a frame can fall after the animation's end.
    EXPECT_EQ(ease_out_quint(2), 1) << "clamped";
}

}  // namespace
}  // namespace mv_ui
