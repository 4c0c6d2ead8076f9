// Event dispatch through the headless driver: capture and bubble, covered and
// clipped elements, press outside, drags, clicks, hover, pressed and group
// hover, focus and tab order, and keys reaching actions by key context.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"
#include "mv_ui/driver.hpp"

namespace mv_ui {
namespace {

using Log = std::vector<std::string>;

// Tells Capture apart from the rest; any other phase is logged as "B".
std::string phase_name(Phase p) { return p == Phase::Capture ? "C" : "B"; }

// Logs every press that reaches the element while the pointer is over it,
// in both phases; stops the press at `stop_at` ("C outer", say).
Element& logging(Element& e, std::string name, Log& log, const std::string& stop_at) {
    // The listener is called in both phases and keeps a reference to the log, which must outlive
    // the tree. The name and the stop mark are copied, since the event comes after this function
    // has returned.
    return e.on_mouse_event<MouseDown>([name, &log, stop_at](const MouseDown&, Phase ph, EventContext& cx) {
        // Raw mouse listeners are also called for presses elsewhere, so without this check "side"
        // would log presses meant for "outer".
        if (!cx.hovered()) return;
        const std::string entry = phase_name(ph) + " " + name;
        log.push_back(entry);
        // Logging comes before the stop, so the entry that stops the press is the last one in the
        // expected list.
        if (entry == stop_at) cx.stop_propagation();
    });
}

TEST(MouseDispatch, CaptureFromTheRootThenBubbleFromTheTarget) {
    struct Case {
        // A press position, the entry at which it is stopped (empty for none) and the entries
        // expected in order.
        Point at;
        std::string stop_at;
        Log want;
    };
    // The children sit side by side: "outer" covers x 0 to 100, its padding puts "inner" at 20 to
    // 60 both ways, and "side" covers x 100 to 150. So (12, 12) falls in the padding of "outer",
    // (120, 30) on "side", and (190, 190) on the root alone.
    const std::vector<Case> cases = {
        // inner lies in outer, which lies in root; "side" is a sibling of outer.
        {{30, 30}, "", {"C root", "C outer", "C inner", "B inner", "B outer", "B root"}},
        {{30, 30}, "C outer", {"C root", "C outer"}},
        {{30, 30}, "B inner", {"C root", "C outer", "C inner", "B inner"}},
        {{12, 12}, "", {"C root", "C outer", "B outer", "B root"}},
        {{120, 30}, "", {"C root", "C side", "B side", "B root"}},
        {{190, 190}, "", {"C root", "B root"}},
    };
    for (const Case& c : cases) {
        // Each case gets its own app, driver and log, so no pressed or focus state carries over.
        App app;
        HeadlessDriver d(app, {200, 200});
        Log log;
        d.set_root([&](FrameContext&) -> Element& {
            return logging(div().id("root"), "root", log, c.stop_at)
                .child(logging(div().id("outer").w(px(100)).h(px(100)).p(px(20)), "outer", log, c.stop_at)
                           .child(logging(div().id("inner").w(px(40)).h(px(40)), "inner", log, c.stop_at)))
                .child(logging(div().id("side").w(px(50)).h(px(50)), "side", log, c.stop_at));
        });
        d.frame();
        d.inject(MouseDown{c.at, MouseButton::Left, 1, {}});
        EXPECT_EQ(log, c.want) << "press at " << c.at.x << "," << c.at.y << " stopping at '" << c.stop_at << "'";
    }
}

TEST(MouseDispatch, PressOutsideRunsFirstAndButtonFiltersHold) {
    App app;
    HeadlessDriver d(app, {300, 200});
    Log log;
    // Captured by reference, so the last part of the test can change what the outside handler does
    // without building a new tree function.
    bool stop_outside = false;
    d.set_root([&](FrameContext&) -> Element& {
        // Marks presses by buttons other than the left, which shows which listeners filter by
        // button: the outside listener takes them all, the others just the one they name.
        auto record = [&log](std::string what) {
            return [&log, what](const MouseDown& e, EventContext&) {
                log.push_back(what + (e.button == MouseButton::Left ? "" : " (other)"));
            };
        };
        return div().id("root")
            .child(div().id("button").w(px(100)).h(px(40)).on_mouse_down(MouseButton::Left, record("button")))
            .child(div().id("menu").w(px(100)).h(px(100))
                       .on_mouse_down(MouseButton::Left, record("menu"))
                       .on_mouse_down_out([&, record](const MouseDown& e, EventContext& cx) {
                           record("outside")(e, cx);
                           if (stop_outside) cx.stop_propagation();
                       }))
            .child(div().id("nav").w(px(60)).h(px(40)).on_mouse_down(MouseButton::Back, record("back")));
    });
    d.frame();
    // The boxes lie in a row, so each centre falls on exactly one of them, and a press on "button"
    // or "nav" is outside "menu".
    const Point button = *d.centre_of("root/button"), menu = *d.centre_of("root/menu"), nav = *d.centre_of("root/nav");
    struct Case {
        Point at;
        MouseButton button;
        Log want;
    };
    const std::vector<Case> cases = {
        // The menu's outside listener sits after the button in the tree, yet runs first.
        {button, MouseButton::Left, {"outside", "button"}},
        {menu, MouseButton::Left, {"menu"}},
        {button, MouseButton::Right, {"outside (other)"}},
        {button, MouseButton::Middle, {"outside (other)"}},
        {menu, MouseButton::Right, {}},
        {nav, MouseButton::Back, {"outside (other)", "back (other)"}},
        {nav, MouseButton::Forward, {"outside (other)"}},
    };
    for (const Case& c : cases) {
        log.clear();
        d.inject(MouseDown{c.at, c.button, 1, {}});
        // The release ends the press, so the next case does not begin with a button held.
        d.inject(MouseUp{c.at, c.button, 1, {}});
        EXPECT_EQ(log, c.want) << c.at.x << "," << c.at.y << " button " << int(c.button);
    }
    // An outside handler that stops the press keeps it from the element under the pointer.
    stop_outside = true;
    d.frame();
    log.clear();
    d.inject(MouseDown{button, MouseButton::Left, 1, {}});
    // "button" is under the pointer but stays out of the log, since the outside listener runs
    // first and stops the press.
    EXPECT_EQ(log, (Log{"outside"}));
}

TEST(MouseDispatch, CoveredAndClippedElementsGetNoPress) {
    App app;
    HeadlessDriver d(app, {300, 200});
    Log log;
    // The card covers x 0 to 100 and the clip 100 to 150; the layer is absolute and takes no room
    // in the row. "wide" must not shrink, so it runs on to 250 and is hidden from 150, which puts
    // (110, 10) on its visible part and (180, 10) on its hidden part.
    d.set_root([&](FrameContext&) -> Element& {
        auto record = [&log](std::string what) { return [&log, what](const MouseDown&, EventContext&) { log.push_back(what); }; };
        return div().id("root").relative()
            .child(div().id("card").w(px(100)).h(px(100)).on_mouse_down(MouseButton::Left, record("card")))
            // A layer without listeners over the card's right half.
            .child(div().id("layer").absolute().left(px(50)).top(px(0)).w(px(50)).h(px(100)))
            .child(div().id("clip").w(px(50)).h(px(50)).overflow_hidden()
                       .child(div().id("wide").w(px(150)).h(px(20)).flex_none()
                                  .on_mouse_down(MouseButton::Left, record("wide"))));
    });
    d.frame();
    d.inject(MouseDown{{25, 50}, MouseButton::Left, 1, {}});   // the card's uncovered half
    d.inject(MouseDown{{75, 50}, MouseButton::Left, 1, {}});   // under the layer
    d.inject(MouseDown{{110, 10}, MouseButton::Left, 1, {}});  // "wide" inside its clip
    d.inject(MouseDown{{180, 10}, MouseButton::Left, 1, {}});  // "wide" where its clip hides it
    // Four presses leave two entries. A layer with no listeners of its own still blocks the card
    // beneath it, and a box takes no press where its clip hides it.
    EXPECT_EQ(log, (Log{"card", "wide"}));
}

TEST(MouseDispatch, DragFollowsThePointerOutsideItsElementAndTheWindow) {
    App app;
    HeadlessDriver d(app, {300, 200});
    Log log;
    // Kept outside the tree, so it would survive a new frame in the middle of a drag.
    bool dragging = false;
    d.set_root([&](FrameContext&) -> Element& {
        return div().id("root")
            .capture_any_mouse_move([&](const MouseMove& e, EventContext&) {
                // The root hears moves wherever the pointer is, so the flag limits the log to
                // those between the press and the release.
                if (dragging) log.push_back(fmt::format("move {},{} held {}", e.position.x, e.position.y, e.left_down));
            })
            .capture_any_mouse_up([&](const MouseUp& e, EventContext&) {
                if (dragging) log.push_back(fmt::format("up {},{}", e.position.x, e.position.y));
                // Cleared by any release. The last move below then logs nothing, although it is
                // back over the thumb.
                dragging = false;
            })
            .child(div().id("thumb").w(px(20)).h(px(20)).on_mouse_down(MouseButton::Left, [&](const MouseDown&, EventContext& cx) {
                dragging = true;
                log.push_back("start");
                // Stops the press on its way up; the moves and the release are separate events and
                // still reach the root.
                cx.stop_propagation();
            }));
    });
    d.frame();
    d.inject(MouseDown{{10, 10}, MouseButton::Left, 1, {}});
    d.inject(MouseMove{{150, 10}, true, {}});   // off the thumb
    d.inject(MouseMove{{-40, 500}, true, {}});  // outside the window
    d.inject(MouseUp{{-40, 500}, MouseButton::Left, 1, {}});
    d.inject(MouseMove{{10, 10}, false, {}});  // after the release: no drag
    EXPECT_EQ(log, (Log{"start", "move 150,10 held true", "move -40,500 held true", "up -40,500"}));
}

TEST(MouseDispatch, ScrollWheelBubblesFromTheHoveredElementAndUnderPointerSeesCoveredBoxes) {
    App app;
    HeadlessDriver d(app, {300, 200});
    Log log;
    d.set_root([&](FrameContext&) -> Element& {
        return div().id("root").relative()
            .child(div().id("scroll:body").w(px(200)).h(px(200))
                       .on_scroll_wheel([&](const ScrollWheel& e, EventContext&) { log.push_back(fmt::format("body {}", e.delta_y)); })
                       .on_mouse_event<ScrollWheel>([&](const ScrollWheel&, Phase ph, EventContext& cx) {
                           // The listener is called in both phases, so without the phase check the
                           // entry would appear twice per event.
                           if (ph == Phase::Bubble && cx.under_pointer()) log.push_back("body under pointer");
                       })
                       .child(div().id("list").w(px(100)).h(px(100)).on_scroll_wheel([&](const ScrollWheel&, EventContext&) {
                           log.push_back("list");
                       })))
            .child(div().id("popover").absolute().left(px(0)).top(px(0)).w(px(50)).h(px(50)));
    });
    d.frame();
    d.inject(ScrollWheel{{80, 80}, 0, -3, {}});
    // The event bubbles from "list" to the body, and the body's two listeners run in the order
    // they were added.
    EXPECT_EQ(log, (Log{"list", "body -3", "body under pointer"}));
    log.clear();
    d.inject(ScrollWheel{{20, 20}, 0, 1, {}});  // under the popover: only the any-hitbox query sees the body
    // The popover covers both "list" and the body at (20, 20), so neither plain scroll listener
    // runs. under_pointer() still holds, because it asks whether the point is in the box and not
    // whether the box is on top.
    EXPECT_EQ(log, (Log{"body under pointer"}));
}

// Collects clicks as text such as "ok pointer x2". Its listeners hold a pointer to this object, so
// it has to stay where it is while the elements using them can be clicked.
struct ClickLog {
    Log entries;
    auto listener(std::string name) {
        return [this, name](const ClickEvent& e, EventContext&) {
            entries.push_back(fmt::format("{} {} x{}", name, e.is_keyboard() ? "keyboard" : "pointer", e.click_count()));
        };
    }
};

TEST(Clicks, PointerAndKeyboardClicksAreToldApart) {
    App app;
    HeadlessDriver d(app, {300, 200});
    ClickLog clicks;
    // Counts how often the row acted, whether by pointer or by key.
    int presses = 0;
    d.set_root([&](FrameContext&) -> Element& {
        return div().id("root")
            .child(div().id("ok").w(px(60)).h(px(30)).focusable().on_click(clicks.listener("ok")))
            .child(div().id("cancel").w(px(60)).h(px(30)).focusable().on_click(clicks.listener("cancel")))
            // A press-acting row: acts on the press, and on keyboard clicks only.
            .child(div().id("row").w(px(60)).h(px(30)).focusable()
                       .on_mouse_down(MouseButton::Left, [&](const MouseDown&, EventContext&) { ++presses; })
                       .on_click([&](const ClickEvent& e, EventContext&) {
                           if (e.is_keyboard()) ++presses;
                       }));
    });
    d.frame();
    // Centres are read once, since nothing in this tree changes its layout.
    const Point ok = *d.centre_of("root/ok"), cancel = *d.centre_of("root/cancel");

    EXPECT_TRUE(d.click("root/ok"));
    // A click count of 2 is handed through to the listener and shows as "x2".
    EXPECT_TRUE(d.click("root/ok", 2));
    // Right button: no click.
    d.inject(MouseDown{ok, MouseButton::Right, 1, {}});
    d.inject(MouseUp{ok, MouseButton::Right, 1, {}});
    // Pressed on one, released on another: neither is clicked.
    d.inject(MouseDown{ok, MouseButton::Left, 1, {}});
    // The press was on "ok" and the release on "cancel". Their common ancestor is the root, which
    // has no click listener here, so nothing is logged.
    d.inject(MouseUp{cancel, MouseButton::Left, 1, {}});
    // The press focused "ok"; Enter and Space click it from the keyboard,
    // a held key's repeats and a modified Enter do not.
    d.frame();
    // Of the four key presses, the plain Enter and Space each click once. The repeat and the Enter
    // with control held do not, which leaves two keyboard entries.
    d.inject(KeyDown{"enter", {}, false});
    d.inject(KeyDown{"enter", {}, true});
    d.inject(KeyDown{"enter", {.control = true}, false});
    d.inject(KeyDown{"space", {}, false});
    EXPECT_EQ(clicks.entries, (Log{"ok pointer x1", "ok pointer x2", "ok keyboard x1", "ok keyboard x1"}));

    EXPECT_TRUE(d.click("root/row"));
    // The pointer click also reaches on_click, but is_keyboard() is false there. Without that test
    // the row would act twice for one press.
    EXPECT_EQ(presses, 1) << "one physical press acts once";
    d.frame();
    d.inject(KeyDown{"enter", {}, false});
    // No mouse press comes with Enter, so here the click listener is the one that acts, taking the
    // count from 1 to 2.
    EXPECT_EQ(presses, 2);
}

// A press and release on different children click their parent, and an ordinary click on a child
// bubbles to the parent unless the child stops it.
TEST(Clicks, ReleaseOutsideThePressedChildClicksTheCommonAncestor) {
    App app;
    HeadlessDriver d(app, {300, 200});
    ClickLog clicks;
    d.set_root([&](FrameContext&) -> Element& {
        return div().id("root").child(
            div().id("row").flex_row().on_click(clicks.listener("row"))
                .child(div().id("a").w(px(50)).h(px(30)).on_click(clicks.listener("a")))
                .child(div().id("b").w(px(50)).h(px(30)).on_click([&](const ClickEvent& e, EventContext& cx) {
                    // Logs through the shared listener first, then stops, so a click on "b" leaves
                    // no entry for "row".
                    clicks.listener("b")(e, cx);
                    cx.stop_propagation();
                })));
    });
    d.frame();
    // Pressed on "a" and released on "b": neither gets a click, and their shared parent "row" gets
    // one.
    d.inject(MouseDown{*d.centre_of("root/row/a"), MouseButton::Left, 1, {}});
    d.inject(MouseUp{*d.centre_of("root/row/b"), MouseButton::Left, 1, {}});
    d.click("root/row/a");
    d.click("root/row/b");
    // The first entry comes from the split press, the next two from the click on "a" bubbling to
    // "row", and the last from "b", which stops its click.
    EXPECT_EQ(clicks.entries, (Log{"row pointer x1", "a pointer x1", "row pointer x1", "b pointer x1"}));
}

// Three different colours, so a check on the fill tells which style was applied.
const Rgba kHover = rgb(0x202020), kPressed = rgb(0x101010), kRing = rgb(0xe6e8ed);

TEST(Hover, HoverPressedAndGroupHoverStyleTheNextFrame) {
    App app;
    HeadlessDriver d(app, {300, 200});
    std::vector<Cursor> cursors;
    // Collects the cursors handed to the handler, to show at the end that it ran only when the
    // cursor changed.
    d.dispatcher().set_cursor_handler([&](Cursor c) { cursors.push_back(c); });
    d.set_root([&](FrameContext&) -> Element& {
        // The row covers y 0 to 40 and "other" 40 to 80, so moving to y = 60 leaves the row. The
        // knob follows hover on its group, so it brightens even with the pointer beside it.
        return div().id("root").flex_col()
            .child(div().id("row").group("row").w(px(200)).h(px(40)).p(px(10)).cursor(Cursor::Pointer)
                       .hover([](Style& s) { s.background = solid(kHover); })
                       .active([](Style& s) { s.background = solid(kPressed); })
                       .child(div().id("knob").w(px(10)).h(px(10)).opacity(0.45f)
                                  .group_hover("row", [](Style& s) { s.opacity = 1; })))
            .child(div().id("other").w(px(200)).h(px(40)));
    });
    d.frame();
    // Looks the element up on each call, because a new frame builds new elements and an earlier
    // pointer would be stale.
    auto row_fill = [&] { return d.find("root/row")->style->background; };
    auto knob_opacity = [&] { return d.find("root/row/knob")->style->opacity; };
    EXPECT_EQ(row_fill().kind, Fill::Kind::None);
    EXPECT_FLOAT_EQ(knob_opacity(), 0.45f);

    d.move_pointer({150, 20});  // over the row, beside the knob
    // The pointer move only changes the hover state; the style follows in the single frame that
    // this draws.
    EXPECT_EQ(d.run_until_idle(), 1) << "a hover change asks for one frame";
    EXPECT_EQ(row_fill().color, kHover);
    EXPECT_FLOAT_EQ(knob_opacity(), 1.0f);
    EXPECT_EQ(d.dispatcher().cursor(), Cursor::Pointer);

    d.move_pointer({160, 20});  // still over the row: nothing changes
    EXPECT_EQ(d.run_until_idle(), 0);

    d.inject(MouseDown{{150, 20}, MouseButton::Left, 1, {}});
    d.move_pointer({150, 60});  // leaves the row while still pressed
    d.run_until_idle();
    EXPECT_EQ(row_fill().color, kPressed) << "pressed lasts until the release";
    // The group hover style follows the pointer alone, so it ends as the pointer leaves, while the
    // pressed style stays on until the release.
    EXPECT_FLOAT_EQ(knob_opacity(), 0.45f);
    d.inject(MouseUp{{150, 60}, MouseButton::Left, 1, {}});
    d.run_until_idle();
    EXPECT_EQ(row_fill().kind, Fill::Kind::None);
    EXPECT_EQ(d.dispatcher().cursor(), Cursor::Default);
    // Two calls for all the moves above: one on entering the row and one back to the default.
    EXPECT_EQ(cursors, (std::vector<Cursor>{Cursor::Pointer, Cursor::Default}));
}

TEST(Hover, FollowsTheLayoutWhenTheTreeMovesUnderAStillPointer) {
    App app;
    HeadlessDriver d(app, {300, 200});
    bool banner = false;
    d.set_root([&](FrameContext&) -> Element& {
        Element& root = div().id("root").flex_col();
        // With the banner the row moves from y 0–40 to 40–80, while the pointer stays at y = 20.
        if (banner) root.child(div().id("banner").h(px(40)).flex_none());
        return root.child(div().id("row").h(px(40)).flex_none().hover([](Style& s) { s.background = solid(kHover); }));
    });
    d.frame();
    d.move_pointer({10, 20});
    d.run_until_idle();
    EXPECT_EQ(d.find("root/row")->style->background.color, kHover);
    banner = true;  // the row moves down, away from the pointer
    // This frame's styles were chosen while the row still counted as hovered; only its layout
    // shows that the pointer is now over the banner. The change therefore asks for another frame,
    // and the one below draws the row without its fill.
    d.frame();
    EXPECT_TRUE(d.app().take_repaint()) << "the hover change shows in the next frame";
    d.frame();
    EXPECT_EQ(d.find("root/row")->style->background.kind, Fill::Kind::None);
}

// The window's actions and the four bindings in "Mirava", as the start-up makes them.
struct Dismiss : SimpleAction<Dismiss> {
    // The names are what install_bindings hands to the keymap, so each must match the text used
    // there letter for letter.
    static constexpr std::string_view kName = "mirava::Dismiss";
};
struct UndoChange : SimpleAction<UndoChange> {
    static constexpr std::string_view kName = "mirava::UndoChange";
};
struct FocusNext : SimpleAction<FocusNext> {
    static constexpr std::string_view kName = "mirava::FocusNext";
};
struct FocusPrev : SimpleAction<FocusPrev> {
    static constexpr std::string_view kName = "mirava::FocusPrev";
};
struct TextCancel : SimpleAction<TextCancel> {
    static constexpr std::string_view kName = "editable::Cancel";
};
struct TextNewline : SimpleAction<TextNewline> {
    static constexpr std::string_view kName = "editable::Enter";
};

// ASSERT_TRUE returns from the function it stands in, which therefore has to return void. A
// failure here ends the set-up but not the test that called it.
void install_bindings(App& app) {
    // Needed only while names are turned into actions below, so it may go at the end of the
    // function; the keymap is what the app keeps.
    ActionRegistry registry;
    ASSERT_TRUE(registry.add<Dismiss>());
    ASSERT_TRUE(registry.add<UndoChange>());
    ASSERT_TRUE(registry.add<FocusNext>());
    ASSERT_TRUE(registry.add<FocusPrev>());
    ASSERT_TRUE(registry.add<TextCancel>());
    ASSERT_TRUE(registry.add<TextNewline>());
    Keymap keymap;
    // Escape is bound in both contexts. In the field the inner binding is tried first, and the one
    // in "Mirava" remains for when the field passes the action on.
    ASSERT_TRUE(keymap.bind("escape", registry, "editable::Cancel", "EditableText"));
    ASSERT_TRUE(keymap.bind("enter", registry, "editable::Enter", "EditableText"));
    ASSERT_TRUE(keymap.bind("escape", registry, "mirava::Dismiss", "Mirava"));
    ASSERT_TRUE(keymap.bind("ctrl-z", registry, "mirava::UndoChange", "Mirava"));
    ASSERT_TRUE(keymap.bind("tab", registry, "mirava::FocusNext", "Mirava"));
    ASSERT_TRUE(keymap.bind("shift-tab", registry, "mirava::FocusPrev", "Mirava"));
    app.set_global(std::move(keymap));
}

// A root shaped like the window's: context "Mirava", its own focus handle,
// the four action listeners, three buttons and a text field.
struct Window {
    // Declared before the driver, which is built from a reference to it and so has to be destroyed
    // first.
    App app;
    HeadlessDriver d{app, {400, 300}};
    FocusHandle root_focus, field_focus;
    Log log;
    // Decides whether the field keeps the cancel action or passes it outwards.
    bool field_takes_cancel = false;
    // Read on each render, so a test can give the root another context from the next frame on.
    std::string root_context = "Mirava";

