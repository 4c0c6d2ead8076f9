// The widget set in a window-sized tree shaped like the Sources page: 12
// cards, each a title row (title, badge, switch, two icon buttons, a
// segmented control) over six rows of chip, text field frame, button and
// value bars, at 1240 × 840, with switches, segments and chips flipping so
// springs and colour transitions keep running.
//
// Target: build, style resolution and layout together under 3 ms a frame
// (the 60 Hz budget is 16.7 ms; the window repaints at most every 33.3 ms).
// Reported: elements per frame, heap allocations per frame (flat over
// 10,000 frames, under one per element once warm), and painting the frame
// into a draw list.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <imgui.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "counting_new.hpp"
#include "mv_gui/widgets/controls.hpp"
#include "mv_gui/widgets/page_elements.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_ui/driver.hpp"
#include "mv_ui/fonts.hpp"
#include "mv_ui/paint.hpp"

namespace {

using namespace mv_ui;
using namespace mv_gui;

constexpr int kCards = 12;
constexpr int kRows = 6;
constexpr auto kFrame = std::chrono::nanoseconds(16'666'667);

// An id written into a stack buffer; the element copies it into the arena.
struct Id {
    char buf[48];
    std::string_view text;
    template <class... Args>
    Id(fmt::format_string<Args...> f, Args&&... args) {
        const auto end = fmt::format_to_n(buf, sizeof buf, f, std::forward<Args>(args)...).out;
        text = {buf, std::size_t(end - buf)};
    }
};

std::size_t count_elements(const Element& e) {
    std::size_t n = 1;
    for (const Element* c = e.first_child(); c; c = c->next_sibling()) n += count_elements(*c);
    return n;
}

Element& sources_page(FrameContext& cx, const std::shared_ptr<FrameStates>& states) {
    // Every 20 frames something flips, staggered by card, so motion never stops.
    const std::uint64_t phase = cx.frame_number() / 20;
    Element& column = page_column().max_w(px(1240)).h_full().text_size(13).text_color(kLightText);
    for (int c = 0; c < kCards; ++c) {
        const bool flip = (phase + std::uint64_t(c)) % 2 == 1;
        Element& seg = segmented_control(Id("mode-{}", c).text, 2, 76, flip ? 1 : 0);
        seg.child(segment_option(Id("mode-{}-a", c).text, "Eyes", 76, !flip))
            .child(segment_option(Id("mode-{}-b", c).text, "Lips", 76, flip));
        Element& title = div()
                             .flex_row()
                             .items_center()
                             .gap_x(px(8))
                             .child(div().flex_1().text_size(15).font_weight(600).child("Quest Pro"))
                             .child(badge("Active", rgba(62, 207, 142, 0.12f), rgba(62, 207, 142, 0.3f), rgb(62, 207, 142)))
                             .child(toggle_switch(Id("on-{}", c).text, flip))
                             .child(icon_button(Id("edit-{}", c).text, "\uE70F", false))
                             .child(icon_button(Id("remove-{}", c).text, "\uE74D", true))
                             .child(seg)
                             .child(record_frame_state(states, cx.frame_number(), Id("card-{}", c).text));
        Element& card_e = card().id(Id("card-{}", c).text).relative().p(px(12)).flex_col().gap_y(px(6))
                              .child(title)
                              .child(small_heading("Expressions"));
        for (int r = 0; r < kRows; ++r) {
            const float v = float((cx.frame_number() + std::uint64_t(r * 7 + c)) % 100) / 100.0f;
            card_e.child(div()
                             .flex_row()
                             .items_center()
                             .gap_x(px(8))
                             .child(div().w(px(90)).child("JawOpen"))
                             .child(muted_text("0.42"))
                             .child(chip(Id("chip-{}-{}", c, r).text, "Eyes", flip != (r % 2 == 0), true))
                             .child(chip(Id("chip2-{}-{}", c, r).text, "Lips", flip, r != 3))
                             .child(input_frame(r == 0).w(px(80)).child("0.25"))
                             .child(button(Id("apply-{}-{}", c, r).text, "Apply", ButtonKind(r % 4)))
                             .child(value_bar(v, false, kLightAccent))
                             .child(value_bar(v * 2 - 1, true, kLightAccent))
                             .child(badge("auto", kTransparent, kHairlineStrong, kMutedText))
                             .child(icon_button(Id("reset-{}-{}", c, r).text, "\uE711", false)));
        }
        column.child(card_e);
    }
    return column;
}

struct Page {
    App app;
    HeadlessDriver driver;
    std::shared_ptr<FrameStates> states = std::make_shared<FrameStates>();

    explicit Page(TextMeasurer* measurer) : driver(app, {1240, 840}, 1, measurer) {
        driver.set_root([this](FrameContext& cx) -> Element& { return sources_page(cx, states); });
        // Warm: the arena, caches, states and every flip seen once.
        for (int i = 0; i < 100; ++i) frame();
    }
    void frame() {
        driver.clock().advance(kFrame);
        driver.frame();
    }
};

// Fonts give real text advances when fontconfig finds them.
std::unique_ptr<FontRegistry> g_fonts;
TextMeasurer* measurer() {
    static std::unique_ptr<FontMeasurer> m;
    if (!m) {
        if (auto fonts = FontRegistry::create({})) {
            g_fonts = std::move(*fonts);
            m = std::make_unique<FontMeasurer>(*g_fonts);
        }
    }
    return m.get();
}

void BM_SourcesPageFrame(benchmark::State& state) {
    Page page(measurer());
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) page.frame();
    const double allocs = double(g_allocations.load() - before) / double(state.iterations());
    const double elements = double(count_elements(*page.driver.root()));
    state.counters["elements"] = elements;
    state.counters["allocs_per_frame"] = allocs;
    state.counters["allocs_per_element"] = allocs / elements;
    state.counters["animations"] = double(page.driver.animator().size());
}
BENCHMARK(BM_SourcesPageFrame)->Unit(benchmark::kMicrosecond);

// 10,000 frames: the allocations of the first and of the last thousand.
void BM_SourcesPageAllocationsOverTenThousandFrames(benchmark::State& state) {
    for (auto _ : state) {
        Page page(measurer());
        std::uint64_t first = 0, last = 0;
        for (int i = 0; i < 10'000; ++i) {
            const std::uint64_t before = g_allocations.load();
            page.frame();
            const std::uint64_t n = g_allocations.load() - before;
            if (i < 1000) first += n;
            if (i >= 9000) last += n;
        }
        state.counters["allocs_per_frame_first_1000"] = double(first) / 1000;
        state.counters["allocs_per_frame_last_1000"] = double(last) / 1000;
    }
}
BENCHMARK(BM_SourcesPageAllocationsOverTenThousandFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SourcesPagePaint(benchmark::State& state) {
    TextMeasurer* m = measurer();
    if (!g_fonts) {
        state.SkipWithError("no fonts");
        return;
    }
    Page page(m);
    Painter painter(g_fonts.get());
    for (int i = 0; i < 3; ++i) {
        painter.begin(page.driver.window_size(), 1);
        painter.paint_tree(*page.driver.root(), nullptr, nullptr);
    }
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        painter.begin(page.driver.window_size(), 1);
        painter.paint_tree(*page.driver.root(), nullptr, nullptr);
        benchmark::DoNotOptimize(painter.list().VtxBuffer.Data);
    }
    state.counters["allocs_per_paint"] = double(g_allocations.load() - before) / double(state.iterations());
    state.counters["vertices"] = double(painter.list().VtxBuffer.Size);
}
BENCHMARK(BM_SourcesPagePaint)->Unit(benchmark::kMicrosecond);

}  // namespace
