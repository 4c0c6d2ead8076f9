/*
 * Builds a small bordered panel, at most 360 px wide, around the tip's text; a null text gives an
 * empty panel instead of a dereference.
 */
#include "mv_gui/widgets/tip.hpp"

#include "mv_gui/widgets/style_steps.hpp"

namespace mv_gui::widgets {

using namespace mv_ui;

Element& Tip::render(FrameContext&) const {
    return div()
        .max_w(px(360))
        .pad_y(rem(0.25f))
        .pad_x(rem(0.5f))
        .rounded(6)
        .border(1, kHairlineStrong)
        .bg(rgba(27, 30, 37, 248.0f / 255.0f))
        .text_size(12)
        .text_color(kLightText)
        .child(text ? std::string_view(*text) : std::string_view());
}

}  // namespace mv_gui::widgets