    // The root function and the listeners capture `this`, so a Window must stay at its address.
    // The first frame is drawn here so that a test can use element paths at once.
    Window() {
        install_bindings(app);
        d.set_root([this](FrameContext&) -> Element& { return render(); });
        d.frame();
    }

    // A tab stop with a ring for keyboard focus only. The id is copied into a string for the
    // listener, because a string_view may not last until the click.
    Element& button(std::string_view id) {
        return div().id(id).w(px(80)).h(px(30)).focusable()
            .focus_visible([](Style& s) { s.border_colors = Edges<Rgba>::all(kRing); s.border_widths = Edges<float>::all(2); })
            .on_click([this, name = std::string(id)](const ClickEvent&, EventContext&) { log.push_back("click " + name); });
    }

    Element& render() {
        return div().id("root").flex_col().key_context(root_context).track_focus(root_focus)
            .on_action<Dismiss>([this](const Dismiss&, EventContext& cx) {
                log.push_back("dismiss");
                // Gives the focus to the root itself, so keys after Escape are still handled in
                // the root's context.
                cx.dispatcher().focus(root_focus);
            })
            .on_action<UndoChange>([this](const UndoChange&, EventContext&) { log.push_back("undo"); })
            .on_action<FocusNext>([](const FocusNext&, EventContext& cx) { cx.dispatcher().focus_next(); })
            .on_action<FocusPrev>([](const FocusPrev&, EventContext& cx) { cx.dispatcher().focus_prev(); })
            .on_key_down([this](const KeyDown& k, EventContext&) { log.push_back("root key " + k.key); })
            .on_click([this](const ClickEvent& e, EventContext&) {
                // Clicks on the buttons bubble up to here, so a keyboard click on "a" logs an
                // entry for both.
                log.push_back(e.is_keyboard() ? "click root (keyboard)" : "click root");
            })
            .child(div().id("bar").flex_row().child(button("a")).child(button("b")).child(button("c")))
            .child(div().id("field").w(px(200)).h(px(30)).key_context("EditableText").track_focus(field_focus)
                       .on_action<TextCancel>([this](const TextCancel&, EventContext& cx) {
                           log.push_back("field cancel");
                           // An action counts as handled once its listener has run, unless it
                           // calls propagate(). That call is what lets Escape go on to the Dismiss
                           // binding outside the field.
                           if (!field_takes_cancel) cx.propagate();
                       })
                       .on_action<TextNewline>([this](const TextNewline&, EventContext&) { log.push_back("field enter"); })
                       .on_key_down([this](const KeyDown& k, EventContext& cx) {
                           log.push_back("field key " + k.key);
                           // Shows that a key listener can keep a key from the listeners further
                           // out.
                           if (k.key == "x") cx.stop_propagation();
                       }));
    }

