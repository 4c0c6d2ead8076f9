// The title bar's hit test over a laid-out frame, without a window: resize
// edges, the drag area (also over what it holds), the buttons, the body.
#include <gtest/gtest.h>

#include "mv_ui/driver.hpp"
#include "mv_ui/window.hpp"
#include "title_bar.hpp"

namespace mv_ui {
namespace {

// Areas come from the laid-out tree, so the frame must be drawn before a centre is looked up or a
// point tested.
TEST(HitTest, TitleBarAreasAndEdges) {
    App app;
    HeadlessDriver d(app, {600, 300});
    d.set_root(testing::title_bar_fixture);
    d.frame();
    const Size window = d.window_size();
    auto centre = [&](std::string_view path) { return *d.centre_of(path); };
    struct Case {
        const char* what;
        Point p;
        bool resizable;
        HitArea expected;
    };
    // The three 46 px buttons take 138 of the 600 px, so the drag area spans x 0 to 462 and the
    // close button 554 to 600. Thus {300, 2} lies over the drag area: it is ResizeTop while
    // resizable and falls back to Drag when not. In the same way {598, 3} lies on the close
    // button, yet the corner wins.
    const Case cases[] = {
        {"drag area", {100, 22}, true, HitArea::Drag},
        {"pill inside the drag area", centre("root/titlebar/titlebar-drag/pill"), true, HitArea::Drag},
        {"minimise button", centre("root/titlebar/win-min"), true, HitArea::Normal},
        {"close button", centre("root/titlebar/win-close"), true, HitArea::Normal},
        {"body", {300, 150}, true, HitArea::Normal},
        {"top-left corner", {2, 2}, true, HitArea::ResizeTopLeft},
        {"top edge over the drag area", {300, 2}, true, HitArea::ResizeTop},
        {"top-right corner over the close button", {598, 3}, true, HitArea::ResizeTopRight},
        {"right edge", {597, 150}, true, HitArea::ResizeRight},
        {"bottom-right corner", {599, 299}, true, HitArea::ResizeBottomRight},
        {"bottom edge", {300, 296}, true, HitArea::ResizeBottom},
        {"bottom-left corner", {0, 299}, true, HitArea::ResizeBottomLeft},
        {"left edge", {1, 150}, true, HitArea::ResizeLeft},
        {"top edge while maximised", {300, 2}, false, HitArea::Drag},
        {"right edge while maximised", {597, 150}, false, HitArea::Normal},
        {"outside the window", {-5, -5}, false, HitArea::Normal},
    };
    for (const Case& c : cases) {
        // Wrapping one side in std::string makes this compare the names' text, and a failure
        // prints names.
        EXPECT_EQ(name_of(window_hit_area(d.root(), c.p, window, c.resizable)), std::string(name_of(c.expected)))
            << c.what;
    }
}

// The path from a point to its control: the hit may be a child without a control of its own, and
// the answer is the control of the element around it.
TEST(HitTest, ButtonsAreFoundFromWhatLiesOnThem) {
    App app;
    HeadlessDriver d(app, {600, 300});
    d.set_root(testing::title_bar_fixture);
    d.frame();
    const struct {
        const char* path;
        WindowControl control;
    } cases[] = {
        {"root/titlebar/win-min", WindowControl::Minimize},
        {"root/titlebar/win-max", WindowControl::Maximize},
        {"root/titlebar/win-close", WindowControl::Close},
        {"root/titlebar/titlebar-drag", WindowControl::Drag},
    };
    for (const auto& c : cases) {
        // The glyph in the middle of the button lies on top of it.
        const ControlHit hit = window_control_at(d.root(), *d.centre_of(c.path));
        EXPECT_EQ(int(hit.control), int(c.control)) << c.path;
        // The key is the button's own, not that of the glyph under the point.
        EXPECT_EQ(hit.key, d.find(c.path)->element->state_key()) << c.path;
    }
    EXPECT_EQ(int(window_control_at(d.root(), {300, 150}).control), int(WindowControl::None));
    // A null root gives None, though this point would lie in the drag area of the tree above.
    EXPECT_EQ(int(window_control_at(nullptr, {300, 20}).control), int(WindowControl::None));
}

}  // namespace
}  // namespace mv_ui
