// The listener adapters against a stand-in view that records calls: one
// table of adapter, event and place against whether (and in which phase)
// the handler ran; focus steps; a late click after the view is gone; the
// eye canvas centres.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_gui/widgets/listeners.hpp"
#include "mirava_testing/support.hpp"
#include "mv_gui/widgets/style_steps.hpp"
#include "widgets_fixture.hpp"

namespace mv_gui {
namespace {

using namespace mv_ui;
using testing::WidgetWindow;
using namespace std::chrono_literals;

// Stands in for the root view: records what its handlers were asked to do.
struct StandIn {
    // In the order the handlers ran: a name and a phase such as "nav bubble" from Stage, or a bare
    // "click". Empty means that nothing ran.
    std::vector<std::string> calls;
};

// Picks the listener helper that Stage::attach puts on the target, so a row of the table can name
// it by value.
enum class Adapter {
    MenuItem, SidebarEntry, Nav, ExpressionRow, SliderPress, Dropdown,
    TunerOut, MouseDownOutRoot, MouseUpRoot, MouseMoveRoot, ScrollWheelRoot, SliderKey, SliderKeyRelease,
    KeyboardClick,
};

// The target sits at 100,100 (100 × 100); "cover" lies over its right half.
constexpr Point kOpen{125, 150};
// Inside both the target, which spans 100 to 200, and the cover, which spans 150 to 200.
constexpr Point kCovered{175, 150};
// Off the target but still within the 400 × 300 window.
constexpr Point kOutside{350, 250};
// Left of the window and below it, as when a drag ends elsewhere.
constexpr Point kOutsideWindow{-20, 500};

// Like the helpers below, it returns the general InputEvent, so one table column can hold presses,
// moves, wheel turns and keys.
InputEvent down(Point p, MouseButton b) {
    MouseDown e;
    e.position = p;
    e.button = b;
    return e;
}
InputEvent up(Point p, MouseButton b) {
    MouseUp e;
    e.position = p;
    e.button = b;
    return e;
}
InputEvent move(Point p) {
    MouseMove e;
    e.position = p;
    return e;
}
InputEvent wheel(Point p) {
    ScrollWheel e;
    e.position = p;
    e.delta_y = 3;
    return e;
}
InputEvent key_down(const char* key) {
    KeyDown e;
    e.key = key;
    return e;
}
InputEvent key_up(const char* key) {
    KeyUp e;
    e.key = key;
    return e;
}

// A window with one target that wears the adapter under test and a cover over its right half. The
// render closure holds a pointer to the Stage, so a Stage must stay where it was built. The view
// and the focus handle are members because they have to outlast the elements, which are rebuilt
// for each frame.
struct Stage {
    WidgetWindow w{{400, 300}};
    View<StandIn> view = w.app.new_view<StandIn>();
    FocusHandle target_focus;

    explicit Stage(Adapter adapter) {
        // The listeners get a weak handle; the strong one stays in the Stage and keeps the view
        // alive for the checks.
        WeakView<StandIn> weak = view.downgrade();
        w.render = [this, adapter, weak](FrameContext&) -> Element& {
            Element& target = div().id("target").absolute().left(px(90)).top(px(90)).size(px(100)).track_focus(target_focus);
            attach(target, adapter, weak);
            // The cover is a sibling added after the target, so it lies on top without being part
            // of it. Its left edge at 140 is the target's 90 plus half its width.
            return div().id("stage").size(px(380)).relative().child(target)
                .child(div().id("cover").absolute().left(px(140)).top(px(90)).w(px(50)).h(px(100)));
        };
        // Lays the elements out once, so that injected events have something to hit.
        w.driver.frame();
    }