    // Draws a frame first, so that a focus change just made is resolved against a current tree.
    // Returns "-" when nothing is focused.
    std::string focused_id() {
        d.frame();
        const Element* e = d.dispatcher().focused_element();
        return e ? id_path(*e) : "-";
    }
    // The 2 px border comes from the focus_visible style alone, so the width tells whether the
    // ring is drawn.
    bool ring(std::string_view path) { return d.find(path)->style->border_widths.top == 2; }
};

TEST(Focus, TabAndShiftTabWrapAndTheRingShowsOnlyAfterTheKeyboard) {
    Window w;
    std::vector<std::string> seen;
    // Nothing has focus at the start, so the first Tab goes to "a". The fourth wraps from "c" back
    // to "a", and the first Shift+Tab wraps the other way to "c".
    for (const char* key : {"tab", "tab", "tab", "tab", "shift-tab", "shift-tab"}) {
        w.d.press_key(key);
        seen.push_back(w.focused_id());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"root/bar/a", "root/bar/b", "root/bar/c", "root/bar/a", "root/bar/c",
                                              "root/bar/b"}));
    EXPECT_TRUE(w.d.dispatcher().focus_visible());
    EXPECT_TRUE(w.ring("root/bar/b"));
    EXPECT_FALSE(w.ring("root/bar/c"));

