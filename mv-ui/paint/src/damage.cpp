#include "mv_ui/damage.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace mv_ui {

namespace {

struct Box {
    int x0, y0, x1, y1;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

Box intersect(const Box& a, const Box& b) {
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

int floor_px(float v, int lo, int hi) { return int(std::clamp(std::floor(v), float(lo), float(hi))); }
int ceil_px(float v, int lo, int hi) { return int(std::clamp(std::ceil(v), float(lo), float(hi))); }

// The pixels a clip rectangle lets through, widened to whole pixels; a
// clip that is not finite lets the whole framebuffer through.
Box clip_box(const ImVec4& c, const Box& frame) {
    if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.z) || !std::isfinite(c.w)) return frame;
    return {floor_px(c.x, frame.x0, frame.x1), floor_px(c.y, frame.y0, frame.y1), ceil_px(c.z, frame.x0, frame.x1),
            ceil_px(c.w, frame.y0, frame.y1)};
}

// Every pixel whose centre a triangle covers, and a pixel more on each side
// for the rasteriser's snapping of vertices; within `clip`.
Box triangle_box(const ImDrawVert& a, const ImDrawVert& b, const ImDrawVert& c, const Box& clip) {
    const float x0 = std::min({a.pos.x, b.pos.x, c.pos.x}), x1 = std::max({a.pos.x, b.pos.x, c.pos.x});
    const float y0 = std::min({a.pos.y, b.pos.y, c.pos.y}), y1 = std::max({a.pos.y, b.pos.y, c.pos.y});
    // NaN fails every comparison: such a triangle counts as covering its clip.
    if (!(x0 >= -1e9f && x1 <= 1e9f && y0 >= -1e9f && y1 <= 1e9f)) return clip;
    const Box box{int(std::floor(x0)) - 1, int(std::floor(y0)) - 1, int(std::ceil(x1)) + 1, int(std::ceil(y1)) + 1};
    return intersect(box, clip);
}

// The three vertices of the triangle at index `i` of `cmd`; false when an
// index runs past the vertices (no backend would draw it either).
bool triangle_at(const ImDrawList& list, const ImDrawCmd& cmd, std::size_t i, const ImDrawVert* (&v)[3]) {
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t at = cmd.VtxOffset + list.IdxBuffer[int(i + k)];
        if (at >= std::size_t(list.VtxBuffer.size())) return false;
        v[k] = &list.VtxBuffer[int(at)];
    }
    return true;
}

// One past the last index of `cmd` that the list holds.
std::size_t index_end(const ImDrawList& list, const ImDrawCmd& cmd) {
    return std::min<std::size_t>(std::size_t(cmd.IdxOffset) + cmd.ElemCount, std::size_t(list.IdxBuffer.size()));
}

constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h = (h ^ v) * kMul;
    return h ^ (h >> 29);
}

std::uint64_t hash_vertex(std::uint64_t h, const ImDrawVert& v) {
    // Field by field, straight from the vertex: a copy into a local array
    // first is read back before its narrower stores can be forwarded.
    static_assert(sizeof(v.pos) == 8 && sizeof(v.uv) == 8 && sizeof(v.col) == 4);
    std::uint64_t pos, uv;
    std::memcpy(&pos, &v.pos, sizeof(pos));
    std::memcpy(&uv, &v.uv, sizeof(uv));
    return mix(mix(mix(h, pos), uv), std::uint64_t(v.col));
}

std::uint64_t hash_bits(std::uint64_t h, const ImVec4& r) {
    std::uint64_t words[2];
    std::memcpy(words, &r, sizeof(words));
    return mix(mix(h, words[0]), words[1]);
}

}  // namespace

