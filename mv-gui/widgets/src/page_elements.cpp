/*
 * Builds small static pieces of a page from nested flex containers, with colours from the shared
 * palette. They carry no ids, listeners or state, so a changed look comes from building them again
 * with other arguments.
 */
#include "mv_gui/widgets/page_elements.hpp"

#include <fmt/format.h>

#include "mv_gui/widgets/style_steps.hpp"

namespace mv_gui {

using namespace mv_ui;

// An empty span gives an empty column.
Element& numbered_steps(std::span<const std::string> steps) {
    Element& list = div().flex_col().gap_y(rem(0.5f));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        char number[24];
        // Numbering starts at 1. The buffer fits the 20 digits of the largest 64-bit count plus
        // the dot, and since no terminator is written, the length is taken from the returned end.
        const auto end = fmt::format_to_n(number, sizeof number, "{}.", i + 1).out;
        // The text cell's minimum width of 0 lets it shrink below its content's width, so a long
        // step wraps instead of widening the row.
        list.child(div()
                       .flex_row()
                       .gap_x(rem(0.75f))
                       .child(div()
                                  .w(px(16))
                                  .flex_none()
                                  .flex_row()
                                  .justify(Justify::End)
                                  .tabular_figures()
                                  .text_color(kDimText)
                                  .child(std::string_view(number, std::size_t(end - number))))
                       .child(div().flex_1().min_w(px(0)).child(steps[i])));
    }
    return list;
}

Element& radio_mark(bool selected) {
    Element& mark = div()
                        .size(px(16))
                        .rounded_full()
                        .border(1, selected ? kLightAccent : kHairlineStrong)
                        .mt(px(1))
                        .flex_none()
                        .flex_row()
                        .items_center()
                        .justify_center();
    // The flex centring above places the dot; the mark has a fixed 16 px size, so selecting it
    // does not move its neighbours.
    if (selected) mark.child(div().size(px(8)).rounded_full().bg(kLightAccent));
    return mark;
}

// Fills a narrower parent. The paddings and gap are in rem and follow the root font size, while
// the cap stays in pixels.
Element& page_column() {
    return div()
        .flex_col()
        .w_full()
        .max_w(px(860))
        .pt(rem(1.25f))
        .pr(rem(1.5f))
        .pb(rem(2))
        .pl(rem(1.5f))
        .gap_y(rem(1));
}

Element& small_heading(std::string_view text) {
    return div().text_size(12).font_weight(600).text_color(kMutedText).child(text);
}

}  // namespace mv_gui