    w.d.click("root/bar/c");
    EXPECT_EQ(w.focused_id(), "root/bar/c");
    EXPECT_FALSE(w.d.dispatcher().focus_visible());
    EXPECT_FALSE(w.ring("root/bar/c")) << "no ring after a click";

    // Programmatic focus, "focus inside" and the focus path's key contexts.
    w.d.dispatcher().focus(w.field_focus);
    EXPECT_EQ(w.focused_id(), "root/field");
    EXPECT_TRUE(w.d.dispatcher().is_focused(w.field_focus));
    EXPECT_TRUE(w.d.dispatcher().contains_focus(w.root_focus));
    // A new handle belongs to no element, so focus cannot be inside it.
    EXPECT_FALSE(w.d.dispatcher().contains_focus(FocusHandle()));
    EXPECT_FALSE(w.d.dispatcher().focus_visible());
    // From an element that is no tab stop, Tab goes on in tree order (and wraps).
    w.d.press_key("tab");
    // The field comes after the three buttons in the tree, so the next stop is the first button
    // again.
    EXPECT_EQ(w.focused_id(), "root/bar/a");
    w.d.dispatcher().focus(w.root_focus);
    w.d.press_key("shift-tab");
    // From the root, which precedes all the stops, going back wraps to the last one.
    EXPECT_EQ(w.focused_id(), "root/bar/c");
}