std::span<const PixelRect> DamageTracker::update(const ImDrawList& list, int width, int height,
                                                 const TextureIdentity& identity) {
    width = std::max(width, 0);
    height = std::max(height, 0);
    const bool same_size = width == m_width && height == m_height;
    m_width = width;
    m_height = height;
    m_cols = (width + kTile - 1) / kTile;
    m_rows = (height + kTile - 1) / kTile;
    std::swap(m_hashes, m_previous);
    m_hashes.assign(std::size_t(m_cols) * std::size_t(m_rows), 0);

    const Box frame{0, 0, width, height};
    bool whole = !m_valid || !same_size;
    const auto identity_of = [&](ImTextureID id) {
        return identity ? identity(id) : std::uint64_t(reinterpret_cast<std::intptr_t>(id));
    };
    // Each vertex is shared by a few triangles: its hash and its whole-pixel
    // reach are worked out once. floor(min) is min(floor), so a triangle's
    // box comes out as `triangle_box` makes it.
    const std::size_t vertex_count = std::size_t(std::max(list.VtxBuffer.Size, 0));
    m_vertices.resize(vertex_count);
    for (std::size_t i = 0; i < vertex_count; ++i) {
        const ImDrawVert& v = list.VtxBuffer[int(i)];
        VertexReach& r = m_vertices[i];
        r.hash = hash_vertex(0, v);
        // NaN fails every comparison: such a vertex makes its triangles cover their clip.
        r.finite = v.pos.x >= -1e9f && v.pos.x <= 1e9f && v.pos.y >= -1e9f && v.pos.y <= 1e9f;
        if (!r.finite) continue;
        r.x0 = int(std::floor(v.pos.x));
        r.y0 = int(std::floor(v.pos.y));
        r.x1 = int(std::ceil(v.pos.x));
        r.y1 = int(std::ceil(v.pos.y));
    }
    m_boxes.assign(std::size_t(std::max(list.IdxBuffer.Size, 0)) / 3, PixelRect{});
    ImTextureID last_texture{};
    std::uint64_t texture_value = identity_of(last_texture);
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        if (cmd.UserCallback) {
            whole = true;
            continue;
        }
        const Box clip = clip_box(cmd.ClipRect, frame);
        if (clip.empty() || cmd.ElemCount < 3) continue;
        if (cmd.GetTexID() != last_texture) {
            last_texture = cmd.GetTexID();
            texture_value = identity_of(last_texture);
        }
        const std::uint64_t seed = hash_bits(mix(0, texture_value), cmd.ClipRect);
        const std::size_t end = index_end(list, cmd);
        for (std::size_t i = cmd.IdxOffset; i + 2 < end; i += 3) {
            const VertexReach* v[3];
            bool inside = true;
            for (std::size_t k = 0; k < 3; ++k) {
                const std::size_t at = cmd.VtxOffset + list.IdxBuffer[int(i + k)];
                if (at >= vertex_count) {
                    inside = false;
                    break;
                }
                v[k] = &m_vertices[at];
            }
            if (!inside) continue;  // no backend would draw it either
            Box box = clip;
            if (v[0]->finite && v[1]->finite && v[2]->finite) {
                const Box reach{std::min({v[0]->x0, v[1]->x0, v[2]->x0}) - 1, std::min({v[0]->y0, v[1]->y0, v[2]->y0}) - 1,
                                std::max({v[0]->x1, v[1]->x1, v[2]->x1}) + 1, std::max({v[0]->y1, v[1]->y1, v[2]->y1}) + 1};
                box = intersect(reach, clip);
            }
            if (box.empty()) continue;
            m_boxes[i / 3] = {box.x0, box.y0, box.x1, box.y1};
            const std::uint64_t h = mix(mix(mix(seed, v[0]->hash), v[1]->hash), v[2]->hash);
            const int c0 = box.x0 / kTile, c1 = (box.x1 - 1) / kTile;
            const int r0 = box.y0 / kTile, r1 = (box.y1 - 1) / kTile;
            for (int r = r0; r <= r1; ++r) {
                std::uint64_t* row = m_hashes.data() + std::size_t(r) * std::size_t(m_cols);
                for (int col = c0; col <= c1; ++col) row[col] = mix(row[col], h);
            }
        }
    }

    m_valid = true;
    m_rects.clear();
    if (whole) {
        if (width > 0 && height > 0) m_rects.push_back({0, 0, width, height});
        return m_rects;
    }
    rects_from_tiles(width, height);
    return m_rects;
}

