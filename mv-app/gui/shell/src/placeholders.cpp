// Builders of pages and panels that are not built yet. Each is replaced by
// its page's own code; until then the window shows what would be there.

#include "mirava/gui/pages.hpp"
#include "mirava/gui/widgets/style_steps.hpp"
#include "mirava/gui/widgets/surfaces.hpp"
#include "mv_core/adjust.hpp"

namespace mirava::gui {

using mv_ui::div;
using mv_ui::px;
using mv_ui::rem;

// Shows `what` as a title with `key` in muted text below it. The key tells apart pages that come
// from the same builder, since these differ only in `page.key`. The element id is the same for
// each of them.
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

Element& render_live_page(PageArgs& page) { return placeholder_page("Live page", page.key); }
Element& render_adjustments_page(PageArgs& page) { return placeholder_page("Adjustments page", page.key); }
Element& render_section_page(PageArgs& page) { return placeholder_page("Section page", page.key); }
Element& render_instance_cards(PageArgs& page) { return placeholder_page("Instance cards", page.key); }
Element& render_add_pick_page(PageArgs& page) { return placeholder_page("Device choice", page.key); }
Element& render_add_flow(PageArgs& page) { return placeholder_page("Add flow", page.key); }

// The root's tuner state decides the result: null when it is closed, otherwise a panel headed by
// the name of the channel it was opened on. The panel keeps a fixed place and ignores the float
// argument.
Element* render_tuner(PageArgs& page, float) {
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

// A null result means there is no bar to add, so callers have to accept a null pointer here.
Element* render_add_confirm_bar(PageArgs&) { return nullptr; }

// Accepts the mouse move and does nothing, so dragging a slider changes no setting.
void slider_drag_move(Root&, const mv_ui::MouseMove&, mv_ui::EventContext&) {}

}  // namespace mirava::gui