TEST(Focus, APressFocusesWhatIsUnderItUnlessAHandlerChoseOtherwise) {
    App app;
    HeadlessDriver d(app, {300, 200});
    FocusHandle root_focus, field;
    d.set_root([&](FrameContext&) -> Element& {
        // The rows take y 0 to 20, 20 to 60 and 60 to 80. The field covers x 10 to 60 inside its
        // frame, so a click on the centre of the frame, at x = 150, is beside it.
        return div().id("root").flex_col().track_focus(root_focus)
            .child(div().id("plain").h(px(20)).focusable())
            // The frame of a text field moves focus into the field it holds.
            .child(div().id("frame").h(px(40)).p(px(10)).focusable()
                       .on_mouse_down(MouseButton::Left, [&](const MouseDown&, EventContext& cx) { cx.dispatcher().focus(field); })
                       .child(div().id("field").h(px(20)).w(px(50)).track_focus(field)))
            .child(div().id("menu-row").h(px(20)).focusable()
                       .on_mouse_down(MouseButton::Left, [](const MouseDown&, EventContext& cx) { cx.stop_propagation(); }));
    });
    d.frame();
    auto focused = [&] {
        d.frame();
        const Element* e = d.dispatcher().focused_element();
        return e ? id_path(*e) : std::string("-");
    };
    d.click("root/plain");
    EXPECT_EQ(focused(), "root/plain");
    d.click("root/frame");  // beside the field: the handler's choice holds
    // The frame is focusable too, and a plain press would have focused it. The handler's choice
    // must not be overwritten by that default.
    EXPECT_EQ(focused(), "root/frame/field");
    d.click("root/menu-row");  // stopped: focus stays
    // Stopping the press also prevents the default focus change, which is how a menu row leaves
    // the focus in the field.
    EXPECT_EQ(focused(), "root/frame/field");
    d.inject(MouseDown{{290, 190}, MouseButton::Right, 1, {}});  // not the left button
    EXPECT_EQ(focused(), "root/frame/field");
    d.inject(MouseDown{{290, 190}, MouseButton::Left, 1, {}});  // empty space: the root's own handle
    EXPECT_EQ(focused(), "root");
}