void DamageTracker::rects_from_tiles(int width, int height) {
    // Runs of changed tiles in each row; a run directly under one of the
    // same columns in the row above extends it down.
    std::vector<PixelRect>& open = m_open;  // in tiles, still growing downwards
    std::vector<PixelRect>& next = m_next;
    open.clear();
    PixelRect bounds{m_cols, m_rows, 0, 0};
    long long area = 0;
    for (int r = 0; r < m_rows; ++r) {
        next.clear();
        for (int c = 0; c < m_cols;) {
            const std::size_t at = std::size_t(r) * std::size_t(m_cols) + std::size_t(c);
            if (m_hashes[at] == m_previous[at]) {
                ++c;
                continue;
            }
            int end = c + 1;
            while (end < m_cols && m_hashes[at + std::size_t(end - c)] != m_previous[at + std::size_t(end - c)]) ++end;
            PixelRect run{c, r, end, r + 1};
            for (auto it = open.begin(); it != open.end(); ++it) {
                if (it->x0 == c && it->x1 == end) {
                    run.y0 = it->y0;
                    open.erase(it);
                    break;
                }
            }
            next.push_back(run);
            bounds = {std::min(bounds.x0, c), std::min(bounds.y0, r), std::max(bounds.x1, end), r + 1};
            area += end - c;
            c = end;
        }
        m_rects.insert(m_rects.end(), open.begin(), open.end());  // runs that ended above this row
        std::swap(open, next);
    }
    m_rects.insert(m_rects.end(), open.begin(), open.end());
    if (m_rects.empty()) return;
    // Several passes cost more than one over their bounding box once they
    // are many or cover most of it.
    const long long box_area = (long long)(bounds.x1 - bounds.x0) * (bounds.y1 - bounds.y0);
    if (m_rects.size() > kMaxRects || area * 2 > box_area) {
        m_rects.assign(1, bounds);
    }
    for (PixelRect& t : m_rects) {
        t = {t.x0 * kTile, t.y0 * kTile, std::min(t.x1 * kTile, width), std::min(t.y1 * kTile, height)};
    }
}

namespace {

long long area_of(const PixelRect& r) { return r.empty() ? 0 : (long long)(r.x1 - r.x0) * (r.y1 - r.y0); }

PixelRect bounding(const PixelRect& a, const PixelRect& b) {
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

}  // namespace

bool starts_opaque_over(const ImDrawList& list, PixelRect rect, ImVec2 white_uv) {
    const ImDrawCmd* first = nullptr;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        if (cmd.UserCallback) return false;  // drawn first, and unknown
        if (cmd.ElemCount == 0) continue;
        first = &cmd;
        break;
    }
    if (!first || first->ElemCount < 6 || index_end(list, *first) < std::size_t(first->IdxOffset) + 6) return false;
    const ImVec4& clip = first->ClipRect;
    if (!(clip.x <= float(rect.x0) && clip.y <= float(rect.y0) && clip.z >= float(rect.x1) && clip.w >= float(rect.y1)))
        return false;
    const ImDrawVert* v[6];
    for (std::size_t k = 0; k < 6; ++k) {
        const std::size_t at = first->VtxOffset + list.IdxBuffer[int(first->IdxOffset + k)];
        if (at >= std::size_t(list.VtxBuffer.size())) return false;
        v[k] = &list.VtxBuffer[int(at)];
        if ((v[k]->col & IM_COL32_A_MASK) != IM_COL32_A_MASK || v[k]->uv.x != white_uv.x || v[k]->uv.y != white_uv.y)
            return false;
    }
    float x0 = v[0]->pos.x, x1 = x0, y0 = v[0]->pos.y, y1 = y0;
    for (const ImDrawVert* p : v) {
        x0 = std::min(x0, p->pos.x);
        x1 = std::max(x1, p->pos.x);
        y0 = std::min(y0, p->pos.y);
        y1 = std::max(y1, p->pos.y);
    }
    // Pixel centres lie half a pixel inside `rect`: none on the edges.
    if (!(x0 <= float(rect.x0) && y0 <= float(rect.y0) && x1 >= float(rect.x1) && y1 >= float(rect.y1))) return false;
    // Two triangles on the box's corners cover it when each leaves out one
    // corner and those are opposite corners.
    int left_out[2];
    for (int t = 0; t < 2; ++t) {
        unsigned seen = 0;
        for (int k = 0; k < 3; ++k) {
            const ImDrawVert* p = v[t * 3 + k];
            const bool at_x0 = p->pos.x == x0, at_x1 = p->pos.x == x1, at_y0 = p->pos.y == y0, at_y1 = p->pos.y == y1;
            if (!(at_x0 || at_x1) || !(at_y0 || at_y1)) return false;
            seen |= 1u << ((at_x1 ? 1 : 0) | (at_y1 ? 2 : 0));
        }
        if (std::popcount(seen) != 3) return false;
        left_out[t] = std::countr_zero(~seen & 0xFu);
    }
    return (left_out[0] ^ left_out[1]) == 3;
}

