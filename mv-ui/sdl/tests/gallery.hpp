/*
 * Builds a fixed element tree in four rows, with helpers for the test picture, the eye and the
 * cards. The tree is made first; the canvas callbacks run later, when it is painted, and draw
 * through the current painter. The tree names its picture "camera" and does not call the picture
 * helper itself, so the two meet only outside these functions.
 */
#pragma once

// The painter's gallery: one frame that shows every kind of drawing the
// window uses, for the screenshot test and for people to look at.

#include <cstdint>
#include <memory>
#include <vector>

#include "mv_ui/paint.hpp"
#include "mv_ui/state.hpp"

namespace mv_ui::testing {

// The rows fit with room to spare: heights 110, 32, 150 and 40 with three gaps of 18 and padding
// of 20 at each end make 426 of 520, and the widest rows take 680 of the 720 between the side
// paddings.
inline constexpr Size kGallerySize{760, 520};

// A 160 × 90 picture: a diagonal colour ramp with a white disc, so fit and
// rounding show.
inline std::shared_ptr<const RgbaImage> gallery_image() {
    const int w = 160, h = 90;
    std::vector<std::uint8_t> px(std::size_t(w * h * 4));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &px[std::size_t((y * w + x) * 4)];
            const int dx = x - 110, dy = y - 40;
            // The disc is centred on (110, 40) and the test is strict: on its middle row x = 131
            // is inside (441 < 484), while x = 132 gives 484 and is outside.
            const bool disc = dx * dx + dy * dy < 22 * 22;
            // No channel wraps in its byte: over the picture red runs from 40 to 199, green from
            // 60 to 149 and blue from 200 down to 121. A larger picture would need other ramps.
            p[0] = disc ? 250 : std::uint8_t(40 + x);
            p[1] = disc ? 250 : std::uint8_t(60 + y);
            p[2] = disc ? 250 : std::uint8_t(200 - x / 2);
            p[3] = 255;
        }
    }
    return make_rgba_image(w, h, std::move(px)).value();
}

// An eye: the almond (convex) stroked with round joins, the iris and pupil,
// and the lid above it, a crescent (concave) filled and stroked with a miter.
inline void paint_gallery_eye(const Bounds& b) {
    Painter* p = current_painter();
    if (!p) return;
    // The centre sits 8 px low to leave room for the lid. In the gallery's 240 × 150 box cy is 83
    // and h is 42, and the lid's top edge peaks about 61 px above cy, still 22 px inside the box.
    const float cx = b.x + b.width / 2, cy = b.y + b.height / 2 + 8;
    const float w = b.width * 0.42f, h = b.height * 0.28f;
    Path almond;
    // Each curve peaks at three quarters of its control points' height: with h = 42 the almond
    // reaches about 41 px up and 38 px down, so the iris of radius 30 stays within it.
    almond.move_to({cx - w, cy})
        .cubic_to({cx - w * 0.5f, cy - h * 1.3f}, {cx + w * 0.5f, cy - h * 1.3f}, {cx + w, cy})
        .cubic_to({cx + w * 0.5f, cy + h * 1.2f}, {cx - w * 0.5f, cy + h * 1.2f}, {cx - w, cy})
        .close();
    p->fill_path(almond, rgb(0xE6E8ED));
    p->fill_circle({cx + 6, cy}, h * 0.72f, rgb(0x3B82C4));
    p->fill_circle({cx + 6, cy}, h * 0.32f, rgb(0x0B0C0F));
    // Stroked after the iris and pupil, so the outline lies on top of the fills.
    p->stroke_path(almond, {.width = 2.5f, .cap = LineCap::Round, .join = LineJoin::Round}, rgb(0xF5A524));
    // Runs out along the upper curve and back along a flatter one between the same corners, which
    // makes the shape concave. At h = 42 it is about 14 px thick in the middle and tapers to a
    // point at both ends.
    Path lid;
    lid.move_to({cx - w, cy - 4})
        .cubic_to({cx - w * 0.5f, cy - h * 1.9f}, {cx + w * 0.5f, cy - h * 1.9f}, {cx + w, cy - 4})
        .cubic_to({cx + w * 0.5f, cy - h * 1.45f}, {cx - w * 0.5f, cy - h * 1.45f}, {cx - w, cy - 4})
        .close();
    p->fill_path(lid, rgba(240, 86, 91, 0.85f));
    p->stroke_path(lid, {.width = 1.5f, .join = LineJoin::Miter, .miter_limit = 4}, rgb(0xF0565B));
}

// Leaves the size to the caller, which sets width and height on the returned card.
inline Element& gallery_card(Element& content) {
    // Static, so the shadows outlive this call; the card is painted only after it has returned.
    static constexpr BoxShadow kCardShadows[] = {
        {rgba(255, 255, 255, 15 / 255.0f), 0, 1, 0, 0, true},
        {rgba(0, 0, 0, 0.55f), 0, 8, 24, 0, false},
    };
    Element& card = div().flex_col().gap_y(px(8)).p(px(14)).rounded(12).corner_smoothing(0.6f)
                        .border(1, rgba(255, 255, 255, 31 / 255.0f))
                        .bg(linear_gradient(180, {rgb(0x2A2F3A), 0}, {rgb(0x111216), 1}));
    card.style_mut().shadows = kCardShadows;
    return card.child(content);
}