TEST(Focus, TabIndexOrdersStopsAndChangesAreObservable) {
    App app;
    HeadlessDriver d(app, {300, 200});
    bool show_b = true;
    FocusHandle held;
    d.set_root([&](FrameContext&) -> Element& {
        Element& root = div().id("root");
        // First in the tree but with a higher index than the others, so it comes after "a" and "b"
        // in the tab order.
        root.child(div().id("late").w(px(10)).h(px(10)).tab_index(1));
        root.child(div().id("a").w(px(10)).h(px(10)).focusable());
        if (show_b) root.child(div().id("b").w(px(10)).h(px(10)).focusable());
        root.child(div().id("held").w(px(10)).h(px(10)).track_focus(held));  // focusable, no tab stop
        return root;
    });
    d.frame();
    std::vector<std::pair<bool, bool>> changes;  // (from something, to something)
    // Ids become bools, as only the presence of a focus on either side matters. The subscription
    // is held in `sub`, so that the test can end it.
    Subscription sub = d.dispatcher().on_focus_change([&](FocusId from, FocusId to) { changes.emplace_back(from != 0, to != 0); });
    Log order;
    for (int i = 0; i < 4; ++i) {
        d.dispatcher().focus_next();
        d.frame();
        order.push_back(id_path(*d.dispatcher().focused_element()));
    }
    // Four steps over three stops, so the last one wraps to "a". The element "held" is left out,
    // being focusable but no tab stop.
    EXPECT_EQ(order, (Log{"root/a", "root/b", "root/late", "root/a"}));

    d.dispatcher().focus_next();  // b
    d.frame();
    show_b = false;  // b is no longer drawn: its handle, and the focus, go
    // The frame without "b" drops the focus, and this counts as a change of its own.
    d.frame();
    EXPECT_EQ(d.dispatcher().focused_element(), nullptr);
    EXPECT_FALSE(d.dispatcher().focused().has_value());
    d.dispatcher().focus(held);
    d.dispatcher().focus(held);  // no change, no notice
    d.dispatcher().blur();
    // The five focus_next calls give changes 0 to 4, the dropped element 5, focusing "held" 6 and
    // the blur 7. The repeated focus on "held" adds none.
    EXPECT_EQ(changes.size(), 8u);
    EXPECT_EQ(changes[5], (std::pair<bool, bool>{true, false})) << "dropped with its element";
    EXPECT_EQ(changes[6], (std::pair<bool, bool>{false, true}));
    EXPECT_EQ(changes[7], (std::pair<bool, bool>{true, false}));
    sub.end();
    d.dispatcher().focus(held);
    // The focus did change, but after end() the listener is no longer told.
    EXPECT_EQ(changes.size(), 8u);
}

