// The labelled body a page shows until its own builder replaces it.

#include "mirava/gui/pages.hpp"
#include "mirava/gui/widgets/style_steps.hpp"
#include "mirava/gui/widgets/surfaces.hpp"

namespace mirava::gui {

using mv_ui::div;
using mv_ui::px;
using mv_ui::rem;

Element& placeholder_page(std::string_view what, std::string_view key) {
    return div()
        .id("placeholder")
        .w_full()
        .flex_col()
        .gap(rem(0.25f))
        .pt(rem(1.25f))
        .pad_x(rem(1.5f))
        .pb(rem(2))
        .child(mv_ui::text(what).text_size(15).font_weight(600))
        .child(mv_ui::text(key).text_size(12).text_color(kMutedText));
}

}  // namespace mirava::gui