inline Element& gallery(FrameContext&) {
    static constexpr BoxShadow kFocusRing[] = {{rgb(0xE6E8ED), 0, 0, 0, 2, true}};
    static constexpr BoxShadow kGlow[] = {{rgba(230, 232, 237, 0.28f), 0, 0, 0, 3, false}};
    // Font, size and colour are set once here, and the elements below set only what differs.
    Element& root = div().id("gallery").flex_col().p(px(20)).gap_y(px(18)).bg(rgb(0x0B0C0F))
                        .font_family("Inter").text_size(13).text_color(rgb(0xECEEF3));

    // Row 1: cards.
    Element& cards = div().flex_row().gap_x(px(20));
    cards.child(gallery_card(div().flex_col().gap_y(px(4))
                                 .child(div().text_size(15).font_weight(600).child("Oklab card"))
                                 .child(div().text_color(rgb(0x959CAA)).child("radius 12, 1 px border")))
                    .w(px(220)).h(px(110)));
    // Tabular figures give the digits of a font one width, so within a weight the narrow 1s take
    // as much room as other digits.
    Element& weights = div().flex_col().gap_y(px(2)).tabular_figures();
    weights.child(div().font_weight(400).child("Regular 0.125 1111"));
    weights.child(div().font_weight(500).child("Medium  0.250 8888"));
    weights.child(div().font_weight(600).child("Semibold 0.375 0000"));
    cards.child(gallery_card(weights).w(px(220)).h(px(110)));
    // The radii alternate between 24 and 4, so a corner drawn with its neighbour's radius is easy
    // to see.
    Element& gradient = div().w(px(200)).h(px(110)).rounded(Corners{24, 4, 24, 4})
                            .bg(linear_gradient(90, {rgb(0x1E3A8A), 0}, {rgb(0xFACC15), 1}));
    cards.child(gradient);
    root.child(cards);

    // Row 2: pills, rings and a faded subtree.
    Element& pills = div().flex_row().gap_x(px(14)).items_center();
    pills.child(div().pad_x(px(12)).h(px(24)).items_center().rounded_full().bg(rgba(80, 200, 120, 0.18f))
                    .border(1, rgba(80, 200, 120, 0.5f)).text_color(rgb(0x50C878)).child("Active"));
    pills.child(div().pad_x(px(12)).h(px(24)).items_center().rounded_full().bg(rgb(0xF5A524))
                    .text_color(rgb(0x0B0C0F)).font_weight(600).child("Demo mode"));
    Element& focus = div().w(px(120)).h(px(32)).rounded(8).bg(rgb(0x2A2C33)).items_center().justify_center()
                         .child("focus ring");
    focus.style_mut().shadows = kFocusRing;
    pills.child(focus);
    Element& glow = div().w(px(140)).h(px(32)).rounded(8).bg(rgb(0x15161B))
                        .border(1, rgba(230, 232, 237, 0.7f)).pl(px(10)).items_center().child("glow 3 px");
    glow.style_mut().shadows = kGlow;
    pills.child(glow);
    // The opacity is on the parent alone; the circle and the label have opaque colours of their
    // own.
    pills.child(div().opacity(0.45f).flex_row().gap_x(px(6)).items_center()
                    .child(div().size(px(22)).rounded_full().bg(rgb(0xF0565B)))
                    .child(div().pad_x(px(8)).h(px(22)).rounded(6).bg(rgb(0x3B82C4)).items_center().child("0.45")));
    root.child(pills);

    // Row 3: a clipped, scrolled column; the eye; the image.
    Element& row3 = div().flex_row().gap_x(px(20)).items(Align::Start);
    // Nine rows of 22 px with eight gaps of 4 are 230 px high. Moved up by 30 inside 6 px of
    // padding, the first row ends above the scroller's top and the last ends near 206, past its
    // 150 px height, so both ends are clipped.
    Element& list = div().flex_col().gap_y(px(4)).mt(px(-30));  // scrolled down by 30 px
    for (std::uint32_t i = 0; i < 9; ++i) {
        list.child(div().id("item", i).h(px(22)).pad_x(px(8)).items_center().rounded(6)
                       .bg(i % 2 ? rgba(255, 255, 255, 0.06f) : rgba(255, 255, 255, 0.02f))
                       .child(i == 3 ? "Jaw open 0.62" : "Row of the list"));
    }
    row3.child(div().id("scroller").w(px(180)).h(px(150)).overflow_y_scroll().rounded(10)
                   .border(1, rgba(255, 255, 255, 0.12f)).p(px(6)).child(list));
    row3.child(div().w(px(240)).h(px(150)).rounded(12).bg(rgb(0x15161B)).child(
        canvas([](const Bounds& b) { paint_gallery_eye(b); }).w_full().h_full()));
    // Padding leaves 200 × 130 for a 160 × 90 picture. Contain takes the smaller ratio, 1.25,
    // which gives 200 × 112.5 and leaves bands of 8.75 px above and below.
    row3.child(div().w(px(220)).h(px(150)).rounded(12).bg(rgb(0x1C1E25)).p(px(10))
                   .child(image("camera", {160, 90}, ImageFit::Contain).w_full().h_full().rounded(8)));
    root.child(row3);

    // Row 4: per-side border colours and a stroked and filled circle.
    Element& row4 = div().flex_row().gap_x(px(20)).items_center();
    // Each side has its own colour and the bottom is 2 px against 1 elsewhere, so the corners join
    // unlike sides.
    row4.child(div().w(px(160)).h(px(40)).border_t(1, rgb(0xF0565B)).border_r(1, rgb(0x50C878))
                   .border_b(2, rgb(0x3B82C4)).border_l(1, rgb(0xF5A524)).items_center().justify_center()
                   .child("per-side borders"));
    row4.child(canvas([](const Bounds& b) {
                   Painter* p = current_painter();
                   p->fill_circle({b.x + 20, b.y + 20}, 12, rgb(0x50C878));
                   p->stroke_circle({b.x + 60, b.y + 20}, 12, 2, rgb(0xE6E8ED));
               }).w(px(90)).h(px(40)));
    root.child(row4);
    return root;
}

}  // namespace mv_ui::testing