void merge_rects(std::span<const PixelRect> rects, std::size_t most, long long slack, std::vector<PixelRect>& out) {
    out.clear();
    for (const PixelRect& r : rects)
        if (!r.empty()) out.push_back(r);
    most = std::max<std::size_t>(most, 1);
    while (out.size() > 1) {
        // The pair whose bounding box adds the fewest pixels; the merged box
        // may overlap others, which only costs their pixels twice.
        std::size_t best_i = 0, best_j = 1;
        long long best = -1;
        for (std::size_t i = 0; i < out.size(); ++i)
            for (std::size_t j = i + 1; j < out.size(); ++j) {
                const long long added = area_of(bounding(out[i], out[j])) - area_of(out[i]) - area_of(out[j]);
                if (best < 0 || added < best) {
                    best = added;
                    best_i = i;
                    best_j = j;
                }
            }
        if (out.size() <= most && best > slack) break;
        out[best_i] = bounding(out[best_i], out[best_j]);
        out.erase(out.begin() + std::ptrdiff_t(best_j));
    }
}

void clip_draw_list(const ImDrawList& list, PixelRect rect, ImVector<ImDrawCmd>& commands,
                    ImVector<ImDrawIdx>& indices) {
    clip_draw_list(list, std::span<const PixelRect>(&rect, 1), commands, indices);
}

void clip_draw_list(const ImDrawList& list, std::span<const PixelRect> rects, ImVector<ImDrawCmd>& commands,
                    ImVector<ImDrawIdx>& indices) {
    clip_draw_list(list, rects, {}, commands, indices);
}

namespace {

// A fill's pixels in one rectangle, and where in the index buffer it starts.
struct Cover {
    std::size_t first;
    Box box;
};

// Per rectangle the command's clip cut to it and the triangles found for it;
// kept between calls for their memory.
struct Cut {
    Box box;
    ImVec4 clip;
    std::vector<ImDrawIdx> indices;
};

constexpr std::size_t kMaxCovers = 8;  // per rectangle: a few nested panels

// The pixels whose centres `f` covers, within its command's clip; empty
// when the fill is not wholly inside one command or a callback could
// change how it blends.
Box covered_pixels(const ImDrawList& list, const OpaqueFill& f) {
    const Box none{0, 0, 0, 0};
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        if (cmd.UserCallback) return none;
        if (f.first_index < cmd.IdxOffset || f.first_index >= cmd.IdxOffset + cmd.ElemCount) continue;
        if (std::size_t(f.first_index) + f.index_count > std::size_t(cmd.IdxOffset) + cmd.ElemCount) return none;
        const ImVec4& c = cmd.ClipRect;
        const float x0 = std::max(f.x0, c.x), y0 = std::max(f.y0, c.y), x1 = std::min(f.x1, c.z), y1 = std::min(f.y1, c.w);
        // Inward to whole pixels: a pixel counts only when all of it is inside.
        if (!(x0 >= -1e9f && y0 >= -1e9f && x1 <= 1e9f && y1 <= 1e9f && x1 > x0 && y1 > y0)) return none;
        return {int(std::ceil(x0)), int(std::ceil(y0)), int(std::floor(x1)), int(std::floor(y1))};
    }
    return none;
}

