#pragma once

// Which parts of the framebuffer a new draw list changes, so a frame redraws
// only those. Under a software rasteriser the pixels are most of a frame's
// cost, and a typed character or a moving bar changes a few hundred of a
// million.
//
// The framebuffer is cut into square tiles. Every triangle is hashed (its
// three vertices, its texture's identity and its clip rectangle) into each
// tile its clipped bounding box touches, in draw order; a tile whose hash
// differs from the previous list's may look different and is redrawn. A
// fragment only ever lands inside its triangle's bounding box and clip, so a
// tile with the same sequence of triangles gets the same pixels.

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "mv_ui/opaque_fill.hpp"

namespace mv_ui {

// Framebuffer pixels, top row first: [x0, x1) × [y0, y1).
struct PixelRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

class DamageTracker {
public:
    static constexpr int kTile = 16;
    // More rectangles than this are drawn as their bounding box. All of them
    // go to the rasteriser in one pass (`clip_draw_list`), but each costs a
    // look at every triangle when the list is cut, and a Live page's moving
    // rows in three columns are a few dozen.
    static constexpr std::size_t kMaxRects = 48;

    // What the pixels behind a texture id are: two ids with the same value
    // must hold the same pixels (a GL name can be reused for new pixels).
    using TextureIdentity = std::function<std::uint64_t(ImTextureID)>;

    // The rectangles of a `width` × `height` framebuffer whose pixels `list`
    // may draw differently from the list of the previous call; empty when
    // nothing changed. The whole framebuffer after `invalidate`, on the
    // first call, on a new size, and for a list with a draw callback (its
    // drawing cannot be seen here).
    std::span<const PixelRect> update(const ImDrawList& list, int width, int height, const TextureIdentity& identity);
    // What the last update returned.
    std::span<const PixelRect> rects() const { return m_rects; }
    // The pixels each triangle of the last update's list may reach, within
    // its command's clip and the framebuffer, by its first index / 3; empty
    // for one that draws nothing. For `clip_draw_list`, which would work
    // them out again.
    std::span<const PixelRect> triangle_boxes() const { return m_boxes; }
    // The next update returns the whole framebuffer.
    void invalidate() { m_valid = false; }

private:
    void rects_from_tiles(int width, int height);

    bool m_valid = false;
    int m_width = 0, m_height = 0, m_cols = 0, m_rows = 0;
    std::vector<std::uint64_t> m_hashes, m_previous;
    std::vector<PixelRect> m_rects;
    std::vector<PixelRect> m_boxes;
    std::vector<PixelRect> m_open, m_next;  // rects_from_tiles' rows, kept for their memory
    // Per vertex of the list being hashed: its hash and the whole pixels it
    // reaches (floor and ceiling); kept for their memory.
    struct VertexReach {
        std::uint64_t hash = 0;
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        bool finite = true;
    };
    std::vector<VertexReach> m_vertices;
};

// The triangles of `list` that can touch `rect`, with every command's clip
// cut to it, as a command and index buffer to draw in place of the list's
// own (the vertices stay the list's). Callbacks are kept as they are.
void clip_draw_list(const ImDrawList& list, PixelRect rect, ImVector<ImDrawCmd>& commands, ImVector<ImDrawIdx>& indices);
// The same for several rectangles that do not overlap, in one command list:
// each command of `list` becomes one command per rectangle it reaches, in
// the list's order, so one draw redraws them all. Callbacks are kept once.
void clip_draw_list(const ImDrawList& list, std::span<const PixelRect> rects, ImVector<ImDrawCmd>& commands,
                    ImVector<ImDrawIdx>& indices);
// The same, leaving out in each rectangle the triangles that one of
// `opaque` (the list's own, as the painter recorded them) drawn after them
// covers wherever they reach in it: that fill sets those pixels anyway.
// `triangle_boxes`, when given, are the list's triangles' boxes as a
// `DamageTracker` found them for this very list.
void clip_draw_list(const ImDrawList& list, std::span<const PixelRect> rects, std::span<const OpaqueFill> opaque,
                    ImVector<ImDrawCmd>& commands, ImVector<ImDrawIdx>& indices,
                    std::span<const PixelRect> triangle_boxes = {});

// The vertices that `commands` and `indices` (a cut of `list`, as
// `clip_draw_list` makes it) use, gathered command by command into
// `vertices` in the order first used, each command's indices renumbered
// from its own first vertex (its `VtxOffset`). A software GL driver shades
// every vertex between a draw's lowest and highest index, and a cut
// command's triangles come from all over the list. The same triangles in
// the same order: the same pixels. False, with nothing changed, when a
// command would need more vertices than its index type can name.
bool gather_vertices(const ImDrawList& list, ImVector<ImDrawCmd>& commands, ImVector<ImDrawIdx>& indices,
                     ImVector<ImDrawVert>& vertices);

// Whether the first thing `list` draws is an opaque rectangle of one flat
// colour (every vertex fully opaque, sampling the texture's white pixel
// `white_uv`) that covers every pixel centre of `rect`, inside its clip. Such
// a rectangle sets those pixels whatever they held, so they need no clearing
// before a redraw.
bool starts_opaque_over(const ImDrawList& list, PixelRect rect, ImVec2 white_uv);

// `rects` merged into at most `most` rectangles, for a step that costs more
// per rectangle than per pixel (putting them on screen): the two whose
// bounding box adds the fewest pixels are merged first, and merging goes on
// below `most` while a merge adds at most `slack` pixels. The result covers
// every pixel of `rects`.
void merge_rects(std::span<const PixelRect> rects, std::size_t most, long long slack, std::vector<PixelRect>& out);

}  // namespace mv_ui
