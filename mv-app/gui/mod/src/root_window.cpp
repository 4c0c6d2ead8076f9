/*
 * Builds the main window's element tree for one frame: a root element with focus and actions, the
 * title bar, and a body that shows the current page's key as text. The weak view is upgraded
 * first, since everything after the bare root element reads the live state.
 */
#include "root_window.hpp"

#include "mirava/gui/root_view.hpp"
#include "mirava/gui/widgets/style_steps.hpp"
#include "mirava/gui/widgets/surfaces.hpp"

namespace mirava::gui {

namespace {

using mv_ui::px;

// Has no click handler here; the button's role is given by `window_control`. The fixed width and
// `flex_none` keep it from shrinking in a narrow window.
mv_ui::Element& window_button(std::string_view id, mv_ui::WindowControl control, std::string_view glyph) {
    return mv_ui::div()
        .id(id)
        .w(px(46))
        .h_full()
        .flex_none()
        .items_center()
        .justify_center()
        .window_control(control)
        .text_color(kMutedText)
        .child(icon_glyph(glyph));
}

// The title bar until the full render takes over: the drag area with the
// name, and the three window buttons.
mv_ui::Element& title_bar() {
    // The drag area takes the width the three buttons leave: in an 800 px window, 800 - 3 * 46 =
    // 662 px. Its zero minimum width lets it shrink instead of the buttons.
    return mv_ui::div()
        .id("titlebar")
        .w_full()
        .h(px(44))
        .flex_none()
        .items_center()
        .child(mv_ui::div()
                   .id("titlebar-drag")
                   .flex_1()
                   .min_w(px(0))
                   .h_full()
                   .items_center()
                   .pad_x(px(16))
                   .window_control(mv_ui::WindowControl::Drag)
                   .text_size(13)
                   .font_weight(600)
                   .text_color(kLightText)
                   .child("mirava"))
        .child(window_button("win-min", mv_ui::WindowControl::Minimize, "\uE921"))
        .child(window_button("win-max", mv_ui::WindowControl::Maximize, "\uE922"))
        .child(window_button("win-close", mv_ui::WindowControl::Close, "\uE8BB"));
}

}  // namespace

mv_ui::Element& render_root_window(mv_ui::App&, const mv_ui::WeakView<Root>& view, mv_ui::FrameContext&) {
    mv_ui::Element& root = mv_ui::div().id("root").w_full().h_full().flex_col();
    // `strong` has to stay in scope while `r` is used.
    auto strong = view.upgrade();
    if (!strong) return root;
    Root& r = strong->get();
    // A window that isn't opaque gets the same colour at an alpha of about 0.84.
    root.key_context("Mirava").track_focus(r.focus).bg(opaque_window() ? mv_ui::rgb(6, 7, 9) : mv_ui::rgba(6, 7, 9, 214.0f / 255.0f));
    on_root_actions(root, view);
    return root.child(title_bar())
        .child(mv_ui::div().id("page").flex_1().pad_x(px(24)).text_size(13).text_color(kMutedText).child(page_key(r.selection)));
}

}  // namespace mirava::gui