bool inside(const Box& a, const Box& b) { return a.x0 >= b.x0 && a.y0 >= b.y0 && a.x1 <= b.x1 && a.y1 <= b.y1; }

}  // namespace

void clip_draw_list(const ImDrawList& list, std::span<const PixelRect> rects, std::span<const OpaqueFill> opaque,
                    ImVector<ImDrawCmd>& commands, ImVector<ImDrawIdx>& indices,
                    std::span<const PixelRect> triangle_boxes) {
    commands.resize(0);
    indices.resize(0);
    // Per rectangle the opaque fills that reach into it, in draw order.
    // The thread's own working memory, named once: used in the loops below,
    // each use of the thread-local itself looks its address up again.
    thread_local std::vector<std::vector<Cover>> covers_memory;
    thread_local std::vector<Cut> cuts_memory;
    thread_local std::vector<std::size_t> reached_memory;
    std::vector<std::vector<Cover>>& covers = covers_memory;
    std::vector<Cut>& cuts = cuts_memory;
    std::vector<std::size_t>& reached = reached_memory;  // the rectangles the command's clip reaches
    if (covers.size() < rects.size()) covers.resize(rects.size());
    for (std::size_t k = 0; k < rects.size(); ++k) covers[k].clear();
    for (const OpaqueFill& f : opaque) {
        const Box px = covered_pixels(list, f);
        if (px.empty()) continue;
        for (std::size_t k = 0; k < rects.size(); ++k) {
            const PixelRect& r = rects[k];
            const Box in = intersect(px, {r.x0, r.y0, r.x1, r.y1});
            if (!in.empty() && covers[k].size() < kMaxCovers) covers[k].push_back({f.first_index, in});
        }
    }
    if (cuts.size() < rects.size()) cuts.resize(rects.size());
    const Box unbounded{INT32_MIN / 2, INT32_MIN / 2, INT32_MAX / 2, INT32_MAX / 2};
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        if (cmd.UserCallback) {
            commands.push_back(cmd);
            continue;
        }
        const Box clip = clip_box(cmd.ClipRect, unbounded);
        reached.clear();
        for (std::size_t k = 0; k < rects.size(); ++k) {
            const PixelRect& rect = rects[k];
            const Box box = intersect(clip, {rect.x0, rect.y0, rect.x1, rect.y1});
            if (box.empty()) continue;
            Cut& cut = cuts[k];
            cut.box = box;
            cut.clip = ImVec4(std::max(cmd.ClipRect.x, float(rect.x0)), std::max(cmd.ClipRect.y, float(rect.y0)),
                              std::min(cmd.ClipRect.z, float(rect.x1)), std::min(cmd.ClipRect.w, float(rect.y1)));
            if (!std::isfinite(cut.clip.x) || !std::isfinite(cut.clip.y) || !std::isfinite(cut.clip.z) ||
                !std::isfinite(cut.clip.w))
                cut.clip = ImVec4(float(rect.x0), float(rect.y0), float(rect.x1), float(rect.y1));
            cut.indices.clear();
            reached.push_back(k);
        }
        if (reached.empty()) continue;
        // What the command may draw here at all: most of its triangles lie
        // elsewhere.
        Box any = cuts[reached[0]].box;
        for (const std::size_t k : reached) {
            const Box& b = cuts[k].box;
            any = {std::min(any.x0, b.x0), std::min(any.y0, b.y0), std::max(any.x1, b.x1), std::max(any.y1, b.y1)};
        }
        const std::size_t end = index_end(list, cmd);
        const bool known = triangle_boxes.size() * 3 >= end && cmd.IdxOffset % 3 == 0;
        for (std::size_t i = cmd.IdxOffset; i + 2 < end; i += 3) {
            Box tri;
            if (known) {
                const PixelRect& b = triangle_boxes[i / 3];
                tri = intersect({b.x0, b.y0, b.x1, b.y1}, any);
            } else {
                const ImDrawVert* v[3];
                if (!triangle_at(list, cmd, i, v)) continue;
                tri = intersect(triangle_box(*v[0], *v[1], *v[2], clip), any);
            }
            if (tri.empty()) continue;
            for (const std::size_t k : reached) {
                Cut& cut = cuts[k];
                const Box reach = intersect(tri, cut.box);
                if (reach.empty()) continue;
                bool hidden = false;
                for (const Cover& c : covers[k]) {
                    if (c.first > i && inside(reach, c.box)) {
                        hidden = true;
                        break;
                    }
                }
                if (hidden) continue;
                cut.indices.push_back(list.IdxBuffer[int(i)]);
                cut.indices.push_back(list.IdxBuffer[int(i + 1)]);
                cut.indices.push_back(list.IdxBuffer[int(i + 2)]);
            }
        }
        for (const std::size_t k : reached) {
            const Cut& cut = cuts[k];
            if (cut.indices.empty()) continue;
            ImDrawCmd out = cmd;
            out.ClipRect = cut.clip;
            out.IdxOffset = unsigned(indices.size());
            out.ElemCount = unsigned(cut.indices.size());
            const int at = indices.Size;
            indices.resize(at + int(cut.indices.size()));
            std::memcpy(indices.Data + at, cut.indices.data(), cut.indices.size() * sizeof(ImDrawIdx));
            commands.push_back(out);
        }
    }
}