    static void attach(Element& e, Adapter adapter, const WeakView<StandIn>& weak) {
        // Makes a handler for helpers that hand over a captured value before the event. The value
        // is ignored, as the table checks whether and in which phase a handler ran. The event is a
        // generic parameter, so one lambda serves presses, keys and the wheel.
        auto with = [](const char* name) {
            return [name](StandIn& v, const auto& captured, const auto&, EventContext& cx) {
                (void)captured;
                v.calls.push_back(std::string(name) + (cx.phase() == Phase::Capture ? " capture" : " bubble"));
            };
        };
        // The same record for helpers that pass the event without a captured value.
        auto plain = [](const char* name) {
            return [name](StandIn& v, const auto&, EventContext& cx) {
                v.calls.push_back(std::string(name) + (cx.phase() == Phase::Capture ? " capture" : " bubble"));
            };
        };
        switch (adapter) {
            case Adapter::MenuItem: div_on_menu_item_mouse_down(e, weak, std::string("eye"), with("menu")); break;
            case Adapter::SidebarEntry: div_on_sidebar_entry_mouse_down(e, weak, 3, with("entry")); break;
            case Adapter::Nav: div_on_nav_mouse_down(e, weak, 4, with("nav")); break;
            case Adapter::ExpressionRow: div_on_expression_row_mouse_down(e, weak, 17, with("row")); break;
            case Adapter::SliderPress: div_on_slider_press(e, weak, std::string("slider-a"), with("slider")); break;
            case Adapter::Dropdown: div_on_dropdown_mouse_down(e, weak, std::string("menu:a"), with("dropdown")); break;
            case Adapter::TunerOut: div_on_tuner_mouse_down_out(e, weak, std::string("tuner"), with("tuner")); break;
            case Adapter::MouseDownOutRoot: div_on_mouse_down_out_root(e, weak, plain("out")); break;
            case Adapter::MouseUpRoot: div_capture_mouse_up_root(e, weak, plain("up")); break;
            case Adapter::MouseMoveRoot: div_capture_mouse_move_root(e, weak, plain("move")); break;
            case Adapter::ScrollWheelRoot: div_on_scroll_wheel_root(e, weak, std::string("page"), with("wheel")); break;
            case Adapter::SliderKey: div_on_slider_event(e, weak, 0.5, with("key")); break;
            case Adapter::SliderKeyRelease: div_on_slider_key_release(e, weak, plain("key up")); break;
            case Adapter::KeyboardClick: div_on_keyboard_click(e, weak, 5, with("click")); break;
        }
    }
};

// The phase is part of the expected text. Presses outside, releases and moves are heard in the
// capture phase, so they arrive even when the pointer is off the element; the other adapters run
// while bubbling.
TEST(widgets_listeners, EachAdapterRunsOnlyForItsPhaseButtonAndPlace) {
    const MouseButton L = MouseButton::Left, R = MouseButton::Right;
    struct Case {
        const char* what;
        Adapter adapter;
        InputEvent event;
        std::optional<std::string> ran;  // the call recorded, if any
    };
    // The covered point tells three rules apart. A press there does not run a press handler, since
    // the target is not topmost. It does not count as a press outside either, since the point is
    // within the target's bounds. The wheel still gets through to the target.
    const Case cases[] = {
        {"left press on a nav entry", Adapter::Nav, down(kOpen, L), "nav bubble"},
        {"right press on a nav entry", Adapter::Nav, down(kOpen, R), std::nullopt},
        {"back press on a nav entry", Adapter::Nav, down(kOpen, MouseButton::Back), std::nullopt},
        {"left press where the entry is covered", Adapter::Nav, down(kCovered, L), std::nullopt},
        {"left press beside a nav entry", Adapter::Nav, down(kOutside, L), std::nullopt},
        {"left press on a menu item", Adapter::MenuItem, down(kOpen, L), "menu bubble"},
        {"left press on a sidebar entry", Adapter::SidebarEntry, down(kOpen, L), "entry bubble"},
        {"right press on an expression row", Adapter::ExpressionRow, down(kOpen, R), std::nullopt},
        {"left press on an expression row", Adapter::ExpressionRow, down(kOpen, L), "row bubble"},
        {"left press on a slider", Adapter::SliderPress, down(kOpen, L), "slider bubble"},
        {"left press on a dropdown", Adapter::Dropdown, down(kOpen, L), "dropdown bubble"},
        {"release on a slider", Adapter::SliderPress, up(kOpen, L), std::nullopt},
        {"press outside the tuner", Adapter::TunerOut, down(kOutside, R), "tuner capture"},
        {"press inside the tuner", Adapter::TunerOut, down(kOpen, L), std::nullopt},
        {"press on what covers the tuner", Adapter::TunerOut, down(kCovered, L), std::nullopt},
        {"middle press outside the root's element", Adapter::MouseDownOutRoot, down(kOutside, MouseButton::Middle),
         "out capture"},
        {"press inside the root's element", Adapter::MouseDownOutRoot, down(kOpen, L), std::nullopt},
        {"release outside the window", Adapter::MouseUpRoot, up(kOutsideWindow, R), "up capture"},
        {"move outside the element", Adapter::MouseMoveRoot, move(kOutside), "move capture"},
        {"press is not a move", Adapter::MouseMoveRoot, down(kOutside, L), std::nullopt},
        {"wheel over the open part", Adapter::ScrollWheelRoot, wheel(kOpen), "wheel bubble"},
        {"wheel over a hitbox that is not topmost", Adapter::ScrollWheelRoot, wheel(kCovered),
         "wheel bubble"},
        {"wheel beside the element", Adapter::ScrollWheelRoot, wheel(kOutside), std::nullopt},
        {"key down while focused", Adapter::SliderKey, key_down("left"), "key bubble"},
        {"key up is not a key down", Adapter::SliderKey, key_up("left"), std::nullopt},
        {"key up while focused", Adapter::SliderKeyRelease, key_up("right"), "key up bubble"},
        {"enter on a focused element", Adapter::KeyboardClick, key_down("enter"), "click bubble"},
    };
    // A new Stage for each row keeps calls, focus and pointer state of one case out of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stage s(c.adapter);
        // The key rows need a focused target, so it is focused in every row, and a frame is drawn
        // before the event goes in.
        s.w.driver.dispatcher().focus(s.target_focus);
        s.w.driver.frame();
        s.w.driver.inject(c.event);
        std::vector<std::string> expected;
        if (c.ran) expected.push_back(*c.ran);
        // Comparing the whole list also catches a handler that ran twice, not just one that ran
        // wrongly or not at all.
        EXPECT_EQ(s.view->calls, expected);
    }
}

// The counterpart of the table's "enter" row: the same adapter must stay silent when the click
// comes from the mouse.
TEST(widgets_listeners, AKeyboardClickListenerLeavesMouseClicksAlone) {
    Stage s(Adapter::KeyboardClick);
    ASSERT_TRUE(s.w.driver.click("root/stage/target"));
    EXPECT_TRUE(s.view->calls.empty());
}

// Focus goes from a to b, c, b, b and a. The "left" step stays on b because that key is not one of
// the two, while "ctrl-down" and "shift-up" step just as the plain keys do.
TEST(widgets_listeners, UpAndDownMoveFocusWhateverTheModifiers) {
    WidgetWindow w;
    // Made outside the closure so they last across frames; elements are rebuilt each time, and
    // focus is tied to the handle.
    FocusHandle a, b, c;
    w.render = [&](FrameContext&) -> Element& {
        Element& list = div().id("list").flex_col();
        for (auto [id, h] : {std::pair{"a", &a}, std::pair{"b", &b}, std::pair{"c", &c}}) {
            list.child(div().id(id).h(px(20)).track_focus(*h).apply(focus_ring));
        }
        return arrow_key_focus_step(list);
    };
    w.driver.frame();
    w.driver.dispatcher().focus(a);
    w.driver.frame();
    struct Step {
        const char* key;
        FocusHandle* then;
    };
    for (const Step& step : {Step{"down", &b}, Step{"ctrl-down", &c}, Step{"up", &b}, Step{"left", &b}, Step{"shift-up", &a}}) {
        ASSERT_TRUE(w.driver.press_key(step.key));
        w.driver.frame();
        EXPECT_TRUE(w.driver.dispatcher().is_focused(*step.then)) << step.key;
    }
    // Focus was first set from code, but after the key steps it counts as visible.
    EXPECT_TRUE(w.driver.dispatcher().focus_visible());
}

TEST(widgets_listeners, APressOnATextInputFocusesItWithoutTouchingTheView) {
    WidgetWindow w;
    FocusHandle field;
    w.render = [&](FrameContext&) -> Element& {
        // This helper takes a focus handle and no view, so the focus is what there is to check.
        return div_on_text_input_mouse_down(div().id("field").w(px(100)).h(px(30)), field);
    };
    w.driver.frame();
    w.app.take_repaint();
    ASSERT_TRUE(w.driver.click("root/field"));
    EXPECT_TRUE(w.driver.dispatcher().is_focused(field));
}

TEST(widgets_listeners, ALateClickAfterTheViewIsDroppedDoesNothing) {
    WidgetWindow w;
    // Held in an optional so that the strong handle can be dropped in the middle of the test.
    std::optional<View<StandIn>> view = w.app.new_view<StandIn>();
    auto weak = view->downgrade();
    // Counted outside the view, so it can still be read once the view is gone.
    int ran = 0;
    w.render = [&](FrameContext&) -> Element& {
        return div().id("b").size(px(40)).on_click(
            root_listener<ClickEvent>(weak, [&ran](StandIn& v, const ClickEvent&, EventContext&) {
                v.calls.push_back("click");
                ++ran;
            }));
    };
    w.driver.frame();
    ASSERT_TRUE(w.driver.click("root/b"));
    EXPECT_EQ(ran, 1);
    EXPECT_EQ((*view)->calls.size(), 1u);
    view.reset();  // the tree of the last frame still holds the listener
    // The click itself still lands, as the element is there; what must not happen is the call into
    // the dropped view.
    ASSERT_TRUE(w.driver.click("root/b"));
    EXPECT_EQ(ran, 1);
    // Shows that the view is really gone, and so that the listener held no strong handle to it.
    EXPECT_FALSE(weak.upgrade());
}

// The canvas starts at x = 10 and is 400 wide, so the centres lie at 10 + 100 = 110 and 10 + 300 =
// 310. Both are at y = 72, which is 52 below the canvas top at 20.
TEST(widgets_listeners, TheEyesSitAQuarterInFromEachSideBelowTheTop) {
    struct Call {
        char eye;
        Point centre;
    };
    std::vector<Call> calls;
    const Bounds canvas{10, 20, 400, 120};
    // The two eye values come back to the callback as they were given, left before right, along
    // with the whole canvas.
    paint_eye_pair('L', 'R', canvas, [&](char eye, Point centre, const Bounds& b) {
        EXPECT_EQ(b, canvas);
        calls.push_back({eye, centre});
    });
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].eye, 'L');
    EXPECT_EQ(calls[0].centre, (Point{110, 72}));
    EXPECT_EQ(calls[1].eye, 'R');
    EXPECT_EQ(calls[1].centre, (Point{310, 72}));
}