TEST(Focus, ARenderAsksWhetherFocusIsInsideItsView) {
    App app;
    HeadlessDriver d(app, {300, 200});
    FocusHandle panel, field;
    std::vector<bool> inside;
    d.set_root([&](FrameContext&) -> Element& {
        // Asked while the last frame's tree is already released.
        inside.push_back(d.dispatcher().contains_focus(panel));
        // "field" lies in "panel", so focus on the field counts as inside the panel although the
        // panel itself is not focused.
        return div().id("root").child(div().id("panel").track_focus(panel).child(div().id("field").h(px(10)).track_focus(field)));
    });
    d.frame();
    d.dispatcher().focus(field);
    d.frame();
    // A second frame under the same focus shows that the answer holds from one frame to the next,
    // not just right after the change.
    d.frame();
    d.dispatcher().blur();
    d.frame();
    // One answer per frame: before any focus, twice with the field focused, and after the blur.
    EXPECT_EQ(inside, (std::vector<bool>{false, true, true, false}));
}

TEST(Keys, EscapeInAFieldStillReachesDismissBoundInTheOuterContext) {
    Window w;
    w.d.dispatcher().focus(w.field_focus);
    w.d.frame();
    // One key press leads to two actions: the field's cancel runs first and propagates, after
    // which the outer binding dispatches Dismiss, which moves the focus to the root.
    w.d.press_key("escape");
    EXPECT_EQ(w.log, (Log{"field cancel", "dismiss"}));
    EXPECT_EQ(w.focused_id(), "root");

    // A field that takes Cancel keeps Escape: the deepest context wins.
    w.log.clear();
    // Set without a new frame, since the listener reads the flag at the time of the action.
    w.field_takes_cancel = true;
    w.d.dispatcher().focus(w.field_focus);
    w.d.frame();
    w.d.press_key("escape");
    EXPECT_EQ(w.log, (Log{"field cancel"}));
    EXPECT_EQ(w.focused_id(), "root/field");
}

