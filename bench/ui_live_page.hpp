/*
 * Builds a fixed-size page of elements whose values change with the frame number, so that repeated
 * frames do not show the same numbers. live_page is called from a driver's or window's root
 * callback; it lays out the sidebar, title bar and columns and calls live_row for each expression,
 * which in turn uses value_bar and value_cell. Layout later reports each row's bounds into the
 * caller's vector. The names and that vector must therefore hold kRows entries, and the vector
 * must outlive the tree.
 */
#pragma once

// A tree shaped like the Live page (sidebar, title bar, 88 expression rows in
// four columns with bars, values and markers, about 1,500 elements), shared
// by the layout and paint benchmarks.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "mv_ui/dispatch.hpp"
#include "mv_ui/element.hpp"

namespace ui_bench {

using namespace mv_ui;

constexpr int kRows = 88;
constexpr int kColumns = 4;

// Gives "EyeExpression00Left" to "EyeExpression87Left": equal in length and all different, which
// keeps the row ids built from them distinct.
inline std::vector<std::string> expression_names() {
    std::vector<std::string> names;
    for (int i = 0; i < kRows; ++i) names.push_back(fmt::format("EyeExpression{:02}Left", i));
    return names;
}

// The fixed width and the equal-width figures keep the bars beside the cell from moving when the
// number changes.
inline Element& value_cell(std::string_view value) {
    return div().w(px(52)).flex_none().tabular_figures().text_align(TextAlign::Right).child(value);
}

inline Element& value_bar(float v) {
    return div().flex_1().min_w(px(72)).h(px(4)).rounded_full().relative().bg(rgba(255, 255, 255, 0.06f))
        .child(div().h_full().w(pct(v * 100)).rounded_full().bg(rgb(230, 232, 237)));
}

// One expression row shaped like the Live page's: name, two bars with their
// values, a marker, and a recorder of its bounds.
inline Element& live_row(const std::string& name, float v, std::vector<Bounds>& recorded, std::size_t slot) {
    // format_to_n stops at the buffer's size and writes no terminating zero, so the views below
    // take their length from the returned end. An id such as "row:EyeExpression07Left" needs 23 of
    // the 64 bytes.
    char id[64];
    auto end = fmt::format_to_n(id, sizeof id, "row:{}", name).out;
    char value[16];
    auto vend = fmt::format_to_n(value, sizeof value, "{:.2f}", v).out;
    const std::string_view value_text(value, std::size_t(vend - value));
    // The last child is laid over the whole row, which is why the bounds it reports are the row's
    // own. Its callback holds the vector by reference and writes without a range check, so slot
    // must be below the vector's size. The mouse handlers do next to nothing; they are there to
    // give dispatch something to call.
    return div().id(std::string_view(id, std::size_t(end - id))).relative().h(px(26)).pad_x(px(8)).items_center()
        .gap_x(px(12)).rounded(6).cursor(Cursor::Pointer)
        .hover([](Style& s) { s.background = solid(rgba(255, 255, 255, 13 / 255.0f)); })
        .active([](Style& s) { s.background = solid(rgba(255, 255, 255, 6 / 255.0f)); })
        .on_mouse_down(MouseButton::Left, [](const MouseDown&, EventContext& cx) { benchmark::DoNotOptimize(&cx); })
        .on_click([](const ClickEvent& e, EventContext&) { benchmark::DoNotOptimize(&e); })
        .child(div().w(px(128)).flex_none().overflow_hidden().truncate().child(name))
        .child(div().flex_1().items_center().gap_x(px(8)).child(value_bar(v)).child(value_cell(value_text)))
        .child(div().flex_1().items_center().gap_x(px(8)).child(value_bar(1 - v)).child(value_cell(value_text)))
        .child(div().size(px(7)).rounded_full().border(1, rgb(230, 232, 237)).flex_none())
        .child(div().w(px(16)).flex_none().font_family("icons").text_size(12).child("\xEE\x9C\x8D"))
        .child(div().absolute().top(px(0)).left(px(0)).w_full().h_full().on_layout(
            [&recorded, slot](const Bounds& b, std::uint64_t) { recorded[slot] = b; }));
}

inline Element& live_page(const std::vector<std::string>& names, std::vector<Bounds>& recorded, std::uint64_t frame) {
    Element& sidebar = div().id("sidebar").flex_col().w(px(232)).flex_none().h_full().p(px(12)).gap_y(px(4));
    sidebar.child(div().id("brand").h(px(28)).child("mirava"));
    for (std::uint32_t i = 0; i < 12; ++i) {
        // The entries share one id and differ by their index.
        sidebar.child(div().id("entry", i).h(px(30)).pad_x(px(12)).items_center().gap_x(px(10))
                          .child(div().size(px(8)).rounded_full().bg(rgb(80, 200, 120)))
                          .child(div().flex_1().min_w(px(0)).truncate().child("Steam Frame headset")));
    }
    Element& columns = div().id("columns").flex_row().gap_x(px(24)).items(Align::Start);
    // Division rounded up, so that no row is left over when the rows do not divide evenly: (88 +
    // 3) / 4 = 22. The last column then holds rows 66 to 87, and the min below stops a short
    // column at kRows.
    const int per_column = (kRows + kColumns - 1) / kColumns;
    for (int c = 0; c < kColumns; ++c) {
        Element& col = div().id("column", std::uint32_t(c)).flex_1().min_w(px(0)).flex_col().gap_y(px(2));
        col.child(div().h(px(17)).text_size(11).child("Group"));
        for (int r = c * per_column; r < std::min(kRows, (c + 1) * per_column); ++r) {
            // Each frame moves a value by 0.07 and wraps below 1; neighbouring rows are 0.13
            // apart. Frame 1, row 2 gives (7 + 26) % 100 = 33, shown as 0.33.
            const float v = float((frame * 7 + std::uint64_t(r) * 13) % 100) / 100.0f;
            col.child(live_row(names[std::size_t(r)], v, recorded, std::size_t(r)));
        }
        columns.child(col);
    }
    Element& main = div().id("main").flex_col().flex_1().min_w(px(0))
        .child(div().id("titlebar").h(px(44)).flex_none().items_center()
                   .child(div().id("titlebar-drag").flex_1().min_w(px(0)).h_full())
                   .child(div().id("win-min").w(px(46)).h_full())
                   .child(div().id("win-max").w(px(46)).h_full())
                   .child(div().id("win-close").w(px(46)).h_full()))
        .child(div().id("body").flex_col().flex_1().overflow_y_scroll().pad_x(px(24)).gap_y(px(16))
                   .child(div().id("filter").h(px(30)).child("Filter"))
                   .child(columns));
    return div().id("root").flex_row().text_size(12).text_color(rgb(236, 238, 243)).child(sidebar).child(main);
}

// Counts the element itself and everything below it, so a leaf gives 1.
inline std::size_t count_elements(const Element& e) {
    std::size_t n = 1;
    for (const Element* c = e.first_child(); c; c = c->next_sibling()) n += count_elements(*c);
    return n;
}

}  // namespace ui_bench
