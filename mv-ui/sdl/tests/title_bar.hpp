#pragma once

// A title bar shaped like the main window's: a drag area that grows, holding
// a pill, then the minimise, maximise and close buttons, 46 px each.

#include "mv_ui/element.hpp"
#include "mv_ui/state.hpp"

namespace mv_ui::testing {

inline Element& title_bar_fixture(FrameContext&) {
    auto button = [](std::string_view id, WindowControl c) -> Element& {
        return div().id(id).w(px(46)).h_full().flex_none().window_control(c).items_center().justify_center()
            .child(div().size(px(10)).bg(rgb(0x959CAA)));
    };
    return div().id("root").flex_col().bg(rgb(0x111216)).child(
        div().id("titlebar").w_full().h(px(44)).flex_none().items_center()
            .child(div().id("titlebar-drag").flex_1().min_w(px(0)).h_full().window_control(WindowControl::Drag)
                       .pad_x(px(24)).items_center()
                       .child(div().id("pill").pad_x(px(8)).h(px(20)).w(px(60)).rounded_full().bg(rgb(0xF5A524))))
            .child(button("win-min", WindowControl::Minimize))
            .child(button("win-max", WindowControl::Maximize))
            .child(button("win-close", WindowControl::Close)));
}

}  // namespace mv_ui::testing