TEST(Keys, ActionsTakeTheirKeystrokesAndTheRestReachKeyListenersAlongTheFocusPath) {
    struct Case {
        std::string focus;  // "field", "a", "root" or "" (nothing)
        std::string keystroke;
        Log want;
    };
    // A keystroke that matches a binding shows no "key" entry, since the action takes it. Enter
    // does so only in the field; on a button that binding's context is absent, so the key goes to
    // the listeners and then clicks.
    const std::vector<Case> cases = {
        {"field", "a", {"field key a", "root key a"}},
        {"field", "x", {"field key x"}},  // stopped in the field
        {"field", "enter", {"field enter"}},
        {"field", "ctrl-z", {"undo"}},
        {"a", "ctrl-z", {"undo"}},
        {"a", "enter", {"root key enter", "click a", "click root (keyboard)"}},
        {"a", "space", {"root key space", "click a", "click root (keyboard)"}},
        // The field takes no clicks: Space typed there clicks nothing around it.
        {"field", "space", {"field key space", "root key space"}},
        {"a", "f5", {"root key f5"}},
        // Nothing focused: from the root, whose context still binds.
        {"", "escape", {"dismiss"}},
        {"", "q", {"root key q"}},
        {"", "enter", {"root key enter"}},
        {"root", "enter", {"root key enter", "click root (keyboard)"}},
    };
    for (const Case& c : cases) {
        Window w;
        if (c.focus == "field") w.d.dispatcher().focus(w.field_focus);
        // The buttons have no handle of their own in Window, so "a" gets its focus from a click.
        // That click also writes to the log, which is why the log is cleared before the keystroke.
        if (c.focus == "a") w.d.click("root/bar/a");
        if (c.focus == "root") w.d.dispatcher().focus(w.root_focus);
        w.d.frame();
        w.log.clear();
        ASSERT_TRUE(w.d.press_key(c.keystroke));
        // The last two Enter cases differ only in focus: with the root focused the key clicks it,
        // and with nothing focused it reaches the listener but clicks nothing.
        EXPECT_EQ(w.log, c.want) << c.keystroke << " with focus on '" << c.focus << "'";
    }
}

TEST(Keys, KeyListenersRunInCaptureThenBubbleAndKeyUpFollows) {
    App app;
    HeadlessDriver d(app, {300, 200});
    Log log;
    FocusHandle inner;
    d.set_root([&](FrameContext&) -> Element& {
        // Makes a listener that adds its label, the key and whether it is a repeat. The label is
        // copied, since the listener outlives the call that built it.
        auto down = [&log](std::string what) { return [&log, what](const KeyDown& k, EventContext&) { log.push_back(what + " " + k.key + (k.repeat ? " repeat" : "")); }; };
        // "inner" has a bubble listener only, and "aside" lies off the focus path, so its listener
        // must leave no trace in the log.
        return div().id("root").capture_key_down(down("C root")).on_key_down(down("B root"))
            .on_key_up([&](const KeyUp& k, EventContext&) { log.push_back("up root " + k.key); })
            .child(div().id("mid").capture_key_down(down("C mid")).on_key_down(down("B mid"))
                       .child(div().id("inner").h(px(10)).track_focus(inner).on_key_down(down("B inner"))))
            .child(div().id("aside").on_key_down(down("B aside")));
    });
    d.frame();
    d.dispatcher().focus(inner);
    d.frame();
    d.inject(KeyDown{"right", {}, false});
    // The repeat takes the same route through both phases as the first press.
    d.inject(KeyDown{"right", {}, true});
    d.inject(KeyUp{"right", {}});
    EXPECT_EQ(log, (Log{"C root right", "C mid right", "B inner right", "B mid right", "B root right",
                        "C root right repeat", "C mid right repeat", "B inner right repeat", "B mid right repeat",
                        "B root right repeat", "up root right"}));
}

TEST(Keys, ABadKeyContextIsLoggedAndTheElementKeepsItsPreviousOne) {
    mirava_testing::LogCapture capture("error");
    // div() takes its storage from the current arena. No driver is drawing here, so the test has
    // to put one in place first.
    FrameArena arena;
    ArenaScope scope(arena);
    // The second text does not parse, so the element keeps the context set by the first.
    Element& e = div().key_context("Mirava").key_context("Mir ava!");
    ASSERT_NE(e.key_context_if_any(), nullptr);
    EXPECT_TRUE(e.key_context_if_any()->contains("Mirava"));
    // Columns count from 1: the space is at 4 and the `!` at 8.
    EXPECT_NE(capture.text().find("key context not set: unexpected `!` at column 8 in key context `Mir ava!`"),
              std::string::npos)
        << capture.text();

    // A root whose only context text is bad has none: Escape binds to
    // nothing and reaches the key listeners.
    Window w;
    // Set after the constructor has drawn a frame with the good context. The next frame builds a
    // new root, which has no earlier context to fall back on.
    w.root_context = "Mirava &&";
    w.d.frame();
    w.d.press_key("escape");
    // Without the "Mirava" context the Dismiss binding does not match, so the key is handed on as
    // an ordinary one.
    EXPECT_EQ(w.log, (Log{"root key escape"}));
    // The bad text is now parsed in a further frame, which gives the count below a chance to find
    // a second error.
    w.d.frame();
    const std::string logged = capture.text();
    std::size_t lines = 0;
    // Counts the occurrences by searching again from one character past the last match.
    for (std::size_t at = 0; (at = logged.find("in key context `Mirava &&`", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << "one error for a text built every frame:\n" << logged;
}

}  // namespace
}  // namespace mv_ui
