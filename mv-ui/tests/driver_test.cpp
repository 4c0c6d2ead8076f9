// Per-element state kept by id path, layout callbacks, views as entities and
// the headless driver's frames, clock and lookups.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_ui/driver.hpp"
#include "support/ui_test_support.hpp"

namespace mv_ui {
namespace {

using testing::format_bounds;

// Counts the frames in a row that built its element.
struct Counter {
    int frames = 0;
};

// The label is taken by value and copied into the closure because the closure runs while a frame
// is processed, after this function has returned. The map is held by reference, so it must outlive
// the frames that write to it. A count above 1 means the state carried over from the frame before.
Element& counted(Element& e, std::map<std::string, int>& seen, std::string label) {
    return e.with_state<Counter>([&seen, label](Counter& c, Element&, FrameContext&) { seen[label] = ++c.frames; });
}

TEST(ElementState, KeptWhileBuiltAndDroppedAFrameAfter) {
    App app;
    HeadlessDriver d(app, {100, 100});
    bool shown = true;
    std::map<std::string, int> seen;
    // The driver calls this closure again for each frame. Since it captures by reference, flipping
    // `shown` between frames is enough to change the next tree.
    d.set_root([&](FrameContext&) -> Element& {
        Element& root = div();
        if (shown) root.child(counted(div().id("anim"), seen, "anim"));
        return root;
    });
    d.frame();
    d.frame();
    EXPECT_EQ(seen["anim"], 2);
    EXPECT_EQ(d.state_count(), 1u);

    // One frame without the element is enough to drop its counter, so the state count falls from 1
    // to 0. When the element returns, it starts from a new Counter and reports 1 rather than 3.
    shown = false;
    d.frame();
    EXPECT_EQ(d.state_count(), 0u);

    shown = true;
    d.frame();
    EXPECT_EQ(seen["anim"], 1) << "state came back after a frame without its element";
}

TEST(ElementState, SameIdUnderDifferentParentsAndRepeatsAreSeparate) {
    App app;
    HeadlessDriver d(app, {100, 100});
    std::map<std::string, int> seen;
    int frame = 0;
    // All the counted children named "menu-item" share a name, so only the parent's id or the
    // index can keep their counters apart. The twins share even the parent and the index, and must
    // still not add to one counter.
    d.set_root([&](FrameContext&) -> Element& {
        Element& a = div().id("menu-a").child(counted(div().id("menu-item"), seen, "a"));
        Element& b = div().id("menu-b");
        // "b" draws its item only every other frame.
        if (frame % 2 == 0) b.child(counted(div().id("menu-item"), seen, "b"));
        Element& list = div().id("list");
        for (std::uint32_t i = 0; i < 2; ++i) list.child(counted(div().id("menu-item", i), seen, "list" + std::to_string(i)));
        // Two elements with the same id under one parent.
        Element& twins = div().id("twins")
                             .child(counted(div().id("twin"), seen, "twin1"))
                             .child(counted(div().id("twin"), seen, "twin2"));
        return div().child(a).child(b).child(list).child(twins);
    });
    // The loop drives the captured `frame` variable, which the root closure reads to decide
    // whether "b" gets its item. Frames 0 and 2 build it and frame 1 does not.
    for (frame = 0; frame < 3; ++frame) d.frame();
    EXPECT_EQ(seen["a"], 3);
    EXPECT_EQ(seen["b"], 1);  // frames 0 and 2, dropped by frame 1
    EXPECT_EQ(seen["list0"], 3);
    EXPECT_EQ(seen["list1"], 3);
    EXPECT_EQ(seen["twin1"], 3);
    EXPECT_EQ(seen["twin2"], 3);
    // The six are a, b, two list items and two twins. The item of "b" counts because the last
    // frame drawn was frame 2, an even one.
    EXPECT_EQ(d.state_count(), 6u);
}

TEST(ElementState, UnnamedElementsGetStableSeparateKeysFromTheirPlace) {
    App app;
    HeadlessDriver d(app, {100, 100});
    std::map<std::string, int> seen;
    // Neither counted div has an id, and they sit at different depths under "panel". If they
    // shared a key, one counter would be raised twice per frame and end at 8 after four frames
    // instead of 4 for each.
    d.set_root([&](FrameContext&) -> Element& {
        return div().id("panel")
            .child(div().child(counted(div(), seen, "first")))
            .child(counted(div(), seen, "second"));
    });
    for (int i = 0; i < 4; ++i) d.frame();
    EXPECT_EQ(seen["first"], 4);
    EXPECT_EQ(seen["second"], 4);
    EXPECT_EQ(d.state_count(), 2u);
}

TEST(ElementState, IdPathSkipsAncestorsWithoutIds) {
    App app;
    HeadlessDriver d(app, {100, 100});
    std::map<std::string, int> seen;
    bool wrapped = false;
    d.set_root([&](FrameContext&) -> Element& {
        // The item has no parent yet when its state is requested, so its full id path can only be
        // known once it has been attached below "switch".
        Element& item = counted(div().id("knob"), seen, "knob");
        Element& root = div().id("switch");
        // The extra div in the second frame has no id, so the path stays switch/knob and the same
        // counter goes from 1 to 2. Giving the wrapper an id would make a new path and a new
        // state.
        return wrapped ? root.child(div().child(item)) : root.child(item);
    });
    d.frame();
    wrapped = true;
    d.frame();
    EXPECT_EQ(seen["knob"], 2);
}

TEST(ElementState, AnotherTypeAtTheSameElementIsKeptApart) {
    App app;
    HeadlessDriver d(app, {100, 100});
    int ints = 0;
    std::string text;
    // Both states hang on the one id "x", so the type has to be part of what tells them apart.
    // Each must carry over by itself: the int reaches 2 and the string grows to "aa".
    d.set_root([&](FrameContext&) -> Element& {
        return div().id("x")
            .with_state<int>([&](int& n, Element&, FrameContext&) { ints = ++n; })
            .with_state<std::string>([&](std::string& s, Element&, FrameContext&) { s += "a"; text = s; });
    });
    d.frame();
    d.frame();
    EXPECT_EQ(ints, 2);
    EXPECT_EQ(text, "aa");
}

TEST(ElementState, StateClosureMayMoveItsElementBeforeLayout) {
    App app;
    HeadlessDriver d(app, {100, 100});
    d.set_root([&](FrameContext& cx) -> Element& {
        return div().relative().child(
            div().id("knob").absolute().size(px(10)).with_state<float>([](float& v, Element& self, FrameContext& f) {
                // Frame numbers start at 1 and `v` is a float, so v / 4 keeps its fraction. Frame
                // 1 gives 2 + 16 * 0.25 = 6 and frame 2 gives 2 + 16 * 0.5 = 10. The bounds show
                // these values in the same frame, which proves that the closure ran before layout.
                v = float(f.frame_number());
                self.style_mut().inset.left = px(2 + 16 * (v / 4));
            }));
        (void)cx;
    });
    d.frame();
    EXPECT_EQ(d.bounds_of("knob")->x, 6);
    d.frame();
    EXPECT_EQ(d.bounds_of("knob")->x, 10);
}

// What a frame-state recorder does: an absolutely placed child over its
// parent's padding box, reporting its bounds and the frame after layout.
TEST(LayoutCallback, ReportsBoundsOfTheParentsPaddingBoxAndTheFrame) {
    App app;
    HeadlessDriver d(app, {300, 200});
    struct Recorded {
        Bounds bounds;
        std::uint64_t frame = 0;
    };
    std::map<std::string, Recorded> recorded;
    auto recorder = [&recorded](std::string key) -> Element& {
        // The key is copied into the callback because the parameter is gone by the time layout
        // reports. Each report overwrites the entry for its key, so the map holds the latest frame
        // only.
        return div().absolute().top(px(0)).left(px(0)).w_full().h_full().on_layout(
            [&recorded, key](const Bounds& b, std::uint64_t frame) { recorded[key] = {b, frame}; });
    };
    d.set_root([&](FrameContext&) -> Element& {
        return div().p(px(20)).child(
            div().id("trigger").relative().w(px(100)).h(px(30)).p(px(4)).border(1, kWhite).ml(px(5))
                .child(text("Open")).child(recorder("menu:trigger")));
    });
    d.frame();
    d.frame();
    ASSERT_TRUE(recorded.count("menu:trigger"));
    // The trigger's outer box starts at x = 20 + 5 = 25 and y = 20 and measures 100 by 30. Taking
    // the 1 px border off each side gives 26, 21, 98, 28. The trigger's own padding of 4 is not
    // taken off, because the recorder is placed against the padding box.
    EXPECT_EQ(format_bounds(recorded["menu:trigger"].bounds), format_bounds({26, 21, 98, 28}));
    EXPECT_EQ(recorded["menu:trigger"].frame, 2u);
}

// The text is made from `value` at render time, so a change shows only after another frame has
// been drawn.
struct Counter2 {
    int value = 0;
    Element& render(FrameContext&) { return div().id("count").child(text(std::to_string(value))); }
};

struct Changed {
    int value;
};

struct Source {
    int value = 0;
};

// The view owns its subscription, so dropping the view also ends the delivery of events to it.
struct Listener {
    std::vector<int> heard;
    Subscription sub;
};

TEST(Views, UpdateRunsTheClosureAndAsksForARepaint) {
    App app;
    auto view = app.new_view<Counter2>();
    HeadlessDriver d(app, {100, 100});
    d.set_root(view);
    d.frame();
    // The return value is the number of frames drawn. The first frame left no repaint pending, so
    // nothing runs here, while the update below causes exactly one more.
    EXPECT_EQ(d.run_until_idle(), 0);
    int got = app.update(view, [](Counter2& c, Context<Counter2>&) { return ++c.value; });
    EXPECT_EQ(got, 1);
    EXPECT_EQ(d.run_until_idle(), 1);
    EXPECT_EQ(d.find("count")->element->first_child()->text(), "1");
    EXPECT_EQ(d.frame_number(), 2u);
}

TEST(Views, WeakHandleToADroppedViewDoesNothing) {
    App app;
    WeakView<Counter2> weak;
    bool ran = false;
    {
        // This is the only strong handle, so the view goes away at the end of the block and leaves
        // `weak` with nothing to upgrade to.
        auto view = app.new_view<Counter2>();
        weak = view.downgrade();
        EXPECT_TRUE(weak.upgrade().has_value());
        EXPECT_TRUE(app.update(weak, [&](Counter2&, Context<Counter2>&) { ran = true; }));
        EXPECT_TRUE(ran);
    }
    ran = false;
    // The successful update above asked for a repaint. Taking that request here clears it, so the
    // last check sees only what the failed update did.
    app.take_repaint();
    EXPECT_FALSE(weak.upgrade().has_value());
    EXPECT_FALSE(app.update(weak, [&](Counter2&, Context<Counter2>&) { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(app.take_repaint());
}

TEST(Views, SubscriptionsHearEventsUntilDroppedOrTheirViewGoes) {
    App app;
    auto source = app.new_view<Source>();
    auto listener = app.new_view<Listener>();
    app.update(listener, [&](Listener& l, Context<Listener>& cx) {
        l.sub = cx.subscribe<Changed>(source, [](Listener& self, const Changed& e, Context<Listener>&) {
            self.heard.push_back(e.value);
        });
    });
    // Events are sent from inside an update because emitting needs the source's own context.
    auto emit = [&](int v) {
        app.update(source, [v](Source& s, Context<Source>& cx) {
            s.value = v;
            cx.emit(Changed{v});
        });
    };
    emit(1);
    emit(2);
    EXPECT_EQ(listener->heard, (std::vector<int>{1, 2}));

    listener->sub.end();
    emit(3);
    EXPECT_EQ(listener->heard, (std::vector<int>{1, 2}));

    // A plain subscription outliving the view it would update does nothing.
    std::vector<int> direct;
    // `direct` is declared before this subscription, so it is destroyed after it and the captured
    // reference stays valid. The closure starts listening after 3 was sent, so it hears only 4 and
    // 5.
    Subscription plain = app.subscribe<Changed>(source.id(), [&](const Changed& e) { direct.push_back(e.value); });
    WeakView<Listener> weak = listener.downgrade();
    app.update(listener, [&](Listener& l, Context<Listener>& cx) {
        // The new subscription takes the place of the ended one in the same field. The values
        // heard earlier remain, which is why the list reads 1, 2, 4 without the 3.
        l.sub = cx.subscribe<Changed>(source, [](Listener& self, const Changed& e, Context<Listener>&) {
            self.heard.push_back(e.value);
        });
    });
    emit(4);
    EXPECT_EQ(listener->heard, (std::vector<int>{1, 2, 4}));
    listener = app.new_view<Listener>();  // the old listener is dropped with its subscription
    EXPECT_FALSE(weak.alive());
    emit(5);
    EXPECT_EQ(direct, (std::vector<int>{4, 5}));
}

TEST(Views, OneGlobalValuePerType) {
    App app;
    // A lookup gives a null pointer until a value of that exact type is set. Setting the same type
    // again replaces the value, and other types stay unset.
    EXPECT_EQ(app.global<std::string>(), nullptr);
    app.set_global(std::string("shell"));
    ASSERT_NE(app.global<std::string>(), nullptr);
    EXPECT_EQ(*app.global<std::string>(), "shell");
    app.set_global(std::string("other"));
    EXPECT_EQ(*app.global<std::string>(), "other");
    EXPECT_EQ(app.global<int>(), nullptr);
}

TEST(Driver, LookupByIdPathGivesBoundsAndResolvedStyle) {
    App app;
    // The scale of 2 does not show up in the bounds checked below: a width of 50 is reported as
    // 50, in layout units rather than device pixels.
    HeadlessDriver d(app, {200, 100}, 2.0f);
    d.set_root([](FrameContext&) -> Element& {
        return div().id("root").text_color(rgb(236, 238, 243)).text_size(13).flex_col()
            .child(div().id("menu-a").h(px(20)).child(div().id("menu-item", 0).w(px(50)).bg(rgb(28, 29, 34))))
            .child(div().id("menu-b").h(px(20)).child(div().id("menu-item", 0).w(px(60)).opacity(0.45f)));
    });
    d.frame();
    EXPECT_EQ(d.scale(), 2.0f);
    auto a = d.find("root/menu-a/menu-item#0");
    auto b = d.find("root/menu-b/menu-item#0");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(format_bounds(a->bounds), format_bounds({0, 0, 50, 20}));
    // The column stacks the menus, so the second starts at y = 20. The item sets no height of its
    // own and is stretched to the 20 of its menu.
    EXPECT_EQ(format_bounds(b->bounds), format_bounds({0, 20, 60, 20}));
    EXPECT_EQ(a->style->background.color, rgb(28, 29, 34));
    EXPECT_EQ(b->style->opacity, 0.45f);
    // Colour and size are set on the root only, so finding them here shows that text style is
    // inherited down the tree.
    EXPECT_EQ(b->text_style->color, rgb(236, 238, 243));
    EXPECT_EQ(b->text_style->size, 13);
    EXPECT_FALSE(d.find("root/menu-item#0"));  // an id on the way is part of the path
    // The index is part of the name in a path, so "menu-item" without "#0" does not match.
    EXPECT_FALSE(d.find("root/menu-a/menu-item"));
    EXPECT_FALSE(d.find(""));
}

TEST(Driver, ClockMovesOnlyWhenTold) {
    App app;
    HeadlessDriver d(app, {10, 10});
    std::vector<Instant> seen;
    d.set_root([&](FrameContext& cx) -> Element& {
        seen.push_back(cx.now());
        return div();
    });
    d.frame();
    d.clock().advance(std::chrono::milliseconds(16));
    d.frame();
    d.frame();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1] - seen[0], std::chrono::milliseconds(16));
    // The third frame was drawn without advancing the clock, so drawing a frame does not move time
    // by itself.
    EXPECT_EQ(seen[2], seen[1]);
}

TEST(Driver, ArenaIsReusedFromFrameToFrame) {
    App app;
    HeadlessDriver d(app, {300, 300});
    d.set_root([](FrameContext&) -> Element& {
        Element& root = div().flex_col();
        for (std::uint32_t i = 0; i < 200; ++i) root.child(div().id("row", i).h(px(10)).child("label text"));
        return root;
    });
    d.frame();
    // The pointer is kept only to compare addresses. After the next frame that memory holds a
    // newly built tree, so it must not be read as the old root.
    const Element* first_root = d.root();
    d.frame();
    EXPECT_EQ(d.root(), first_root) << "the same shape should land in the same memory";
}

}  // namespace
}  // namespace mv_ui

namespace mv_ui {
namespace {

TEST(HitTest, TopmostElementUnderThePointWithClipping) {
    App app;
    HeadlessDriver d(app, {200, 100});
    d.set_root([](FrameContext&) -> Element& {
        // The three children lie in a row: "switch" covers x 0 to 38, "clip" 38 to 88 and "a" 88
        // to 128. "wide" keeps its full 120 through `flex_none` and would reach 158, but is cut at
        // 88. "over" starts 10 left of "a" and covers 78 to 98.
        return div().id("root")
            .child(div().id("switch").relative().w(px(38)).h(px(22))
                       .child(div().id("knob").absolute().top(px(2)).left(px(2)).size(px(18))))
            .child(div().id("clip").w(px(50)).h(px(20)).overflow_hidden()
                       .child(div().id("wide").w(px(120)).h(px(20)).flex_none()))
            .child(div().id("a").w(px(40)).h(px(20)).child(div().id("over").absolute().left(px(-10)).w(px(20)).h(px(20))));
    });
    d.frame();
    struct Probe {
        Point p;
        const char* path;
    };
    for (const Probe& probe : std::vector<Probe>{
             {{10, 10}, "root/switch/knob"},
             {{36, 20}, "root/switch"},
             {{60, 5}, "root/clip/wide"},
             {{95, 5}, "root/a/over"},  // absolute, over its parent's earlier sibling
             {{120, 5}, "root/a"},
             {{150, 5}, "root"},
             {{250, 5}, ""},
         }) {
        const Element* e = d.element_at(probe.p);
        // A point outside the 200 px window has no element, and the null result is turned into an
        // empty path so that it can share the table.
        EXPECT_EQ(e ? id_path(*e) : std::string(), probe.path) << probe.p.x << "," << probe.p.y;
    }
    // The part of "wide" that "clip" hides is not hit.
    EXPECT_EQ(id_path(*d.element_at({100, 5})), "root/a");
}

TEST(Driver, InjectedInputReachesTheHandlerAndMovesThePointer) {
    App app;
    HeadlessDriver d(app, {200, 100});
    d.set_root([](FrameContext&) -> Element& { return div().child(div().id("button").w(px(40)).h(px(20)).ml(px(10))); });
    // A frame has to be laid out before the click, since the click aims at the button's bounds.
    d.frame();
    std::vector<std::string> seen;
    d.set_input_handler([&](const InputEvent& ev, HeadlessDriver& drv) {
        if (const auto* down = std::get_if<MouseDown>(&ev)) {
            const Element* e = drv.element_at(down->position);
            seen.push_back("down " + (e ? id_path(*e) : std::string("-")));
        } else if (std::holds_alternative<MouseUp>(ev)) {
            seen.push_back("up");
        } else if (std::holds_alternative<MouseMove>(ev)) {
            seen.push_back("move");
        } else if (const auto* key = std::get_if<KeyDown>(&ev)) {
            seen.push_back("key " + key->key);
        }
    });
    EXPECT_TRUE(d.click("button"));
    // A click on an unknown path returns false and sends no events, so the list below holds just
    // one move, down and up.
    EXPECT_FALSE(d.click("missing"));
    d.inject(KeyDown{"escape", {}, false});
    EXPECT_EQ(seen, (std::vector<std::string>{"move", "down button", "up", "key escape"}));
    // The button covers x 10 to 50 and y 0 to 20, so a click lands on its centre, 30, 10. The
    // failed click and the key press leave the pointer there.
    EXPECT_EQ(d.pointer(), (Point{30, 10}));
}

}  // namespace
}  // namespace mv_ui
