// The painter's output as draw-list data (vertex colours, positions, clip
// rectangles, textures) and its geometry: no window, no GL context.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "mv_ui/layout.hpp"
#include "mv_ui/overlay.hpp"
#include "mv_ui/scroll.hpp"
#include "mv_ui/paint.hpp"
#include "mv_ui/text.hpp"
#include "../../tests/support/ui_test_support.hpp"

namespace mv_ui {
namespace {

// Channels are held as ints, not bytes, so the checks can compare them with plain numbers and take
// differences without wrapping below 0.
struct Rgba8 {
    int r, g, b, a;
};
// The shifts are ImGui's own macros, so the unpacking follows the channel order ImGui is built
// with. `>>` binds tighter than `&`: the channel is moved down first, then masked to 0..255.
Rgba8 unpack(ImU32 c) {
    return {int(c >> IM_COL32_R_SHIFT & 0xFF), int(c >> IM_COL32_G_SHIFT & 0xFF), int(c >> IM_COL32_B_SHIFT & 0xFF),
            int(c >> IM_COL32_A_SHIFT & 0xFF)};
}

using testing::Tree;

// Stands in for the GL texture cache: it keeps the serials it was asked for, in order, and derives
// a handle from the serial alone, so a draw command can be traced back to its image.
class FakeTextures final : public TextureSource {
public:
    ImTextureID texture_for(const RgbaImage& image) override {
        served.push_back(image.serial);
        // Adding 1000 keeps the handle away from 0 for small serials and gives different images
        // different handles. The image test repeats this formula when it looks for the texture, so
        // the two must change together.
        return reinterpret_cast<ImTextureID>(std::intptr_t(1000 + image.serial));
    }
    std::vector<std::uint64_t> served;
};

// Sums absolute areas, so a folded-over or overlapping triangle adds to the total instead of
// cancelling out. A sum equal to the polygon's area therefore speaks against overlaps, once the
// triangles are also known to turn one way.
float area_of_triangles(std::span<const Point> pts, const std::vector<std::uint32_t>& idx) {
    float sum = 0;
    // Testing `i + 2 < size` rather than `i < size - 2` keeps an empty list from wrapping around
    // in unsigned arithmetic.
    for (std::size_t i = 0; i + 2 < idx.size(); i += 3) {
        const Point a = pts[idx[i]], b = pts[idx[i + 1]], c = pts[idx[i + 2]];
        sum += std::abs((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x)) / 2;
    }
    return sum;
}

// The painter samples a gradient with its stops turned into Oklab once;
// the colours are exactly those mixed from the stops each time.
TEST(Paint, AGradientSampledManyTimesGivesTheColoursOfOneMixEach) {
    // The stops differ in alpha as well as in colour, so the mixing of translucent with opaque is
    // compared too.
    const Rgba from = rgba(21, 22, 27, 0.4f), to = rgb(230, 120, 17);
    for (const ColorSpace space : {ColorSpace::Oklab, ColorSpace::Srgb}) {
        const Fill fill = linear_gradient(180, {from, 0.1f}, {to, 0.85f}, space);
        const GradientSampler sampler(fill);
        // t runs from -0.2 to 1.2, which covers both flat ends outside the stops at 0.1 and 0.85
        // as well as the ramp between them.
        for (int i = -20; i <= 120; ++i) {
            const float t = float(i) / 100;
            const Rgba got = sampler.at(t);
            // Position between the stops: t = 0.4 gives 0.3 / 0.75 = 0.4. The comparison below is
            // exact, so this has to round as the sampler does; an algebraically equal rewrite
            // could differ in the last bit.
            const float u = (t - 0.1f) / (0.85f - 0.1f);
            // At or before the first stop the colour is that stop itself, unmixed, and likewise at
            // or after the last one. Only strictly between them is u used.
            const Rgba want = !(t > 0.1f)    ? from
                              : !(t < 0.85f) ? to
                              : space == ColorSpace::Oklab ? mix_oklab(from, to, u)
                                                           : mix_srgb(from, to, u);
            EXPECT_EQ(got, want) << "t " << t << " space " << int(space);
        }
    }
}

TEST(Paint, GradientVerticesAreMixedInTheirColourSpace) {
    // Black to white, top to bottom: the middle is L = 0.5 in Oklab, which
    // is sRGB 99, not the 128 of a mix in sRGB.
    for (auto [space, middle] : {std::pair{ColorSpace::Oklab, 99}, std::pair{ColorSpace::Srgb, 128}}) {
        Painter p;
        p.begin({200, 200}, 1);
        // The box starts at 0 and is 100 high, so a vertex's y divided by 100 is its place in the
        // gradient.
        p.fill_box({0, 0, 100, 100}, {}, linear_gradient(180, {kBlack, 0}, {kWhite, 1}, space));
        const ImDrawList& list = p.list();
        bool saw_middle = false;
        for (const ImDrawVert& v : list.VtxBuffer) {
            const Rgba8 c = unpack(v.col);
            if (c.a != 255) continue;  // the fringe
            // The clamp gives a vertex a hair outside the box the end colour, as the gradient
            // itself does.
            const float t = std::clamp(v.pos.y / 100, 0.0f, 1.0f);
            const Rgba want = space == ColorSpace::Oklab ? mix_oklab(kBlack, kWhite, t) : mix_srgb(kBlack, kWhite, t);
            // One step of tolerance in 255 allows for rounding to 8 bits. A vertex is checked
            // wherever the painter chose to put it, so the test does not fix the number of bands.
            EXPECT_NEAR(c.r, want.r * 255, 1.0) << "y " << v.pos.y;
            // Black and white have no hue, so red and green must stay equal in both colour spaces.
            EXPECT_EQ(c.r, c.g);
            // y = 50 is neither a stop nor an edge of the box, so a vertex there exists only if
            // the painter cuts the box into bands. The flag keeps the check from passing because
            // no such vertex was found.
            if (std::abs(v.pos.y - 50) < 1e-3f) {
                saw_middle = true;
                EXPECT_NEAR(c.r, middle, 1) << int(space);
            }
        }
        EXPECT_TRUE(saw_middle) << "a band edge at the middle";
    }
    // The angle turns the gradient: 90° runs left to right.
    Painter p;
    p.begin({200, 200}, 1);
    p.fill_box({0, 0, 100, 40}, {}, linear_gradient(90, {rgb(255, 0, 0), 0}, {rgb(0, 0, 255), 1}));
    // Within a pixel of either side t is below 0.01 or above 0.99, so the end colour must dominate
    // there. A gradient that still ran top to bottom would show both colours down each side.
    for (const ImDrawVert& v : p.list().VtxBuffer) {
        const Rgba8 c = unpack(v.col);
        if (c.a == 255 && v.pos.x < 1) {
            EXPECT_GT(c.r, 240);
        }
        if (c.a == 255 && v.pos.x > 99) {
            EXPECT_GT(c.b, 240);
        }
    }
}

TEST(Paint, ClipRectanglesFollowTheClipStack) {
    Tree t;
    Element& root = div().child(
        div().id("column").absolute().left(px(10)).top(px(10)).w(px(100)).h(px(50)).overflow_hidden()
            .border(1, kWhite).flex_col()
            .child(div().h(px(40)).flex_none().bg(rgb(0x101010)))
            .child(div().h(px(40)).w(px(60)).flex_none().overflow_hidden().bg(rgb(0x202020))
                       .child(div().w(px(200)).h(px(10)).flex_none().bg(rgb(0x303030))))
            .child(div().h(px(400)).flex_none().bg(rgb(0x404040))));
    // Layout has to come first: the painter reads the boxes it sets.
    t.lay_out(root, {300, 300});
    Painter p;
    p.begin({300, 300}, 2);  // clip rectangles are in physical px
    p.paint_tree(root, nullptr, nullptr);
    std::vector<ImVec4> clips;
    for (const ImDrawCmd& cmd : p.list().CmdBuffer) {
        // ImGui's list may hold commands without indices, left over when the clip changes and
        // nothing is drawn under it. They are not draws and would upset the count.
        if (cmd.ElemCount) clips.push_back(cmd.ClipRect);
    }
    // The third child lies wholly below the column's clip: it is not drawn.
    ASSERT_EQ(clips.size(), 3u);
    auto eq = [](ImVec4 a, ImVec4 b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; };
    EXPECT_TRUE(eq(clips[0], ImVec4(0, 0, 600, 600)));    // the column and its border
    // The column spans 10..110 by 10..60; its border of 1 leaves 11..109 by 11..59, which doubles
    // to 22, 22, 218, 118 at scale 2.
    EXPECT_TRUE(eq(clips[1], ImVec4(22, 22, 218, 118)));  // inside the border
    // The nested one: its own box, cut by the column's.
    EXPECT_TRUE(eq(clips[2], ImVec4(22, 102, 142, 118))) << clips[2].x << "," << clips[2].y << " " << clips[2].z << "," << clips[2].w;
}

TEST(Paint, OverlaysComeAfterTheTreeByPriorityFreeOfTheClipsTheyWereBuiltIn) {
    // Two menus built inside a clipping card, placed outside it, and a box
    // that follows the card in the tree and lies under both menus.
    Tree t;
    // The priorities run against the order of building: 5 is built before 2, and 9 sits inside 2.
    // Drawing in tree order would therefore give a different list of colours.
    Element& root = div().w(px(300)).h(px(300)).flex_col().child(
        div().w(px(100)).h(px(50)).flex_none().overflow_hidden().bg(rgb(0x101010))
            .child(div().w(px(80)).h(px(80)).bg(rgb(0x0000F0)).deferred(5).anchor(Corner::TopLeft, Point{150, 150}))
            .child(div().w(px(80)).h(px(80)).bg(rgb(0x00F000)).deferred(2).anchor(Corner::TopLeft, Point{120, 120})
                       .child(div().w(px(10)).h(px(10)).bg(rgb(0xF0F000)).deferred(9).anchor(Corner::TopLeft, Point{10, 10}))))
        .child(div().w(px(300)).h(px(200)).flex_none().bg(rgb(0xF00000)));
    t.lay_out(root, {300, 300});
    // Scrolling is applied before the overlays are placed, and both come before painting, which
    // takes the positions as they stand.
    apply_scrolling(root);
    place_overlays(root, {300, 300});
    Painter p;
    p.begin({300, 300}, 1);
    p.paint_tree(root, nullptr, nullptr);

    // Each opaque colour's first triangle, in drawing order, and its clip.
    std::vector<std::pair<int, ImVec4>> order;
    for (const ImDrawCmd& cmd : p.list().CmdBuffer) {
        for (unsigned i = 0; i < cmd.ElemCount; ++i) {
            // An index is relative to its command's VtxOffset, and the command's indices begin at
            // its IdxOffset. Leaving out either offset would read another command's vertices once
            // the list is split.
            const ImDrawVert& v = p.list().VtxBuffer[int(cmd.VtxOffset + p.list().IdxBuffer[int(cmd.IdxOffset + i)])];
            const Rgba8 c = unpack(v.col);
            // Vertices of the anti-aliasing fringe are not opaque and would otherwise count as
            // colours of their own.
            if (c.a != 255) continue;
            const int rgb24 = c.r << 16 | c.g << 8 | c.b;
            // A colour is entered once, at its first appearance, so the list gives the order in
            // which the boxes begin to be drawn.
            if (std::none_of(order.begin(), order.end(), [&](auto& o) { return o.first == rgb24; })) {
                order.emplace_back(rgb24, cmd.ClipRect);
            }
        }
    }
    // The tree first (the card, then the box after it), then the overlays by
    // priority; the one built inside another is an overlay of its own.
    std::vector<int> colours;
    for (auto& o : order) colours.push_back(o.first);
    EXPECT_EQ(colours, (std::vector<int>{0x101010, 0xF00000, 0x00F000, 0x0000F0, 0xF0F000}));
    // The first two entries are the card and the box from the tree; overlays start at index 2.
    for (std::size_t i = 2; i < order.size(); ++i) {
        const ImVec4 c = order[i].second;
        EXPECT_TRUE(c.x == 0 && c.y == 0 && c.z == 300 && c.w == 300) << "overlay " << i << " clipped to the window only";
    }
}

TEST(Paint, OpacityMultipliesIntoTheSubtree) {
    Tree t;
    // Both children come to the same alpha by different ways: 0.5 × 0.5 from two nested opacities,
    // and 0.5 from the root times 0.5 in the colour. 0.25 × 255 = 63.75, rounded to 64.
    Element& root = div().opacity(0.5f).child(div().opacity(0.5f).size(px(10)).bg(kWhite)).child(
        div().size(px(10)).bg(rgba(255, 255, 255, 0.5f)));
    t.lay_out(root, {100, 100});
    Painter p;
    p.begin({100, 100}, 1);
    p.paint_tree(root, nullptr, nullptr);
    std::vector<int> alphas;
    for (const ImDrawVert& v : p.list().VtxBuffer) alphas.push_back(unpack(v.col).a);
    // Solid fills come with an anti-aliasing fringe of alpha 0.
    EXPECT_NE(std::find(alphas.begin(), alphas.end(), 64), alphas.end());
    // Anything besides 64 and the fringe's 0 would mean an opacity applied twice or left out, such
    // as 128 for one factor only.
    EXPECT_EQ(std::count_if(alphas.begin(), alphas.end(), [](int a) { return a != 0 && a != 64; }), 0);
    // Opacity 0 draws nothing at all.
    Element& hidden = div().opacity(0).child(div().size(px(10)).bg(kWhite));
    t.lay_out(hidden, {100, 100});
    // The same painter is used again, so begin must empty the list; otherwise the first tree's
    // vertices would still be counted below.
    p.begin({100, 100}, 1);
    p.paint_tree(hidden, nullptr, nullptr);
    EXPECT_EQ(p.list().VtxBuffer.Size, 0);
}

TEST(Paint, SquareBordersAreStripsOfTheirSideOnWholePixels) {
    Painter p;
    p.begin({100, 100}, 1);
    // The sides go top, right, bottom, left, as the strips below show. Four different colours and
    // a bottom width of 2 expose any two sides that are swapped.
    const Edges<Rgba> colors{rgb(255, 0, 0), rgb(0, 255, 0), rgb(0, 0, 255), rgb(255, 255, 0)};
    p.border({10, 10, 40, 20}, {}, Edges<float>{1, 1, 2, 1}, colors);
    const ImDrawList& list = p.list();
    ASSERT_EQ(list.VtxBuffer.Size, 16);  // four rectangles, no fringes
    // Strips in drawing order: top, bottom, left, right. Top and bottom take the full width from
    // 10 to 50, while left and right fill only y 11..28 between them. The corners thus belong to
    // one strip each, and a translucent border would not be darker there.
    const struct {
        float x0, y0, x1, y1;
        Rgba8 col;
    } strips[] = {
        {10, 10, 50, 11, {255, 0, 0, 255}},
        {10, 28, 50, 30, {0, 0, 255, 255}},
        {10, 11, 11, 28, {255, 255, 0, 255}},
        {49, 11, 50, 28, {0, 255, 0, 255}},
    };
    for (int s = 0; s < 4; ++s) {
        // The extent is gathered from four consecutive vertices, whatever corner they start from;
        // only the order of the strips is fixed. The bounds are compared exactly because the edges
        // must lie on whole pixels.
        float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
        for (int i = 0; i < 4; ++i) {
            const ImDrawVert& v = list.VtxBuffer[s * 4 + i];
            x0 = std::min(x0, v.pos.x), y0 = std::min(y0, v.pos.y), x1 = std::max(x1, v.pos.x), y1 = std::max(y1, v.pos.y);
            const Rgba8 c = unpack(v.col);
            EXPECT_EQ(c.r, strips[s].col.r);
            EXPECT_EQ(c.g, strips[s].col.g);
            EXPECT_EQ(c.b, strips[s].col.b);
        }
        EXPECT_EQ(x0, strips[s].x0) << s;
        EXPECT_EQ(y0, strips[s].y0) << s;
        EXPECT_EQ(x1, strips[s].x1) << s;
        EXPECT_EQ(y1, strips[s].y1) << s;
    }
}

TEST(Paint, SpreadRingsLieOutsideOrInsideTheBoxOnly) {
    // A glow around a translucent field must not tint the field; an inset
    // focus ring must not spill out of its box.
    const Bounds box{20, 20, 60, 30};
    for (bool inset : {false, true}) {
        Painter p;
        p.begin({100, 100}, 1);
        // Offsets and blur are zero, so what remains is a plain ring: 3 wide outside the box, or 2
        // wide inside it.
        p.shadow(box, Corners{8, 8, 8, 8}, {rgba(230, 232, 237, 0.28f), 0, 0, 0, inset ? 2.0f : 3.0f, inset});
        // Without this, a painter that drew nothing would pass the loop below.
        ASSERT_GT(p.list().VtxBuffer.Size, 0);
        for (const ImDrawVert& v : p.list().VtxBuffer) {
            // The margin of 3.6 makes room for the rounded corners: at 45° an arc of radius 8 lies
            // 8 × (1 - 0.707) ≈ 2.3 inside the box on both axes, and the fringe adds a little.
            // What is left, 23.6..76.4 by 23.6..46.4, must be free of vertices.
            const bool strictly_inside_core = v.pos.x > box.x + 3.6f && v.pos.x < box.x + box.width - 3.6f &&
                                              v.pos.y > box.y + 3.6f && v.pos.y < box.y + box.height - 3.6f;
            // Half a pixel beyond the box is allowed for the fringe, which straddles the edge, and
            // 0.01 more for rounding.
            const bool outside = v.pos.x < box.x - 0.51f || v.pos.x > box.x + box.width + 0.51f ||
                                 v.pos.y < box.y - 0.51f || v.pos.y > box.y + box.height + 0.51f;
            if (inset) {
                EXPECT_FALSE(outside) << v.pos.x << "," << v.pos.y;
            } else {
                EXPECT_FALSE(strictly_inside_core) << v.pos.x << "," << v.pos.y;
            }
        }
    }
}

TEST(Paint, ImagesFitTheirBoxAndComeFromTheirTexture) {
    auto wide = make_rgba_image(200, 50, std::vector<std::uint8_t>(200 * 50 * 4, 255)).value();
    // 10 × 10 pixels of four bytes make 400; the next check offers one byte less and must be
    // refused.
    auto square = make_rgba_image(10, 10, std::vector<std::uint8_t>(400, 255)).value();
    EXPECT_FALSE(make_rgba_image(10, 10, std::vector<std::uint8_t>(399)));  // short of pixels
    // A width of 0 is refused even though an empty buffer would match its size.
    EXPECT_FALSE(make_rgba_image(0, 10, {}));
    // Contain puts the square in a 200 × 100 box as 100 × 100, centred at x 50..150. Cover scales
    // the 200 × 50 image by 2 to 400 × 100, of which the box shows 100 / 400 = 0.25 of the width:
    // u from 0.375 to 0.625.
    struct Case {
        std::shared_ptr<const RgbaImage> image;
        ImageFit fit;
        Bounds box;
        float x0, x1, u0, u1, v0, v1;  // drawn extent and texture span
    } cases[] = {
        {square, ImageFit::Contain, {0, 0, 200, 100}, 50, 150, 0, 1, 0, 1},
        {wide, ImageFit::Contain, {0, 0, 100, 100}, 0, 100, 0, 1, 0, 1},
        {wide, ImageFit::Cover, {0, 0, 100, 100}, 0, 100, 0.375f, 0.625f, 0, 1},
        {square, ImageFit::Fill, {0, 0, 200, 100}, 0, 200, 0, 1, 0, 1},
    };
    for (const Case& c : cases) {
        Painter p;
        FakeTextures textures;
        p.begin({300, 300}, 1);
        p.image(*c.image, c.box, c.fit, Corners{8, 8, 8, 8}, textures);
        // The texture is asked for exactly once per image, however many vertices the rounded
        // corners need.
        ASSERT_EQ(textures.served, std::vector<std::uint64_t>{c.image->serial});
        float x0 = 1e9f, x1 = -1e9f, u0 = 1e9f, u1 = -1e9f, v0 = 1e9f, v1 = -1e9f;
        for (const ImDrawVert& v : p.list().VtxBuffer) {
            x0 = std::min(x0, v.pos.x), x1 = std::max(x1, v.pos.x);
            u0 = std::min(u0, v.uv.x), u1 = std::max(u1, v.uv.x), v0 = std::min(v0, v.uv.y), v1 = std::max(v1, v.uv.y);
        }
        // Positions get 0.6 of slack for the half-pixel fringe around the shape; texture
        // coordinates get 0.01 for the same reason.
        EXPECT_NEAR(x0, c.x0, 0.6f);
        EXPECT_NEAR(x1, c.x1, 0.6f);
        EXPECT_NEAR(u0, c.u0, 0.01f);
        EXPECT_NEAR(u1, c.u1, 0.01f);
        EXPECT_NEAR(v0, c.v0, 0.01f);
        EXPECT_NEAR(v1, c.v1, 0.01f);
        bool textured = false;
        for (const ImDrawCmd& cmd : p.list().CmdBuffer) {
            // Commands without indices are passed over, since a texture that is merely bound draws
            // nothing.
            textured |= cmd.ElemCount > 0 && cmd.TextureId == reinterpret_cast<ImTextureID>(std::intptr_t(1000 + c.image->serial));
        }
        EXPECT_TRUE(textured);
    }
}

TEST(Paint, ImageElementsDrawFromTheStoreAndHoldTheirPixelsForTheFrame) {
    Tree t;
    ImageStore store;
    // 4 × 4 pixels of four bytes are 64. The store receives the image as a temporary, so the test
    // keeps no owner of its own.
    store.set("camera", make_rgba_image(4, 4, std::vector<std::uint8_t>(64, 200)).value());
    Element& root = div().child(image("camera", {4, 4}).size(px(40))).child(image("missing", {4, 4}).size(px(40)));
    t.lay_out(root, {100, 100});
    Painter p;
    FakeTextures textures;
    p.begin({100, 100}, 1);
    p.paint_tree(root, &store, &textures);
    // The name "missing" is not in the store, so its element adds no image to the list. The count
    // is asserted because the first entry is read next.
    ASSERT_EQ(p.images_drawn().size(), 1u);
    // Replaced in the store mid-frame, the drawn pixels stay alive until the next frame.
    const std::weak_ptr<const RgbaImage> drawn = p.images_drawn()[0];
    store.remove("camera");
    EXPECT_FALSE(drawn.expired());
    // Starting the next frame drops the painter's hold. With the store's entry gone as well, that
    // was the last owner.
    p.begin({100, 100}, 1);
    EXPECT_TRUE(drawn.expired());
}

TEST(Paint, CanvasesPaintThroughTheCurrentPainter) {
    Tree t;
    Painter* seen = nullptr;
    Bounds bounds;
    // The callback runs during paint_tree, not here, and captures the locals by reference, so they
    // must still exist when the tree is painted.
    Element& root = div().p(px(5)).child(canvas([&](const Bounds& b) {
                                          seen = current_painter();
                                          bounds = b;
                                          Path path;
                                          path.move_to({b.x, b.y}).line_to({b.x + 10, b.y}).line_to({b.x, b.y + 10}).close();
                                          seen->fill_path(path, kWhite);
                                      }).size(px(30)));
    t.lay_out(root, {100, 100});
    Painter p;
    p.begin({100, 100}, 1);
    p.paint_tree(root, nullptr, nullptr);
    EXPECT_EQ(seen, &p);
    // The canvas is handed its laid-out box, moved by the root's padding of 5, and not a box
    // starting at 0, 0.
    EXPECT_EQ(bounds, (Bounds{5, 5, 30, 30}));
    // The current painter is set only while a tree is being painted; afterwards it is null again,
    // so no pointer to a finished painter stays behind.
    EXPECT_EQ(current_painter(), nullptr);
    EXPECT_GT(p.list().VtxBuffer.Size, 0);
}

TEST(Paint, StrokeJoinsKeepToTheirLimit) {
    // A V with a 20° point: its miter reaches 1 / sin(10°) ≈ 5.8 half widths
    // beyond the corner; under a miter limit of 4 it is a bevel.
    const Point apex{50, 20};
    Path v;
    // Half of the point's angle: each arm leans 10° from the vertical and runs 60 down from the
    // apex.
    const float a = 10 * std::numbers::pi_v<float> / 180;
    v.move_to({apex.x - 60 * std::sin(a), apex.y + 60 * std::cos(a)}).line_to(apex).line_to(
        {apex.x + 60 * std::sin(a), apex.y + 60 * std::cos(a)});
    const struct {
        LineJoin join;
        float limit;
        float reach_min, reach_max;  // farthest vertex from the apex, in half widths
    } cases[] = {
        {LineJoin::Miter, 10, 5.0f, 8.0f},
        {LineJoin::Miter, 4, 0.0f, 1.6f},
        {LineJoin::Round, 4, 0.9f, 1.6f},
    };
    for (const auto& c : cases) {
        Painter p;
        p.begin({100, 100}, 1);
        // A width of 4 makes a half width 2, so the distances below are divided by 2. The ratio
        // 5.8 is under the limit of 10, which keeps the miter, and over 4, which cuts it to a
        // bevel.
        p.stroke_path(v, {.width = 4, .join = c.join, .miter_limit = c.limit}, kWhite);
        float reach = 0;
        for (const ImDrawVert& vert : p.list().VtxBuffer) {
            // Only vertices near the apex or above it count. The arms end 59 further down, and
            // their far ends would otherwise set the reach.
            if (vert.pos.y < apex.y + 1) reach = std::max(reach, std::hypot(vert.pos.x - apex.x, vert.pos.y - apex.y));
        }
        EXPECT_GE(reach / 2, c.reach_min) << int(c.join) << " " << c.limit;
        EXPECT_LE(reach / 2, c.reach_max) << int(c.join) << " " << c.limit;
    }
}

TEST(Geometry, EarClippingCoversSimplePolygonsExactly) {
    // Ten points in steps of 36° with radii of 50 and 20 by turns, so every other corner is
    // reflex. A simple polygon of 10 points gives 10 - 2 = 8 triangles.
    auto star = [] {
        std::vector<Point> s;
        for (int i = 0; i < 10; ++i) {
            const float r = i % 2 ? 20 : 50, t = float(i) * std::numbers::pi_v<float> / 5;
            s.push_back({50 + r * std::cos(t), 50 + r * std::sin(t)});
        }
        return s;
    };
    Path crescent;
    // Two curves between the same end points, the outer with controls at -40 and the inner at -25,
    // enclose a thin sliver that ends in sharp tips and is concave along the inner side.
    crescent.move_to({0, 0}).cubic_to({20, -40}, {80, -40}, {100, 0}).cubic_to({80, -25}, {20, -25}, {0, 0}).close();
    std::vector<Point> crescent_pts;
    std::vector<Path::Subpath> subs;
    crescent.flatten(0.25f, 1, crescent_pts, subs);
    const struct {
        const char* what;
        std::vector<Point> polygon;
        // Repeated points add no triangles: seven entries with four distinct corners still give 2.
        // Where 0 stands, the count depends on what cleaning or flattening leaves, and only area
        // and winding are checked.
        std::size_t triangles;  // 0: n - 2 of the cleaned polygon
    } cases[] = {
        {"square", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 2},
        {"square, other winding", {{0, 0}, {0, 10}, {10, 10}, {10, 0}}, 2},
        {"L shape", {{0, 0}, {20, 0}, {20, 5}, {5, 5}, {5, 20}, {0, 20}}, 4},
        {"star", star(), 8},
        {"repeated points", {{0, 0}, {0, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, 2},
        {"a point on a straight run", {{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}, 0},
        {"crescent", crescent_pts, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> idx;
        TriangulationScratch scratch;
        const std::size_t n = triangulate(c.polygon, idx, scratch);
        EXPECT_EQ(idx.size(), n * 3);
        if (c.triangles) {
            EXPECT_EQ(n, c.triangles) << c.what;
        }
        // signed_area2 is twice the area and carries the winding's sign: ±200 for the 10 × 10
        // square, so 100 here. The tolerance grows with the area because float error does.
        EXPECT_NEAR(area_of_triangles(c.polygon, idx), std::abs(signed_area2(c.polygon)) / 2,
                    std::abs(signed_area2(c.polygon)) * 1e-4f + 1e-3f)
            << c.what;
        // Every triangle turns the polygon's way: no folded-over pieces.
        const float sign = signed_area2(c.polygon) > 0 ? 1 : -1;
        for (std::size_t i = 0; i < idx.size(); i += 3) {
            const Point a = c.polygon[idx[i]], b = c.polygon[idx[i + 1]], d = c.polygon[idx[i + 2]];
            // The comparison is strict, so an empty triangle fails as well as one turned over.
            // This is what makes the area check above conclusive.
            EXPECT_GT(sign * ((b.x - a.x) * (d.y - b.y) - (b.y - a.y) * (d.x - b.x)), 0) << c.what;
        }
    }
}

TEST(Geometry, EarClippingOfBadPolygonsStaysBounded) {
    const float inf = INFINITY, nan = NAN;
    // Besides crossings and degenerate shapes, the cases include coordinates whose arithmetic
    // fails: the huge square's side of 6e38 exceeds the largest float, so even a difference of two
    // finite points is infinite.
    const struct {
        const char* what;
        std::vector<Point> polygon;
    } cases[] = {
        {"bow tie (crossing itself)", {{0, 0}, {10, 10}, {10, 0}, {0, 10}}},
        {"figure of many crossings", {{0, 0}, {30, 5}, {0, 10}, {30, 15}, {0, 20}, {30, 0}, {15, 30}}},
        {"all on a line", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {"one point many times", {{4, 4}, {4, 4}, {4, 4}}},
        {"two points", {{0, 0}, {1, 0}}},
        {"infinite", {{0, 0}, {inf, 0}, {0, 10}}},
        {"not a number", {{0, 0}, {10, nan}, {0, 10}}},
        {"huge", {{-3e38f, -3e38f}, {3e38f, -3e38f}, {3e38f, 3e38f}, {-3e38f, 3e38f}}},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> idx;
        TriangulationScratch scratch;
        const std::size_t n = triangulate(c.polygon, idx, scratch);
        // n - 2 is the most a polygon can give, crossings or not. Sizes below 3 are set apart
        // because the unsigned subtraction would wrap to a huge bound.
        EXPECT_LE(n, c.polygon.size() < 3 ? 0 : c.polygon.size() - 2) << c.what;
        for (std::uint32_t i : idx) EXPECT_LT(i, c.polygon.size()) << c.what;
        // And the painter fills them without harm.
        Painter p;
        p.begin({100, 100}, 1);
        Path path;
        // An empty polygon has no first point to move to; closing, filling and stroking the empty
        // path must then simply work.
        if (!c.polygon.empty()) path.move_to(c.polygon[0]);
        for (std::size_t i = 1; i < c.polygon.size(); ++i) path.line_to(c.polygon[i]);
        path.close();
        p.fill_path(path, kWhite);
        p.stroke_path(path, {.width = 2, .cap = LineCap::Round, .join = LineJoin::Round}, kWhite);
        // Infinite and not-a-number input may be dropped or altered, but it must not reach the
        // vertex buffer.
        for (const ImDrawVert& v : p.list().VtxBuffer) EXPECT_TRUE(std::isfinite(v.pos.x) && std::isfinite(v.pos.y)) << c.what;
    }
}

// How many times over the triangles' boxes cover the polygon's box: what a
// partial redraw and a software rasteriser pay for.
float box_cover(std::span<const Point> pts, const std::vector<std::uint32_t>& idx) {
    // The bounds start inverted at infinity, so the first point sets all four of them.
    float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY, sum = 0;
    for (Point p : pts) {
        x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
    for (std::size_t i = 0; i + 2 < idx.size(); i += 3) {
        const Point a = pts[idx[i]], b = pts[idx[i + 1]], c = pts[idx[i + 2]];
        sum += (std::max({a.x, b.x, c.x}) - std::min({a.x, b.x, c.x})) *
               (std::max({a.y, b.y, c.y}) - std::min({a.y, b.y, c.y}));
    }
    // A 10 × 10 square cut along its diagonal gives 2, as each half's box is the whole square; a
    // single triangle gives 1. The polygon's box must have some width and height for the quotient
    // to mean anything.
    return sum / ((x1 - x0) * (y1 - y0));
}

// Every triangle turns the same way, the areas add up to the polygon's, and
// every index names a point: the triangles cover it once, without folds.
void expect_covers_once(std::span<const Point> pts, const std::vector<std::uint32_t>& idx, float area,
                        const char* what) {
    // A failed ASSERT returns from this helper only, and the calling test goes on. The index
    // checks come first because the code after them reads points through the indices.
    ASSERT_EQ(idx.size() % 3, 0u) << what;
    for (std::uint32_t i : idx) ASSERT_LT(i, pts.size()) << what;
    EXPECT_NEAR(area_of_triangles(pts, idx), area, area * 1e-4f + 1e-3f) << what;
    // The first triangle that is not empty sets the direction, and the rest must follow it. Either
    // winding is accepted, so it need not match the polygon's.
    int sign = 0;
    for (std::size_t i = 0; i < idx.size(); i += 3) {
        const Point a = pts[idx[i]], b = pts[idx[i + 1]], c = pts[idx[i + 2]];
        const float t = (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
        if (std::abs(t) < 1e-4f) continue;  // empty, where points lie in line
        if (sign == 0) sign = t > 0 ? 1 : -1;
        EXPECT_EQ(t > 0 ? 1 : -1, sign) << what << ": triangle " << i / 3;
    }
}

TEST(Geometry, ConvexShapesAreSweptIntoTrianglesThatStayWhereTheyStand) {
    std::vector<Point> circle, pill;
    for (int i = 0; i < 48; ++i) {
        const float t = float(i) * std::numbers::pi_v<float> / 24;
        circle.push_back({50 + 20 * std::cos(t), 50 + 20 * std::sin(t)});
    }
    // A row's rounded box: 400 × 26, corners of 6.
    for (int corner = 0; corner < 4; ++corner) {
        // The corner centres are at x 406 and 6, y 20 and 6, visited in the order of rising angle.
        // With a radius of 6 the outline runs over 0..412 by 0..26, and its 4 × 7 = 28 points are
        // distinct.
        const float cx = corner == 0 || corner == 3 ? 406 : 6, cy = corner < 2 ? 20 : 6;
        for (int i = 0; i <= 6; ++i) {
            const float t = (float(corner) + float(i) / 6) * std::numbers::pi_v<float> / 2;
            pill.push_back({cx + 6 * std::cos(t), cy + 6 * std::sin(t)});
        }
    }
    const struct {
        const char* what;
        std::vector<Point> polygon;
        float most_cover;  // the fan from the first point covers many times more
    } cases[] = {
        {"triangle", {{0, 0}, {10, 0}, {0, 10}}, 1},
        {"square", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 2},
        {"square, other winding", {{0, 0}, {0, 10}, {10, 10}, {10, 0}}, 2},
        {"points in line on a side", {{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}, 3},
        {"circle", circle, 2},
        {"rounded row", pill, 2.5f},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> idx;
        sweep_triangulate(c.polygon, idx);
        // Points in line are kept, not cleaned away, so the count is n - 2 even where some
        // triangles are empty: 26 for the 28 points of the rounded row.
        EXPECT_EQ(idx.size(), (c.polygon.size() - 2) * 3) << c.what;
        expect_covers_once(c.polygon, idx, std::abs(signed_area2(c.polygon)) / 2, c.what);
        EXPECT_LE(box_cover(c.polygon, idx), c.most_cover) << c.what;
    }
    std::vector<std::uint32_t> fan, swept;
    // The fan joins point 0 to each following pair. Since that point lies at the right end of a
    // long row, its triangles to the left end have boxes nearly as wide as the row, which the
    // sweep avoids.
    for (std::uint32_t i = 2; i < pill.size(); ++i) fan.insert(fan.end(), {0, i - 1, i});
    sweep_triangulate(pill, swept);
    EXPECT_GT(box_cover(pill, fan), 2.5f * box_cover(pill, swept));
}

TEST(Geometry, ACurveOverALevelEdgeIsCutInStripsDownToIt) {
    // An eye's lid mask: a run out from a corner, over the lid's curve and
    // back, closed by a level edge above or below it.
    Path lid;
    // x rises from 0 to 140 without turning back. The curve is highest near its middle, at about y
    // = 40 / 8 + 44 / 8 = 10.5, and the run goes down to 44.
    lid.move_to({0, 40}).line_to({10, 40}).cubic_to({40, 0}, {100, 0}, {130, 44}).line_to({140, 44});
    std::vector<Point> curve;
    std::vector<Path::Subpath> subs;
    lid.flatten(0.1f, 1, curve, subs);
    // Two corners at the given level close the run with a straight edge. Levels -5 and 60 clear
    // the whole curve, while 20 lies between 10.5 and 44 and so cuts through it. Reversing the
    // points gives the other winding.
    auto closed_by = [&](float level, bool reversed) {
        std::vector<Point> pts = curve;
        pts.push_back({140, level});
        pts.push_back({0, level});
        if (reversed) std::reverse(pts.begin(), pts.end());
        return pts;
    };
    const struct {
        const char* what;
        std::vector<Point> polygon;
        bool strips;
        float level = 0;
    } cases[] = {
        {"edge above", closed_by(-5, false), true, -5},
        {"edge above, other winding", closed_by(-5, true), true, -5},
        {"edge below", closed_by(60, false), true, 60},
        {"a hat: points on both sides of the edge", closed_by(20, false), false},
        {"L shape: steps down to the edge", {{0, 0}, {20, 0}, {20, 5}, {5, 5}, {5, 20}, {0, 20}}, true, 0},
        {"C shape: the run turns back",
         {{0, 0}, {30, 0}, {30, 10}, {10, 10}, {10, 20}, {30, 20}, {30, 30}, {0, 30}},
         false},
        {"no level edge", {{0, 0}, {10, 2}, {20, 12}, {5, 14}}, false},
        {"not a number", {{0, 0}, {10, NAN}, {20, 10}, {0, 10}}, false},
        {"two points", {{0, 0}, {1, 0}}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> idx;
        // The vector starts with a point in it to show that new ones are appended and that indices
        // count from its beginning, not from the first point added.
        std::vector<Point> added{{-1, -1}};  // what the caller's vector held before
        // The result tells whether the shape suits strips. A refusal must leave both outputs as
        // they were, so a caller can go on to another method with the same vectors.
        ASSERT_EQ(strip_triangulate(c.polygon, idx, added), c.strips) << c.what;
        if (!c.strips) {
            EXPECT_TRUE(idx.empty()) << c.what;
            EXPECT_EQ(added.size(), 1u) << c.what;
            continue;
        }
        // Index n + k names added[k], the points added after those it held.
        std::vector<Point> all = c.polygon;
        // Polygon first, then the whole added vector with its old point: leaving that point out
        // would shift each added index by one.
        all.insert(all.end(), added.begin(), added.end());
        // Skips the point held before. New points must lie exactly on the level edge, or
        // neighbouring strips would leave gaps along it.
        for (auto it = added.begin() + 1; it != added.end(); ++it) EXPECT_EQ(it->y, c.level) << c.what;
        expect_covers_once(all, idx, std::abs(signed_area2(c.polygon)) / 2, c.what);
        // The L shape has fewer points than the curve and stops here; the closed curves have two
        // more and go on to the comparison.
        if (c.polygon.size() < curve.size()) continue;
        // Over the curve, ear clipping leaves slivers from the edge's ends.
        std::vector<std::uint32_t> ears;
        TriangulationScratch scratch;
        triangulate(c.polygon, ears, scratch);
        EXPECT_GT(box_cover(c.polygon, ears), 2 * box_cover(all, idx)) << c.what;
    }
}

TEST(Geometry, CubicsAreFlattenedWithinTheTolerance) {
    const Point p0{0, 0}, p1{10, 80}, p2{90, -40}, p3{100, 30};
    for (float tol : {1.0f, 0.25f, 0.05f}) {
        // The start point is put in by the caller, so the first segment measured below begins at
        // p0.
        std::vector<Point> line{p0};
        flatten_cubic(p0, p1, p2, p3, tol, line);
        // The end point must be exact, not merely within the tolerance, so that the next piece of
        // a path joins without a gap.
        ASSERT_EQ(line.back(), p3);
        for (int i = 0; i <= 400; ++i) {
            const float t = float(i) / 400, u = 1 - t;
            // The true point on the curve, from the cubic's Bernstein form, independent of how the
            // flattening chooses its steps.
            const Point c{u * u * u * p0.x + 3 * u * u * t * p1.x + 3 * u * t * t * p2.x + t * t * t * p3.x,
                          u * u * u * p0.y + 3 * u * u * t * p1.y + 3 * u * t * t * p2.y + t * t * t * p3.y};
            float best = INFINITY;
            for (std::size_t k = 0; k + 1 < line.size(); ++k) {
                const Point a = line[k], b = line[k + 1];
                const float dx = b.x - a.x, dy = b.y - a.y;
                // Projects the point onto the segment and clamps to its ends, so the distance is
                // to the segment and not to the endless line through it.
                const float s = std::clamp(((c.x - a.x) * dx + (c.y - a.y) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
                best = std::min(best, std::hypot(a.x + s * dx - c.x, a.y + s * dy - c.y));
            }
            // The farthest sample decides, since each must be near some segment. One percent of
            // slack covers rounding.
            ASSERT_LE(best, tol * 1.01f) << "t " << t << " tolerance " << tol;
        }
    }
}

TEST(Geometry, RadiiThatDoNotFitShrinkTogether) {
    // Two radii of 9999 share the 20-high side, so the scale is 20 / 19998 and each becomes 10: a
    // pill's half circle.
    const Corners pill = fit_radii({0, 0, 100, 20}, Corners{9999, 9999, 9999, 9999});
    EXPECT_FLOAT_EQ(pill.top_left, 10);
    EXPECT_FLOAT_EQ(pill.bottom_right, 10);
    // The top side is 40 wide but its radii ask for 30 + 30 = 60. The factor 40 / 60 brings both
    // to 20, though the 100-high sides had room enough.
    const Corners mixed = fit_radii({0, 0, 40, 100}, Corners{30, 30, 0, -5});
    EXPECT_FLOAT_EQ(mixed.top_left, 20);
    EXPECT_FLOAT_EQ(mixed.top_right, 20);
    EXPECT_FLOAT_EQ(mixed.bottom_left, 0);
    // A radius that is not a number becomes 0 and must not spread through the shared scale: the
    // others stay 4, as 4 + 4 fits on both sides.
    const Corners nan = fit_radii({0, 0, 40, 100}, Corners{NAN, 4, 4, 4});
    EXPECT_FLOAT_EQ(nan.top_left, 0);
    EXPECT_FLOAT_EQ(nan.top_right, 4);
}

}  // namespace
}  // namespace mv_ui