TEST(widgets_steps, ATooltipShowsATipAndGoesWhenThePointerMovesOntoIt) {
    WidgetWindow w;
    auto text = std::make_shared<const std::string>("Undo the last change");
    w.render = [&](FrameContext&) -> Element& {
        return div_tooltip_label(div().id("undo").size(px(60)), text);
    };
    w.driver.frame();
    // The element is 60 px high, so its lower edge is 30 px below this point and the later move by
    // 40 px ends outside it.
    const Point on = *w.driver.centre_of("root/undo");
    w.driver.move_pointer(on);
    w.driver.frame();
    // The tip waits for the pointer to rest, and 600 ms is long enough for it to appear.
    w.frame_after(600ms);
    const std::string shown = w.driver.dump();
    ASSERT_NE(shown.find("Undo the last change"), std::string::npos) << shown;
    // The tip hangs below the pointer; moving onto it is leaving the element.
    w.driver.move_pointer({on.x, on.y + 40});
    w.driver.frame();
    EXPECT_EQ(w.driver.dump().find("Undo the last change"), std::string::npos);
}

TEST(widgets_steps, AKeyContextThatDoesNotParseIsLoggedOnceAndTheOldOneStays) {
    // In place before the first frame, since that is when the error is logged.
    mirava_testing::LogCapture log;
    WidgetWindow w;
    w.render = [&](FrameContext&) -> Element& {
        Element& e = div().id("ctx").size(px(10));
        // A valid context goes on first, so the failed second call has something to leave in
        // place.
        div_key_context(e, "Mirava");
        return div_key_context(e, "Mirava =");
    };
    w.driver.frame();
    // The second frame sets the bad context again; a message logged per frame would make the count
    // below 2.
    w.driver.frame();
    const KeyContext* kept = w.find("root/ctx").element->key_context_if_any();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->contains("Mirava"));
    std::size_t errors = 0;
    // Counts the places where "ERROR" occurs, going on one character after each find until nothing
    // is left.
    for (std::size_t at = log.text().find("ERROR"); at != std::string::npos; at = log.text().find("ERROR", at + 1)) ++errors;
    EXPECT_EQ(errors, 1u) << log.text();
}

}  // namespace
}  // namespace mv_gui
