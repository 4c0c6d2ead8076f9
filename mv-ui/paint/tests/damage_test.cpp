// Which parts of the framebuffer a new draw list changes: built with the
// painter's own primitives, checked against the tiles the change touches.
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "mv_ui/damage.hpp"
#include "mv_ui/paint.hpp"

namespace mv_ui {
namespace {

constexpr int kW = 640, kH = 480;
constexpr int kTile = DamageTracker::kTile;

// Uses the texture id itself as its identity, so frames that use the same ids differ in geometry
// and commands alone.
std::uint64_t by_name(ImTextureID id) { return std::uint64_t(reinterpret_cast<std::intptr_t>(id)); }

// A frame: a backdrop, a row of boxes, and whatever `extra` paints on top.
void scene(Painter& p, const std::function<void(Painter&)>& extra = {}) {
    // begin starts the list afresh, which lets a test paint frame after frame with one Painter.
    p.begin({float(kW), float(kH)}, 1);
    p.fill_box({0, 0, float(kW), float(kH)}, {}, solid(rgb(0x101014)));
    // The boxes span x from 20 to 600 and y from 40 to 70. Tests place their own shapes with this
    // row in mind, mostly below it.
    for (int i = 0; i < 6; ++i)
        p.fill_box({20.0f + float(i) * 100, 40, 80, 30}, Corners{6, 6, 6, 6}, solid(rgb(0x303040)));
    if (extra) extra(p);
}

// Runs one update, which also makes this list the one the next call compares with. The result is
// copied so that a test can keep it across later updates.
std::vector<PixelRect> damage_of(DamageTracker& t, const Painter& p) {
    auto r = t.update(p.list(), kW, kH, by_name);
    return {r.begin(), r.end()};
}

// Tries pixel by pixel, so several rectangles may cover `want` between them. Edges are half-open,
// and an empty `want` counts as covered.
bool covers(const std::vector<PixelRect>& rects, PixelRect want) {
    // Every pixel of `want` lies in some rectangle (tiles are whole, so a
    // check of the tile corners is enough).
    for (int y = want.y0; y < want.y1; y += 1)
        for (int x = want.x0; x < want.x1; x += 1) {
            bool in = false;
            for (const PixelRect& r : rects) in = in || (r.x0 <= x && x < r.x1 && r.y0 <= y && y < r.y1);
            if (!in) return false;
        }
    return true;
}

// Overlapping rectangles count twice, so this is never less than the area they cover together,
// which suits the upper bounds it is used for.
long long area(const std::vector<PixelRect>& rects) {
    long long a = 0;
    for (const PixelRect& r : rects) a += (long long)(r.x1 - r.x0) * (r.y1 - r.y0);
    return a;
}

TEST(Damage, TheFirstListANewSizeAndInvalidateRedrawEverythingAndAnEqualListNothing) {
    DamageTracker t;
    Painter p;
    scene(p);
    const std::vector<PixelRect> whole{{0, 0, kW, kH}};
    EXPECT_EQ(damage_of(t, p), whole);
    // The same scene painted again into a new list: equality is judged by content.
    scene(p);
    EXPECT_TRUE(damage_of(t, p).empty());
    // Makes the tracker forget the last frame, so even an equal list redraws everything, once; the
    // call after that finds nothing again.
    t.invalidate();
    EXPECT_EQ(damage_of(t, p), whole);
    EXPECT_TRUE(damage_of(t, p).empty());
    // Same list, one pixel wider: the size alone must cause the full redraw, and the rectangle
    // must have the new width.
    auto resized = t.update(p.list(), kW + 1, kH, by_name);
    ASSERT_EQ(resized.size(), 1u);
    EXPECT_EQ(resized[0], (PixelRect{0, 0, kW + 1, kH}));
    // An empty framebuffer has nothing to redraw.
    EXPECT_TRUE(t.update(p.list(), 0, 0, by_name).empty());
}

// Each case paints two frames that differ in one thing. The result must contain the pixels that
// differ, stay small, and lie on the tile grid.
TEST(Damage, AChangeRedrawsTheTilesItTouchesAndNoOthers) {
    struct Case {
        const char* name;
        std::function<void(Painter&)> before, after;
        // A lower bound: the tracker works in whole tiles and may return more.
        std::vector<PixelRect> must_cover;  // where the pixels differ
    };
    // Bounds are x, y, width and height, while PixelRect holds two corners, so this box is {300,
    // 200, 340, 220} in the expectations.
    const Bounds box{300, 200, 40, 20};
    const auto draw_box = [&](Rgba c, Bounds b) { return [c, b](Painter& p) { p.fill_box(b, {}, solid(c)); }; };
    const std::vector<Case> cases = {
        {"a colour", draw_box(rgb(0xff0000), box), draw_box(rgb(0x00ff00), box), {{300, 200, 340, 220}}},
        {"a move leaves the old place and takes the new",
         draw_box(rgb(0xff0000), box),
         draw_box(rgb(0xff0000), {500, 400, 40, 20}),
         {{300, 200, 340, 220}, {500, 400, 540, 420}}},
        {"a box that appears", {}, draw_box(rgb(0xffffff), box), {{300, 200, 340, 220}}},
        {"a box that goes", draw_box(rgb(0xffffff), box), {}, {{300, 200, 340, 220}}},
        {"a clip that cuts less of it",
         [&](Painter& p) {
             p.push_clip({300, 200, 20, 20});
             p.fill_box(box, {}, solid(rgb(0xffffff)));
             p.pop_clip();
         },
         draw_box(rgb(0xffffff), box),
         {{320, 200, 340, 220}}},
        {"a sub-pixel move", draw_box(rgb(0xffffff), box), draw_box(rgb(0xffffff), {300.25f, 200, 40, 20}),
         {{300, 200, 341, 220}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tracker for each case, so that no case is compared with the last frame of another.
        DamageTracker t;
        Painter p;
        // The first frame is damaged as a whole whatever it holds; its result is thrown away and
        // it serves as the base for the second.
        scene(p, c.before);
        (void)damage_of(t, p);
        scene(p, c.after);
        const auto rects = damage_of(t, p);
        ASSERT_FALSE(rects.empty());
        for (const PixelRect& want : c.must_cover) EXPECT_TRUE(covers(rects, want));
        // Only the tiles around the change: far less than the window.
        EXPECT_LE(area(rects), 2LL * 3 * kTile * 3 * kTile);
        for (const PixelRect& r : rects) {
            // Only the left and top edges must be on the grid. The right and bottom ones may be
            // cut at the framebuffer's edge, so they are checked against its size.
            EXPECT_EQ(r.x0 % kTile, 0);
            EXPECT_EQ(r.y0 % kTile, 0);
            EXPECT_LE(r.x1, kW);
            EXPECT_LE(r.y1, kH);
        }
    }
}

TEST(Damage, TheSameGeometryOverOtherPixelsIsAChange) {
    // Same vertices, another texture behind the id: the identity tells.
    std::uint64_t serial = 1;
    // Captures `serial` by reference, so changing it below gives every texture a new identity
    // while the draw list stays exactly the same.
    const DamageTracker::TextureIdentity identity = [&](ImTextureID) { return serial; };
    DamageTracker t;
    Painter p;
    scene(p);
    (void)t.update(p.list(), kW, kH, identity);
    EXPECT_TRUE(t.update(p.list(), kW, kH, identity).empty());
    serial = 2;
    // The list has not been repainted since the last update; the new serial is the one difference.
    EXPECT_FALSE(t.update(p.list(), kW, kH, identity).empty());
}

// One tracker goes through all the steps, each pair of frames setting a base and then a change.
// The order matters, because each result is relative to the frame before it.
TEST(Damage, ManyScatteredChangesBecomeTheirBoundingBoxAndCallbacksEverything) {
    DamageTracker t;
    Painter p;
    // Dots two tiles apart, ten across and seven down: more apart than the
    // tracker draws as rectangles of their own.
    static_assert(10 * 7 > DamageTracker::kMaxRects);
    // Changes colour and nothing else, so each of the 70 dots is a separate small change.
    const auto dots = [](Rgba c) {
        return [c](Painter& p) {
            for (int row = 0; row < 7; ++row)
                for (int col = 0; col < 10; ++col)
                    p.fill_box({float(10 + col * 64), float(10 + row * 64), 4, 4}, {}, solid(c));
        };
    };
    scene(p, dots(rgb(0xff0000)));
    (void)damage_of(t, p);
    scene(p, dots(rgb(0x0000ff)));
    const auto rects = damage_of(t, p);
    ASSERT_EQ(rects.size(), 1u);
    // The last dot starts at 10 + 9 * 64 = 586 across and 10 + 6 * 64 = 394 down and is 4 pixels
    // wide and high, so the box must reach 590 by 398.
    EXPECT_TRUE(covers(rects, {10, 10, 10 + 9 * 64 + 4, 10 + 6 * 64 + 4}));

    // A dozen scattered changes, fewer than that, stay a dozen rectangles.
    const auto diagonal = [](Rgba c) {
        return [c](Painter& p) {
            // The steps of 48 and 36 put the last dot at 538, 406, still inside the framebuffer,
            // and keep any two dots apart in both directions.
            for (int i = 0; i < 12; ++i) p.fill_box({float(10 + i * 48), float(10 + i * 36), 4, 4}, {}, solid(c));
        };
    };
    scene(p, diagonal(rgb(0xff0000)));
    (void)damage_of(t, p);
    scene(p, diagonal(rgb(0x0000ff)));
    const auto twelve = damage_of(t, p);
    // At least twelve, not exactly: how a dot's tiles are grouped into rectangles is left open.
    EXPECT_GE(twelve.size(), 12u);
    EXPECT_TRUE(covers(twelve, {10, 10, 14, 14}));
    // A dot of 4 pixels can cross a tile border both ways and touch 2 by 2 tiles, hence four tiles
    // for each. A bounding box of the whole diagonal would go far beyond this.
    EXPECT_LE(area(twelve), 12LL * 4 * kTile * kTile);

    // Two small changes far apart stay two small rectangles.
    scene(p, [](Painter& p) {
        // In the corner of the framebuffer, with the other box near the opposite corner, so a
        // joined rectangle would be nearly the whole window.
        p.fill_box({0, 0, 8, 8}, {}, solid(rgb(0xffffff)));
        p.fill_box({600, 440, 8, 8}, {}, solid(rgb(0xffffff)));
    });
    (void)damage_of(t, p);
    scene(p, [](Painter& p) {
        p.fill_box({0, 0, 8, 8}, {}, solid(rgb(0x000000)));
        p.fill_box({600, 440, 8, 8}, {}, solid(rgb(0x000000)));
    });
    EXPECT_EQ(damage_of(t, p).size(), 2u);

    // What a callback draws is not in the list.
    scene(p);
    // The callback does nothing, but its effect cannot be known from the list, so the whole
    // framebuffer has to count as changed.
    p.list().AddCallback([](const ImDrawList*, const ImDrawCmd*) {}, nullptr);
    const std::vector<PixelRect> whole{{0, 0, kW, kH}};
    EXPECT_EQ(damage_of(t, p), whole);
}

TEST(Damage, TrianglesOffTheFramebufferOrNotFiniteAreBounded) {
    DamageTracker t;
    Painter p;
    scene(p);
    (void)damage_of(t, p);
    // The list does differ from the one before, so an empty result shows that the damage is cut to
    // the framebuffer and not merely that a difference was seen.
    scene(p, [](Painter& p) { p.fill_box({-5000, -5000, 10, 10}, {}, solid(rgb(0xffffff))); });
    EXPECT_TRUE(damage_of(t, p).empty()) << "wholly outside: no pixel changes";
    // A NaN vertex counts as covering its whole clip.
    scene(p, [](Painter& p) {
        p.fill_box({0, 0, 10, 10}, {}, solid(rgb(0xffffff)));
        // Spoils the last vertex added, which belongs to the small box in the corner. No clip is
        // pushed, so its clip is the whole framebuffer and the damage must be too, though the box
        // is 10 pixels wide.
        p.list().VtxBuffer.back().pos.x = std::numeric_limits<float>::quiet_NaN();
    });
    const auto rects = damage_of(t, p);
    EXPECT_TRUE(covers(rects, {0, 0, kW, kH}));
}

// Checks the cut for one rectangle: the clips are narrowed to it, and triangles whose bounds miss
// it are gone.
TEST(Damage, AClippedListKeepsOnlyTrianglesThatCanTouchTheRectangle) {
    Painter p;
    scene(p, [](Painter& p) {
        p.push_clip({100, 100, 300, 300});
        p.fill_box({120, 120, 10, 10}, {}, solid(rgb(0xffffff)));
        p.pop_clip();
    });
    ImVector<ImDrawCmd> commands;
    ImVector<ImDrawIdx> indices;
    // Starts below the row of boxes, which ends at y = 70, and takes in the small box at 120 to
    // 130.
    const PixelRect rect{96, 96, 160, 160};
    clip_draw_list(p.list(), rect, commands, indices);
    ASSERT_FALSE(commands.empty());
    // The six rounded boxes make up most of the list and lie outside the rectangle, so dropping
    // them must remove more than half of the indices.
    EXPECT_LT(indices.Size, p.list().IdxBuffer.Size / 2);
    int drawn = 0;
    for (const ImDrawCmd& c : commands) {
        // Every clip within the rectangle (and within the command's own).
        EXPECT_GE(c.ClipRect.x, float(rect.x0));
        EXPECT_GE(c.ClipRect.y, float(rect.y0));
        EXPECT_LE(c.ClipRect.z, float(rect.x1));
        EXPECT_LE(c.ClipRect.w, float(rect.y1));
        drawn += int(c.ElemCount);
        for (unsigned i = c.IdxOffset; i + 2 < c.IdxOffset + c.ElemCount; i += 3) {
            float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
            for (unsigned k = 0; k < 3; ++k) {
                // Indices are relative to the command's VtxOffset, so the two must be added to
                // find the vertex.
                const ImVec2 v = p.list().VtxBuffer[int(c.VtxOffset + indices[int(i + k)])].pos;
                x0 = std::min(x0, v.x), y0 = std::min(y0, v.y), x1 = std::max(x1, v.x), y1 = std::max(y1, v.y);
            }
            // Compares the triangle's bounding box with the rectangle, with a pixel to spare on
            // each side for triangles that just touch it.
            EXPECT_TRUE(x1 >= float(rect.x0) - 1 && x0 <= float(rect.x1) + 1 && y1 >= float(rect.y0) - 1 &&
                        y0 <= float(rect.y1) + 1);
        }
    }
    // The commands between them must use every index, with none left over from triangles that were
    // dropped.
    EXPECT_EQ(drawn, indices.Size);
    // Both the backdrop and the small box reach into it.
    EXPECT_GE(commands.Size, 2);
    // A rectangle away from everything but the backdrop keeps the backdrop.
    clip_draw_list(p.list(), {600, 0, 640, 32}, commands, indices);
    // Both vectors still held the earlier cut, so the function is also being used here with
    // buffers that are not empty.
    EXPECT_EQ(indices.Size % 3, 0);
    EXPECT_GT(indices.Size, 0);
}

// The triangles a cut list draws for one rectangle, in order, each as its
// three vertex positions in the list.
std::vector<std::array<unsigned, 3>> triangles_inside(const ImVector<ImDrawCmd>& commands,
                                                      const ImVector<ImDrawIdx>& indices, PixelRect rect) {
    std::vector<std::array<unsigned, 3>> out;
    for (const ImDrawCmd& c : commands) {
        // A callback command draws no triangles of its own.
        if (c.UserCallback) continue;
        // A command belongs to `rect` if its clip lies inside it. This tells the rectangles of a
        // shared cut apart as long as they do not overlap.
        const bool inside = c.ClipRect.x >= float(rect.x0) && c.ClipRect.y >= float(rect.y0) &&
                            c.ClipRect.z <= float(rect.x1) && c.ClipRect.w <= float(rect.y1);
        if (!inside) continue;
        // VtxOffset is added in, so cuts that split their commands differently still compare equal
        // when they draw the same vertices.
        for (unsigned i = c.IdxOffset; i + 2 < c.IdxOffset + c.ElemCount; i += 3)
            out.push_back({c.VtxOffset + indices[int(i)], c.VtxOffset + indices[int(i + 1)],
                           c.VtxOffset + indices[int(i + 2)]});
    }
    return out;
}

// Cutting for several rectangles at once must give each one the triangles, in the order, that a
// cut for it alone would give. Order matters because later triangles paint over earlier ones.
TEST(Damage, OneCutListForSeveralRectanglesDrawsWhatEachWouldAlone) {
    Painter p;
    scene(p, [](Painter& p) {
        p.push_clip({100, 100, 300, 300});
        p.fill_box({120, 120, 10, 10}, {}, solid(rgb(0xffffff)));
        // Crosses the border at x = 320 between the two touching rectangles, so its triangles have
        // to turn up in both.
        p.fill_box({250, 250, 100, 100}, Corners{8, 8, 8, 8}, solid(rgb(0x808080)));
        p.pop_clip();
        p.fill_box({500, 400, 30, 30}, {}, solid(rgb(0x00ff00)));
    });
    struct Case {
        const char* name;
        std::vector<PixelRect> rects;
    };
    const std::vector<Case> cases = {
        {"one", {{96, 96, 160, 160}}},
        {"three apart", {{96, 96, 160, 160}, {480, 384, 544, 448}, {0, 0, 32, 32}}},
        {"side by side, across a clip's edge", {{256, 256, 320, 320}, {320, 256, 384, 320}}},
        {"one the list never reaches", {{96, 96, 160, 160}, {2000, 2000, 2032, 2032}}},
        {"none", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImVector<ImDrawCmd> commands, alone;
        ImVector<ImDrawIdx> indices, alone_indices;
        clip_draw_list(p.list(), std::span<const PixelRect>(c.rects), commands, indices);
        int drawn = 0;
        for (const ImDrawCmd& cmd : commands) {
            // Each command lies within exactly one of the rectangles.
            int within = 0;
            for (const PixelRect& r : c.rects)
                within += cmd.ClipRect.x >= float(r.x0) && cmd.ClipRect.y >= float(r.y0) &&
                          cmd.ClipRect.z <= float(r.x1) && cmd.ClipRect.w <= float(r.y1);
            // A command inside none would draw outside the damage, and one inside two would be
            // counted for both.
            EXPECT_EQ(within, 1);
            // Rules out empty commands, so the rectangle at 2000, beyond everything painted, must
            // add no command at all.
            EXPECT_GT(cmd.ElemCount, 0u);
            drawn += int(cmd.ElemCount);
        }
        EXPECT_EQ(drawn, indices.Size);
        for (const PixelRect& r : c.rects) {
            clip_draw_list(p.list(), r, alone, alone_indices);
            // Vector equality compares the order of the triangles as well as their vertices.
            EXPECT_EQ(triangles_inside(commands, indices, r), triangles_inside(alone, alone_indices, r));
        }
    }
    // A callback is kept once, not once per rectangle.
    p.list().AddCallback([](const ImDrawList*, const ImDrawCmd*) {}, nullptr);
    ImVector<ImDrawCmd> commands;
    ImVector<ImDrawIdx> indices;
    // Two rectangles, so a callback copied for each would be counted as 2. Running it twice would
    // repeat whatever it does.
    const std::vector<PixelRect> two{{0, 0, 32, 32}, {64, 64, 96, 96}};
    clip_draw_list(p.list(), std::span<const PixelRect>(two), commands, indices);
    int callbacks = 0;
    for (const ImDrawCmd& cmd : commands) callbacks += cmd.UserCallback != nullptr;
    EXPECT_EQ(callbacks, 1);
}

// The boxes the damage tracker found spare the cut its own work, and give
// the same cut.
TEST(Damage, ACutFromTheTrackersBoxesIsTheCutItWouldMakeAlone) {
    Painter p;
    scene(p, [](Painter& p) {
        p.push_clip({100, 100, 300, 300});
        p.fill_box({120, 120, 10, 10}, {}, solid(rgb(0xffffff)));
        p.fill_box({250, 250, 100, 100}, Corners{8, 8, 8, 8}, solid(rgb(0x808080)));
        p.pop_clip();
        p.fill_circle({520, 420}, 30, rgb(0x00ff00));
    });
    DamageTracker tracker;
    // The boxes describe the list given to this update. The list must not change between here and
    // the cut, or boxes and triangles would no longer match up.
    tracker.update(p.list(), 640, 480, {});
    // One box for each three indices, which lets the cut find a triangle's box by its place in the
    // list.
    ASSERT_EQ(tracker.triangle_boxes().size(), std::size_t(p.list().IdxBuffer.Size / 3));
    const std::vector<PixelRect> rects{{112, 112, 176, 176}, {240, 240, 320, 320}, {496, 400, 560, 464}};
    ImVector<ImDrawCmd> alone, known;
    ImVector<ImDrawIdx> alone_indices, known_indices;
    clip_draw_list(p.list(), std::span<const PixelRect>(rects), p.opaque_fills(), alone, alone_indices);
    clip_draw_list(p.list(), std::span<const PixelRect>(rects), p.opaque_fills(), known, known_indices,
                   tracker.triangle_boxes());
    // Guards against a comparison of two empty cuts, which would pass without showing anything.
    ASSERT_GT(alone_indices.Size, 0);
    ASSERT_EQ(known.Size, alone.Size);
    ASSERT_EQ(known_indices.Size, alone_indices.Size);
    for (int i = 0; i < alone_indices.Size; ++i) EXPECT_EQ(known_indices[i], alone_indices[i]);
    for (int i = 0; i < alone.Size; ++i) {
        // With equal indices, equal offsets and counts show that the commands split them at the
        // same places.
        EXPECT_EQ(known[i].IdxOffset, alone[i].IdxOffset);
        EXPECT_EQ(known[i].ElemCount, alone[i].ElemCount);
    }
}

// Gathered, a cut draws the same triangles from the same vertex data in the
// same order, and each command names only the vertices it uses, from 0 up.
TEST(Damage, GatheredVerticesDrawTheSameTrianglesFromAFewEach) {
    Painter p;
    scene(p, [](Painter& p) {
        p.fill_box({120, 120, 300, 200}, Corners{8, 8, 8, 8}, solid(rgb(0x808080)));
        p.fill_circle({200, 200}, 20, rgb(0xff0000));
        p.fill_box({500, 400, 30, 30}, {}, solid(rgb(0x00ff00)));
    });
    const std::vector<PixelRect> rects{{112, 112, 176, 176}, {192, 192, 224, 224}, {496, 400, 512, 416}};
    ImVector<ImDrawCmd> commands;
    ImVector<ImDrawIdx> indices;
    clip_draw_list(p.list(), std::span<const PixelRect>(rects), commands, indices);
    // Each cut triangle's three vertices, as drawn.
    auto drawn = [](const ImVector<ImDrawCmd>& cmds, const ImVector<ImDrawIdx>& idx, const ImVector<ImDrawVert>& vtx) {
        std::vector<std::array<float, 6>> out;
        for (const ImDrawCmd& c : cmds) {
            for (unsigned i = c.IdxOffset; i < c.IdxOffset + c.ElemCount; i += 3) {
                std::array<float, 6> t{};
                for (unsigned k = 0; k < 3; ++k) {
                    const ImDrawVert& v = vtx[int(c.VtxOffset + idx[int(i + k)])];
                    // Colour and texture position are folded into the coordinates, so a vertex
                    // copied with the wrong colour or uv is likely to show up as a difference.
                    t[2 * k] = v.pos.x + float(v.col % 97);  // the colour in too
                    t[2 * k + 1] = v.pos.y + v.uv.x;
                }
                out.push_back(t);
            }
        }
        return out;
    };
    // Has to be taken before gather_vertices, which rewrites the commands and indices in place;
    // from then on they refer to the new vertex buffer.
    const auto before = drawn(commands, indices, p.list().VtxBuffer);
    ASSERT_FALSE(before.empty());
    ImVector<ImDrawVert> vertices;
    ASSERT_TRUE(gather_vertices(p.list(), commands, indices, vertices));
    EXPECT_EQ(drawn(commands, indices, vertices), before);
    // The three rectangles touch a small part of what was painted, so copying most of the vertices
    // would defeat the purpose.
    EXPECT_LT(vertices.Size, p.list().VtxBuffer.Size / 2);
    for (const ImDrawCmd& c : commands) {
        // From 0 up to the command's own count, none skipped.
        std::vector<bool> used;
        for (unsigned i = c.IdxOffset; i < c.IdxOffset + c.ElemCount; ++i) {
            // Growing the vector fills it with false, so a skipped vertex stays visible: the
            // indices 0, 1 and 3 leave used[2] false and the check below fails.
            if (indices[int(i)] >= used.size()) used.resize(indices[int(i)] + 1u);
            used[indices[int(i)]] = true;
        }
        EXPECT_TRUE(std::all_of(used.begin(), used.end(), [](bool u) { return u; }));
    }
}

// The vertices one painter call added, as a range of the list's vertex indices.
struct Drawn {
    // Half-open, so a call that added no vertices gives first == end and holds() is false for any
    // index.
    unsigned first = 0, end = 0;
    bool holds(unsigned v) const { return v >= first && v < end; }
};

// Compares the size of the vertex buffer before and after the call. This relies on painting only
// appending, so the range is valid until the next begin.
template <class F>
Drawn drawn_by(Painter& p, F&& paint) {
    Drawn d;
    d.first = unsigned(p.list().VtxBuffer.Size);
    paint();
    d.end = unsigned(p.list().VtxBuffer.Size);
    return d;
}

// Given the opaque fills, the cut may leave out triangles that a later opaque fill hides within
// the rectangle. The boxes lie wholly under the panel, partly under it, over it, and under a
// translucent one.
TEST(Damage, TrianglesWhollyUnderALaterOpaqueFillAreLeftOut) {
    Painter p;
    Drawn under, straddling, panel, after, under_glass, glass;
    scene(p, [&](Painter& p) {
        under = drawn_by(p, [&] { p.fill_box({130, 130, 10, 10}, {}, solid(rgb(0xffffff))); });
        // Runs from x = 190 to 220, while the panel ends at 200, so part of it stays visible.
        straddling = drawn_by(p, [&] { p.fill_box({190, 150, 30, 10}, {}, solid(rgb(0xffffff))); });
        panel = drawn_by(p, [&] { p.fill_box({100, 100, 100, 100}, Corners{8, 8, 8, 8}, solid(rgb(0x202020))); });
        // Inside the panel but painted after it, so it must be kept: a fill hides what came before
        // it, not what comes later.
        after = drawn_by(p, [&] { p.fill_box({150, 150, 10, 10}, {}, solid(rgb(0xff0000))); });
        under_glass = drawn_by(p, [&] { p.fill_box({330, 130, 10, 10}, {}, solid(rgb(0xffffff))); });
        glass = drawn_by(p, [&] { p.fill_box({300, 100, 100, 100}, {}, solid(rgba(32, 32, 32, 0.5f))); });
    });
    // Every solid box but the translucent one.
    EXPECT_EQ(p.opaque_fills().size(), 12u);
    // The backdrop is painted first, so its range starts at 0. The 8 is the number of vertices the
    // test expects a square-cornered box to take.
    const Drawn backdrop{0, 8};

    struct Case {
        const char* name;
        PixelRect rect;
        // In the first case the rectangle lies wholly inside the panel, clear of its rounded
        // corners, so even the backdrop goes. In the second it extends past the panel on all sides
        // and the backdrop shows around it.
        std::vector<Drawn> kept, dropped;
    };
    const std::vector<Case> cases = {
        {"wholly inside the panel", {112, 112, 176, 176}, {panel, after}, {backdrop, under}},
        {"around the panel", {96, 96, 224, 224}, {backdrop, straddling, panel, after}, {under}},
        {"under a translucent fill", {304, 104, 368, 168}, {backdrop, under_glass, glass}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImVector<ImDrawCmd> commands;
        ImVector<ImDrawIdx> indices;
        const auto count = [&](const Drawn& d) {
            int n = 0;
            // Looks at the first vertex alone, taking each triangle's vertices to come from one
            // paint call.
            for (const auto& t : triangles_inside(commands, indices, c.rect)) n += d.holds(t[0]);
            return n;
        };
        clip_draw_list(p.list(), std::span<const PixelRect>(&c.rect, 1), p.opaque_fills(), commands, indices);
        for (const Drawn& d : c.kept) EXPECT_GT(count(d), 0) << "vertices from " << d.first;
        for (const Drawn& d : c.dropped) EXPECT_EQ(count(d), 0) << "vertices from " << d.first;
        // Without the fills nothing is left out.
        ImVector<ImDrawCmd> all;
        ImVector<ImDrawIdx> all_indices;
        // The control: cut without the fills, the same triangles are there, so their absence above
        // is due to the fills and not to the rectangle missing them.
        clip_draw_list(p.list(), c.rect, all, all_indices);
        for (const Drawn& d : c.dropped) {
            int n = 0;
            for (const auto& t : triangles_inside(all, all_indices, c.rect)) n += d.holds(t[0]);
            EXPECT_GT(n, 0) << "vertices from " << d.first;
        }
    }
}

// The same arrangement twice, a small box under a rounded panel. The two panels differ in the
// alpha of their last stop, and only the one opaque at both ends may hide its box.
TEST(Damage, AGradientBetweenOpaqueStopsHidesWhatIsUnderItAsAFlatFillDoes) {
    Painter p;
    Drawn under_opaque, under_fading;
    const Fill opaque = linear_gradient(180, {rgb(0x303030), 0}, {rgb(0x101010), 1});
    // Opaque at one end and half transparent at the other. One opaque stop is not enough, since
    // the box under it can show through.
    const Fill fading = linear_gradient(180, {rgb(0x303030), 0}, {rgba(16, 16, 16, 0.5f), 1});
    scene(p, [&](Painter& p) {
        under_opaque = drawn_by(p, [&] { p.fill_box({130, 130, 10, 10}, {}, solid(rgb(0xffffff))); });
        p.fill_box({100, 100, 100, 100}, Corners{8, 8, 8, 8}, opaque);
        under_fading = drawn_by(p, [&] { p.fill_box({330, 130, 10, 10}, {}, solid(rgb(0xffffff))); });
        p.fill_box({300, 100, 100, 100}, Corners{8, 8, 8, 8}, fading);
    });
    const struct {
        // Each rectangle starts 12 pixels in from its panel's left and top, past the 8 pixel
        // corners, and holds the whole of the small box.
        PixelRect rect;
        Drawn under;
        bool dropped;
    } cases[] = {{{112, 112, 176, 176}, under_opaque, true}, {{312, 112, 376, 176}, under_fading, false}};
    for (const auto& c : cases) {
        ImVector<ImDrawCmd> commands;
        ImVector<ImDrawIdx> indices;
        clip_draw_list(p.list(), std::span<const PixelRect>(&c.rect, 1), p.opaque_fills(), commands, indices);
        int n = 0;
        for (const auto& t : triangles_inside(commands, indices, c.rect)) n += c.under.holds(t[0]);
        // Tests both directions at once: nothing may be left of a hidden box, and something must
        // be left of one that shows through.
        EXPECT_EQ(n == 0, c.dropped) << "the box under the panel at " << c.rect.x0;
    }
}

TEST(Damage, RectanglesMergeIntoAFewThatCoverThemAll) {
    struct Case {
        const char* name;
        std::vector<PixelRect> rects;
        // The largest number of rectangles wanted. The last case passes 0 and still expects one,
        // because a rectangle that is not empty has to be covered by something.
        std::size_t most;
        // Read against the area a merge adds. Two touching 16 by 16 squares fill their 32 by 16
        // union, so they merge at 0. The two far apart would add 616 * 416 - 512 = 255744 pixels,
        // so they stay apart at 1024 and merge at 1 << 30.
        long long slack;
        std::size_t want;  // rectangles after merging
    };
    const std::vector<Case> cases = {
        {"none", {}, 4, 0, 0},
        {"empty ones are dropped", {{5, 5, 5, 9}, {0, 0, 16, 16}}, 4, 0, 1},
        {"few and far apart stay", {{0, 0, 16, 16}, {600, 400, 616, 416}}, 4, 1024, 2},
        {"neighbours merge within the slack", {{0, 0, 16, 16}, {16, 0, 32, 16}, {600, 400, 616, 416}}, 4, 0, 2},
        {"too many merge down to the most",
         {{0, 0, 16, 16}, {100, 0, 116, 16}, {200, 0, 216, 16}, {300, 0, 316, 16}, {400, 0, 416, 16}, {500, 0, 516, 16}},
         3, 0, 3},
        {"a large slack merges everything", {{0, 0, 16, 16}, {600, 400, 616, 416}}, 4, 1 << 30, 1},
        {"at most one", {{0, 0, 16, 16}, {600, 400, 616, 416}}, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A result that was appended to instead of replaced would come out one too large.
        std::vector<PixelRect> out{{1, 2, 3, 4}};  // what a reused vector held before
        merge_rects(c.rects, c.most, c.slack, out);
        EXPECT_EQ(out.size(), c.want);
        for (const PixelRect& r : c.rects) {
            // Merging may drop empty rectangles, so they need no cover.
            if (!r.empty()) {
                EXPECT_TRUE(covers(out, r));
            }
        }
    }
}

// A redraw clears its rectangles only where the list's first rectangle
// does not set every pixel anyway: it must be opaque, of the white pixel,
// inside its clip, and cover each pixel centre, its edges half a pixel in
// from the box painted (the anti-aliased fringe lies outside them).
TEST(Damage, OnlyAnOpaqueFirstRectangleOverEveryPixelSparesTheClear) {
    const ImVec2 white(0.25f, 0.25f);
    // Lies well away from the framebuffer's edges, so the backdrop's fringe plays no part except
    // in the case that moves the rectangle to x = 0.
    const PixelRect inside{16, 16, 64, 48};
    struct Case {
        const char* what;
        std::function<void(Painter&)> paint;
        PixelRect rect;
        // True if the clear can be skipped. A wrong true would leave old pixels showing, while a
        // wrong false costs just a needless clear.
        bool spared;
    };
    const auto backdrop = [](Rgba c) {
        return [c](Painter& p) { p.fill_box({0, 0, float(kW), float(kH)}, {}, solid(c)); };
    };
    const std::vector<Case> cases = {
        {"an opaque backdrop", backdrop(rgb(0x101014)), inside, true},
        {"its edge pixels", backdrop(rgb(0x101014)), {0, 16, 64, 48}, false},
        {"a translucent backdrop", backdrop(rgba(16, 16, 20, 0.9f)), inside, false},
        {"a rounded box first", [](Painter& p) { p.fill_box({0, 0, 200, 200}, Corners{6, 6, 6, 6}, solid(rgb(1))); },
         inside, false},
        {"a box short of the rectangle", [](Painter& p) { p.fill_box({0, 0, 40, 200}, {}, solid(rgb(1))); }, inside,
         false},
        {"a backdrop clipped short of it",
         [](Painter& p) {
             // The box itself is large enough here; the clip alone stops it at x = 40.
             p.push_clip({0, 0, 40, 200});
             p.fill_box({0, 0, float(kW), float(kH)}, {}, solid(rgb(1)));
             p.pop_clip();
         },
         inside, false},
        {"nothing drawn", [](Painter&) {}, inside, false},
    };
    for (const Case& c : cases) {
        Painter p;
        // Does not use scene(), whose opaque backdrop would come first in every case.
        p.begin({float(kW), float(kH)}, 1);
        c.paint(p);
        // In the case that draws nothing this box becomes the first in the list, and at 10 by 10
        // it is too small to cover the rectangle.
        p.fill_box({20, 20, 10, 10}, {}, solid(rgb(0xffffff)));  // whatever comes after
        // The painter's white pixel without fonts is where its vertices sample.
        const ImVec2 uv = p.list().VtxBuffer.empty() ? white : p.list().VtxBuffer[0].uv;
        EXPECT_EQ(starts_opaque_over(p.list(), c.rect, uv), c.spared) << c.what;
    }
    // A rectangle sampling some other texel may not be opaque.
    Painter p;
    p.begin({float(kW), float(kH)}, 1);
    backdrop(rgb(0x101014))(p);
    // The same backdrop that was accepted above, now with a white pixel that its vertices do not
    // sample, so the texture position alone turns the answer to false.
    EXPECT_FALSE(starts_opaque_over(p.list(), inside, ImVec2(0.9f, 0.9f)));
}

}  // namespace
}  // namespace mv_ui