bool gather_vertices(const ImDrawList& list, ImVector<ImDrawCmd>& commands, ImVector<ImDrawIdx>& indices,
                     ImVector<ImDrawVert>& vertices) {
    constexpr std::size_t kMostPerCommand = std::size_t(1) << (8 * sizeof(ImDrawIdx));
    const std::size_t vertex_count = std::size_t(std::max(list.VtxBuffer.Size, 0));
    // Per vertex of the list: the command that last took it (numbered from
    // 1) and its number there; per command, its first gathered vertex. Kept
    // between calls for their memory.
    thread_local std::vector<std::uint32_t> taken_by_memory;
    thread_local std::vector<ImDrawIdx> renumbered_memory;
    thread_local std::vector<ImDrawIdx> new_indices_memory;
    thread_local std::vector<std::size_t> firsts_memory;
    std::vector<std::uint32_t>& taken_by = taken_by_memory;
    std::vector<ImDrawIdx>& renumbered = renumbered_memory;
    std::vector<ImDrawIdx>& new_indices = new_indices_memory;
    std::vector<std::size_t>& firsts = firsts_memory;
    taken_by.assign(vertex_count, 0);
    renumbered.resize(vertex_count);
    new_indices.resize(std::size_t(std::max(indices.Size, 0)));
    firsts.clear();
    vertices.resize(0);
    std::uint32_t serial = 0;
    for (const ImDrawCmd& cmd : commands) {
        if (cmd.UserCallback) continue;
        ++serial;
        const std::size_t first = std::size_t(vertices.Size);
        firsts.push_back(first);
        const std::size_t end = std::min<std::size_t>(std::size_t(cmd.IdxOffset) + cmd.ElemCount, new_indices.size());
        for (std::size_t i = cmd.IdxOffset; i < end; ++i) {
            const std::size_t at = cmd.VtxOffset + indices[int(i)];
            if (at >= vertex_count) return false;  // a cut never names such a vertex
            if (taken_by[at] != serial) {
                if (std::size_t(vertices.Size) - first >= kMostPerCommand) return false;
                taken_by[at] = serial;
                renumbered[at] = ImDrawIdx(std::size_t(vertices.Size) - first);
                vertices.push_back(list.VtxBuffer[int(at)]);
            }
            new_indices[i] = renumbered[at];
        }
    }
    // Only now, when every command fitted, are the commands changed.
    std::size_t k = 0;
    for (ImDrawCmd& cmd : commands) {
        if (cmd.UserCallback) continue;
        cmd.VtxOffset = unsigned(firsts[k++]);
        const std::size_t end = std::min<std::size_t>(std::size_t(cmd.IdxOffset) + cmd.ElemCount, new_indices.size());
        for (std::size_t i = cmd.IdxOffset; i < end; ++i) indices[int(i)] = new_indices[i];
    }
    return true;
}

}  // namespace mv_ui
