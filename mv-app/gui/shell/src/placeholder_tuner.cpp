// Stands in for the tuner popover until it is built.

#include "mirava/gui/pages.hpp"
#include "mirava/gui/widgets/style_steps.hpp"
#include "mirava/gui/widgets/surfaces.hpp"
#include "mv_core/adjust.hpp"

namespace mirava::gui {

using mv_ui::px;
using mv_ui::rem;

// Returns null while the tuner is closed, so a caller must check before adding it. An open tuner
// gives a panel fixed 96 px from the top and 24 px from the right, whatever the float argument
// says.
mv_ui::Element* render_tuner(PageArgs& page, float) {
    if (!page.root.tuner.is_open()) return nullptr;
    return &popover_panel()
                .id("tuner")
                .absolute()
                .top(px(96))
                .right(px(24))
                .w(px(320))
                .p(rem(1))
                .child(mv_ui::text(mv_core::channel_name(page.root.tuner.channel)).font_weight(600))
                .child(mv_ui::text("Tuner").text_size(12).text_color(kMutedText));
}

}  // namespace mirava::gui
