#include "mv_ui/paint.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

#include "mv_ui/fonts.hpp"
#include "mv_ui/overlay.hpp"
#include "mv_ui/scroll.hpp"

namespace mv_ui {

using mv_base::Error;

namespace {

thread_local Painter* g_current = nullptr;

constexpr float kAa = 1.0f;          // width of the anti-aliasing fringe, physical px
constexpr int kGradientBands = 16;   // Oklab samples along a gradient between its stops
constexpr int kBlurSteps = 8;        // rings of a blurred shadow

struct CurrentPainter {
    Painter* saved;
    explicit CurrentPainter(Painter* p) : saved(std::exchange(g_current, p)) {}
    ~CurrentPainter() { g_current = saved; }
};

ImVec2 iv(Point p) { return {p.x, p.y}; }
Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
Point operator*(Point a, float k) { return {a.x * k, a.y * k}; }

bool intersects(const Bounds& a, const Bounds& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

Bounds intersect(const Bounds& a, const Bounds& b) {
    const float x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const float x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    return {x0, y0, std::max(0.0f, x1 - x0), std::max(0.0f, y1 - y0)};
}

float resolve(const Length& l, float percent_of) {
    switch (l.kind) {
        case Length::Kind::Px: return l.value;
        case Length::Kind::Rem: return l.value * kRemPx;
        case Length::Kind::Percent: return l.value / 100 * percent_of;
        case Length::Kind::Auto: return 0;
    }
    return 0;
}

bool any_radius(const Corners& r) {
    return r.top_left > 0 || r.top_right > 0 || r.bottom_right > 0 || r.bottom_left > 0;
}

float max_radius(const Corners& r) {
    return std::max(std::max(r.top_left, r.top_right), std::max(r.bottom_right, r.bottom_left));
}

// The normal CDF, for the falloff of a blurred edge.
float phi(float x) { return 0.5f * std::erfc(-x / std::numbers::sqrt2_v<float>); }

}  // namespace

Painter* current_painter() { return g_current; }

// ---- images

mv_base::Result<std::shared_ptr<const RgbaImage>> make_rgba_image(int width, int height,
                                                                  std::vector<std::uint8_t> pixels) {
    if (width < 1 || height < 1 || width > 16384 || height > 16384) {
        return Error::format("image size {}x{} is outside 1..16384", width, height);
    }
    const std::size_t need = std::size_t(width) * std::size_t(height) * 4;
    if (pixels.size() != need) {
        return Error::format("image of {}x{} needs {} bytes of RGBA, got {}", width, height, need, pixels.size());
    }
    static std::atomic<std::uint64_t> serials{0};
    auto image = std::make_shared<RgbaImage>();
    image->serial = ++serials;
    image->width = width;
    image->height = height;
    image->pixels = std::move(pixels);
    return std::shared_ptr<const RgbaImage>(std::move(image));
}

void ImageStore::set(std::string key, std::shared_ptr<const RgbaImage> image) {
    if (!image) {
        remove(key);
        return;
    }
    m_images.insert_or_assign(std::move(key), std::move(image));
}

void ImageStore::remove(std::string_view key) {
    if (auto it = m_images.find(key); it != m_images.end()) m_images.erase(it);
}

std::shared_ptr<const RgbaImage> ImageStore::find(std::string_view key) const {
    auto it = m_images.find(key);
    return it == m_images.end() ? nullptr : it->second;
}

// ---- painter

struct Painter::Scratch {
    std::vector<Point> a, b, c, band, clipped;
    std::vector<std::vector<Point>> rings;
    std::vector<ImVec2> imv;
    std::vector<Path::Subpath> subpaths;
    std::vector<std::uint32_t> indices;
    TriangulationScratch tri;
    std::vector<TextLine> lines;
    std::vector<float> cuts;
    std::vector<std::uint32_t> colours;
    // A polygon fill's inner and outer points, the points a strip
    // triangulation adds, and a convex fill's points swept again.
    std::vector<Point> inner, outer, added, swept;
    std::vector<std::uint32_t> sweep;
};

Painter::Painter(const FontRegistry* fonts)
    : m_fonts(fonts), m_shared(std::make_unique<ImDrawListSharedData>()), m_scratch(std::make_unique<Scratch>()) {
    if (fonts) m_measurer = std::make_unique<FontMeasurer>(*fonts);
    m_shared->InitialFlags =
        ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedFill | ImDrawListFlags_AllowVtxOffset;
    m_shared->SetCircleTessellationMaxError(0.3f);
    m_shared->CurveTessellationTol = 1.25f;
    m_list = std::make_unique<ImDrawList>(m_shared.get());
}

Painter::~Painter() = default;

void Painter::begin(Size logical, float scale) {
    m_logical = logical;
    m_scale = std::isfinite(scale) && scale > 0 ? scale : 1;
    if (m_fonts) {
        ImFontAtlas& atlas = const_cast<FontRegistry*>(m_fonts)->atlas();
        m_shared->TexUvWhitePixel = atlas.TexUvWhitePixel;
        m_shared->Font = m_fonts->font(FontRole::Text, 400, 13);
        m_shared->FontSize = 13 * m_scale;
    }
    const float w = logical.width * m_scale, h = logical.height * m_scale;
    m_shared->ClipRectFullscreen = ImVec4(0, 0, w, h);
    m_list->_ResetForNewFrame();
    m_list->PushClipRect(ImVec2(0, 0), ImVec2(w, h));
    m_list->PushTextureID(m_fonts ? const_cast<FontRegistry*>(m_fonts)->atlas().TexID : ImTextureID{});
    m_opacity.assign(1, 1.0f);
    m_clips.assign(1, Bounds{0, 0, logical.width, logical.height});
    m_images_drawn.clear();
    m_opaque.clear();
}

std::uint32_t Painter::color(Rgba c) const {
    auto byte = [](float v) { return std::uint32_t(std::lround(std::clamp(std::isfinite(v) ? v : 0.0f, 0.0f, 1.0f) * 255)); };
    return IM_COL32(byte(c.r), byte(c.g), byte(c.b), byte(c.a * m_opacity.back()));
}

namespace {

// The outline of a rounded box at `offset` logical px outside it (inside
// when negative), as `segments + 1` points per corner from the top-left
// clockwise, in physical px. Paths of one box at several offsets with the
// same `segments` pair up point by point, so rings can join them. With
// `keep_sharp`, a corner of radius 0 stays a corner at every offset.
void rounded_outline(const Bounds& box, const Corners& radii, float offset, int segments, bool keep_sharp,
                     float scale, std::vector<Point>& out) {
    out.clear();
    offset = std::max(offset, -std::min(box.width, box.height) / 2);
    const float x0 = box.x - offset, y0 = box.y - offset;
    const float x1 = box.x + box.width + offset, y1 = box.y + box.height + offset;
    const float r[4] = {radii.top_left, radii.top_right, radii.bottom_right, radii.bottom_left};
    const float cx_sign[4] = {1, -1, -1, 1}, cy_sign[4] = {1, 1, -1, -1};
    const float corner_x[4] = {x0, x1, x1, x0}, corner_y[4] = {y0, y0, y1, y1};
    const float start[4] = {std::numbers::pi_v<float>, 1.5f * std::numbers::pi_v<float>, 0,
                            0.5f * std::numbers::pi_v<float>};
    for (int k = 0; k < 4; ++k) {
        const float ro = (keep_sharp && r[k] <= 0) ? 0 : std::max(0.0f, r[k] + offset);
        const float cx = corner_x[k] + cx_sign[k] * ro, cy = corner_y[k] + cy_sign[k] * ro;
        for (int i = 0; i <= segments; ++i) {
            const float a = start[k] + 0.5f * std::numbers::pi_v<float> * float(i) / float(segments);
            out.push_back({(cx + ro * std::cos(a)) * scale, (cy + ro * std::sin(a)) * scale});
        }
    }
}

// Segments per quarter circle so that a corner of `radius_px` stays within
// a quarter pixel of the true arc.
int corner_segments(float radius_px) {
    if (!(radius_px > 0.25f)) return 1;
    const float step = std::acos(1 - 0.25f / radius_px);
    return std::clamp(int(std::ceil(0.5f * std::numbers::pi_v<float> / step)), 1, 32);
}

// Beyond this, in physical px, a path is nonsense (a caller's overflow) and
// its geometry would overflow floats: it is not drawn.
constexpr float kFar = 1e7f;

bool within_reach(std::span<const Point> pts) {
    return std::all_of(pts.begin(), pts.end(), [](Point p) { return std::abs(p.x) < kFar && std::abs(p.y) < kFar; });
}

void dedupe(std::vector<Point>& pts) {
    auto end = std::unique(pts.begin(), pts.end(), [](Point a, Point b) {
        return std::abs(a.x - b.x) < 1e-3f && std::abs(a.y - b.y) < 1e-3f;
    });
    pts.erase(end, pts.end());
    while (pts.size() > 1 && std::abs(pts.front().x - pts.back().x) < 1e-3f &&
           std::abs(pts.front().y - pts.back().y) < 1e-3f) {
        pts.pop_back();
    }
}

// Quads joining two outlines point by point, coloured per point.
template <class ColorA, class ColorB>
void ring(ImDrawList& list, ImVec2 uv, std::span<const Point> a, std::span<const Point> b, ColorA col_a,
          ColorB col_b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n < 2) return;
    list.PrimReserve(int(n * 6), int(n * 2));
    const ImDrawIdx base = ImDrawIdx(list._VtxCurrentIdx);
    for (std::size_t i = 0; i < n; ++i) {
        list.PrimWriteVtx(iv(a[i]), uv, col_a(i));
        list.PrimWriteVtx(iv(b[i]), uv, col_b(i));
    }
    for (std::size_t i = 0; i < n; ++i) {
        const ImDrawIdx j = ImDrawIdx(i), k = ImDrawIdx((i + 1) % n);
        list.PrimWriteIdx(ImDrawIdx(base + 2 * j));
        list.PrimWriteIdx(ImDrawIdx(base + 2 * k));
        list.PrimWriteIdx(ImDrawIdx(base + 2 * k + 1));
        list.PrimWriteIdx(ImDrawIdx(base + 2 * j));
        list.PrimWriteIdx(ImDrawIdx(base + 2 * k + 1));
        list.PrimWriteIdx(ImDrawIdx(base + 2 * j + 1));
    }
}

bool convex(std::span<const Point> pts) {
    const std::size_t n = pts.size();
    int sign = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = pts[i], b = pts[(i + 1) % n], c = pts[(i + 2) % n];
        const double t = (double(b.x) - a.x) * (double(c.y) - b.y) - (double(b.y) - a.y) * (double(c.x) - b.x);
        const int s = t > 0 ? 1 : t < 0 ? -1 : 0;
        if (s != 0 && sign != 0 && s != sign) return false;
        if (s != 0) sign = s;
    }
    return sign != 0;
}

// Dear ImGui fills a convex polygon of n points with a fan from its first
// point: n - 2 triangles, written from index `first_index` on, over the
// polygon's vertices from `first_vertex` on (every second one when
// anti-aliased: the fringe's vertices lie between). The same points swept
// across x instead (`sweep_triangulate`) give the same pixels without the
// slivers. Left as it is when the indices are not such a fan.
void resweep_fan(ImDrawList& list, int first_index, int first_vertex, std::size_t n, std::vector<Point>& pts,
                 std::vector<std::uint32_t>& tri) {
    if (n < 4 || first_index + int(n - 2) * 3 > list.IdxBuffer.Size) return;
    ImDrawIdx* idx = list.IdxBuffer.Data + first_index;
    const ImDrawIdx v0 = idx[0];
    const int stride = int(idx[1]) - int(v0);
    if (stride != 1 && stride != 2) return;
    if (first_vertex + int(n - 1) * stride >= list.VtxBuffer.Size) return;
    for (std::size_t i = 2; i < n; ++i) {
        const ImDrawIdx* t = idx + (i - 2) * 3;
        if (t[0] != v0 || t[1] != v0 + (i - 1) * stride || t[2] != v0 + i * stride) return;
    }
    pts.clear();
    float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (std::size_t i = 0; i < n; ++i) {
        const ImVec2 p = list.VtxBuffer[first_vertex + int(i) * stride].pos;
        pts.push_back({p.x, p.y});
        x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
    // In a shape this narrow every sliver's box is small anyway.
    constexpr float kNarrow = 24;
    if (!(x1 - x0 > kNarrow && y1 - y0 > kNarrow)) return;
    // Points pulled in from a convex outline can turn back on a tiny edge;
    // the fan's overlap there is what the reference pictures hold.
    if (!convex(pts)) return;
    tri.clear();
    sweep_triangulate(pts, tri);
    if (tri.size() != (n - 2) * 3) return;
    for (std::size_t k = 0; k < tri.size(); ++k) idx[k] = ImDrawIdx(v0 + tri[k] * std::uint32_t(stride));
}

void convex_fill(ImDrawList& list, std::vector<ImVec2>& imv, std::span<const Point> pts, ImU32 col, bool aa) {
    if (pts.size() < 3) return;
    imv.clear();
    for (Point p : pts) imv.push_back(iv(p));
    const ImDrawListFlags saved = list.Flags;
    if (!aa) list.Flags &= ~ImDrawListFlags_AntiAliasedFill;
    const int first_index = list.IdxBuffer.Size, first_vertex = list.VtxBuffer.Size;
    list.AddConvexPolyFilled(imv.data(), int(imv.size()), col);
    list.Flags = saved;
    thread_local std::vector<Point> scratch_points;
    thread_local std::vector<std::uint32_t> scratch_indices;
    resweep_fan(list, first_index, first_vertex, imv.size(), scratch_points, scratch_indices);
}

// The part of the convex polygon `in` where lo <= dot(p, dir) <= hi.
void clip_slab(std::span<const Point> in, Point dir, float lo, float hi, std::vector<Point>& tmp,
               std::vector<Point>& out) {
    auto clip = [&](std::span<const Point> src, std::vector<Point>& dst, float k, float sign) {
        dst.clear();
        const std::size_t n = src.size();
        for (std::size_t i = 0; i < n; ++i) {
            const Point a = src[i], b = src[(i + 1) % n];
            const float da = sign * (a.x * dir.x + a.y * dir.y - k), db = sign * (b.x * dir.x + b.y * dir.y - k);
            if (da >= 0) dst.push_back(a);
            if ((da >= 0) != (db >= 0)) {
                const float t = da / (da - db);
                dst.push_back({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t});
            }
        }
    };
    clip(in, tmp, lo, 1);
    clip(tmp, out, hi, -1);
}

}  // namespace

void Painter::fill_box(const Bounds& box, const Corners& radii, const Fill& fill) {
    if (fill.kind == Fill::Kind::None || !(box.width > 0) || !(box.height > 0)) return;
    const Corners r = fit_radii(box, radii);
    if (fill.kind == Fill::Kind::LinearGradient) {
        fill_gradient(box, r, fill);
        return;
    }
    const std::uint32_t col = color(fill.color);
    if (!(col & IM_COL32_A_MASK)) return;
    Scratch& s = *m_scratch;
    rounded_outline(box, r, 0, corner_segments(max_radius(r) * m_scale), true, m_scale, s.a);
    dedupe(s.a);
    const unsigned first = unsigned(m_list->IdxBuffer.Size);
    convex_fill(*m_list, s.imv, s.a, col, true);
    record_opaque(box, r, first, (col & IM_COL32_A_MASK) == IM_COL32_A_MASK);
}

// A fill drawn from index `first` on, opaque throughout when `opaque`, and
// sampling the atlas' white pixel (an image's texture could be bound
// instead): it covers the box less its anti-aliased rim and the rounded
// corners, as the wider of the two bands between the corners.
void Painter::record_opaque(const Bounds& box, const Corners& r, unsigned first, bool opaque) {
    const ImTextureID base = m_fonts ? const_cast<FontRegistry*>(m_fonts)->atlas().TexID : ImTextureID{};
    const bool on_atlas = m_list->_CmdHeader.TextureId == base;
    if (opaque && on_atlas && unsigned(m_list->IdxBuffer.Size) > first) {
        const float x0 = box.x * m_scale, y0 = box.y * m_scale;
        const float x1 = (box.x + box.width) * m_scale, y1 = (box.y + box.height) * m_scale;
        const float rim = kAa, corner = max_radius(r) * m_scale + kAa;
        const bool across = (x1 - x0 - 2 * rim) * (y1 - y0 - 2 * corner) >= (x1 - x0 - 2 * corner) * (y1 - y0 - 2 * rim);
        OpaqueFill f{first, unsigned(m_list->IdxBuffer.Size) - first, x0 + rim, y0 + corner, x1 - rim, y1 - corner};
        if (!across) f = {first, f.index_count, x0 + corner, y0 + rim, x1 - corner, y1 - rim};
        if (f.x1 > f.x0 && f.y1 > f.y0 && std::isfinite(f.x0) && std::isfinite(f.y0) && std::isfinite(f.x1) &&
            std::isfinite(f.y1))
            m_opaque.push_back(f);
    }
}

// Bands across the gradient line, each a convex piece with the Oklab colour
// exact at its edges, then a fringe around the whole for anti-aliasing.
void Painter::fill_gradient(const Bounds& box, const Corners& r, const Fill& fill) {
    Scratch& s = *m_scratch;
    const unsigned first = unsigned(m_list->IdxBuffer.Size);
    const int segs = corner_segments(max_radius(r) * m_scale);
    const float half = 0.5f * kAa / m_scale;
    rounded_outline(box, r, -half, segs, true, m_scale, s.a);  // inner edge of the fringe
    rounded_outline(box, r, half, segs, true, m_scale, s.b);   // outer edge

    // CSS: the gradient line runs through the centre at the angle, long
    // enough that its ends' perpendiculars touch the far corners.
    const float rad = fill.angle_deg * std::numbers::pi_v<float> / 180;
    const Point dir{std::sin(rad), -std::cos(rad)};
    const float w = box.width * m_scale, h = box.height * m_scale;
    const float len = std::abs(w * dir.x) + std::abs(h * dir.y);
    const Point c{(box.x + box.width / 2) * m_scale, (box.y + box.height / 2) * m_scale};
    const float c_dot = c.x * dir.x + c.y * dir.y;
    auto t_of = [&](Point p) { return len > 0 ? (p.x * dir.x + p.y * dir.y - c_dot) / len + 0.5f : 0.5f; };
    const GradientSampler gradient(fill);
    auto col_at = [&](Point p) { return color(gradient.at(t_of(p))); };

    // Cuts: the stops and even steps between them, in gradient-line units.
    s.cuts.clear();
    const float p0 = fill.from.position, p1 = fill.to.position;
    s.cuts.push_back(-1e9f);
    if (std::isfinite(p0) && std::isfinite(p1) && p1 > p0) {
        for (int k = 0; k <= kGradientBands; ++k) s.cuts.push_back(p0 + (p1 - p0) * float(k) / kGradientBands);
    } else if (std::isfinite(p0)) {
        s.cuts.push_back(p0);
    }
    s.cuts.push_back(1e9f);

    s.c = s.a;
    dedupe(s.c);
    const ImVec2 uv = m_shared->TexUvWhitePixel;
    for (std::size_t k = 0; k + 1 < s.cuts.size(); ++k) {
        // The slab in position units: dot(p, dir) = c_dot + (t - 0.5) · len.
        const float lo = c_dot + (s.cuts[k] - 0.5f) * len, hi = c_dot + (s.cuts[k + 1] - 0.5f) * len;
        clip_slab(s.c, dir, lo, hi, s.band, s.clipped);
        const std::size_t n = s.clipped.size();
        if (n < 3) continue;
        m_list->PrimReserve(int((n - 2) * 3), int(n));
        const ImDrawIdx base = ImDrawIdx(m_list->_VtxCurrentIdx);
        for (Point p : s.clipped) m_list->PrimWriteVtx(iv(p), uv, col_at(p));
        for (std::size_t i = 1; i + 1 < n; ++i) {
            m_list->PrimWriteIdx(base);
            m_list->PrimWriteIdx(ImDrawIdx(base + i));
            m_list->PrimWriteIdx(ImDrawIdx(base + i + 1));
        }
    }
    // The fringe's inner and outer points share a colour: worked out once.
    s.colours.clear();
    for (const Point p : s.a) s.colours.push_back(col_at(p));
    ring(*m_list, uv, s.a, s.b, [&](std::size_t i) { return s.colours[i]; },
         [&](std::size_t i) { return s.colours[i] & ~IM_COL32_A_MASK; });
    // Between two opaque stops every colour is opaque.
    const auto opaque = [&](Rgba c) { return (color(c) & IM_COL32_A_MASK) == IM_COL32_A_MASK; };
    record_opaque(box, r, first, opaque(fill.from.color) && opaque(fill.to.color));
}

void Painter::border(const Bounds& box, const Corners& radii, const Edges<float>& widths,
                     const Edges<Rgba>& colors) {
    const float wt = std::max(0.0f, widths.top), wr = std::max(0.0f, widths.right);
    const float wb = std::max(0.0f, widths.bottom), wl = std::max(0.0f, widths.left);
    if (!(wt > 0 || wr > 0 || wb > 0 || wl > 0) || !(box.width > 0) || !(box.height > 0)) return;
    const Corners r = fit_radii(box, radii);
    Scratch& s = *m_scratch;
    const bool uniform = wt == wr && wt == wb && wt == wl && colors.top == colors.right &&
                         colors.top == colors.bottom && colors.top == colors.left;
    const float k = m_scale;
    if (!any_radius(r)) {
        // Square corners: each side a filled strip, so 1 px lies on whole pixels.
        auto strip = [&](float x, float y, float w, float h, Rgba c) {
            const std::uint32_t col = color(c);
            if (w > 0 && h > 0 && (col & IM_COL32_A_MASK)) {
                m_list->AddRectFilled(ImVec2(x * k, y * k), ImVec2((x + w) * k, (y + h) * k), col);
            }
        };
        strip(box.x, box.y, box.width, wt, colors.top);
        strip(box.x, box.y + box.height - wb, box.width, wb, colors.bottom);
        strip(box.x, box.y + wt, wl, box.height - wt - wb, colors.left);
        strip(box.x + box.width - wr, box.y + wt, wr, box.height - wt - wb, colors.right);
        return;
    }
    const int segs = corner_segments(max_radius(r) * k);
    if (uniform) {
        const std::uint32_t col = color(colors.top);
        if (!(col & IM_COL32_A_MASK)) return;
        rounded_outline(box, r, -wt / 2, segs, true, k, s.a);
        dedupe(s.a);
        s.imv.clear();
        for (Point p : s.a) s.imv.push_back(iv(p));
        m_list->AddPolyline(s.imv.data(), int(s.imv.size()), col, ImDrawFlags_Closed, wt * k);
        return;
    }
    // A colour or width per side: each side runs from the middle of one
    // corner's arc to the middle of the next.
    const float w[4] = {wt, wr, wb, wl};
    const Rgba c[4] = {colors.top, colors.right, colors.bottom, colors.left};
    const int per = segs + 1, mid = segs / 2;
    for (int side = 0; side < 4; ++side) {
        const std::uint32_t col = color(c[side]);
        if (!(w[side] > 0) || !(col & IM_COL32_A_MASK)) continue;
        rounded_outline(box, r, -w[side] / 2, segs, true, k, s.a);
        s.imv.clear();
        const int first = side * per + mid, last = ((side + 1) % 4) * per + mid + (side == 3 ? 4 * per : 0);
        for (int i = first; i <= last; ++i) s.imv.push_back(iv(s.a[std::size_t(i % (4 * per))]));
        m_list->AddPolyline(s.imv.data(), int(s.imv.size()), col, ImDrawFlags_None, w[side] * k);
    }
}

void Painter::shadow(const Bounds& box, const Corners& radii, const BoxShadow& sh) {
    if (!(box.width > 0) || !(box.height > 0)) return;
    const std::uint32_t col = color(sh.color);
    if (!(col & IM_COL32_A_MASK)) return;
    const std::uint32_t clear = col & ~IM_COL32_A_MASK;
    const Corners r = fit_radii(box, radii);
    const float blur = std::isfinite(sh.blur) ? std::max(0.0f, sh.blur) : 0;
    const float spread = std::isfinite(sh.spread) ? sh.spread : 0;
    const Point off{std::isfinite(sh.offset_x) ? sh.offset_x : 0, std::isfinite(sh.offset_y) ? sh.offset_y : 0};
    const Bounds moved{box.x + off.x, box.y + off.y, box.width, box.height};
    const float half = 0.5f * kAa / m_scale;
    const bool centred = off.x == 0 && off.y == 0;
    const ImVec2 uv = m_shared->TexUvWhitePixel;
    Scratch& s = *m_scratch;
    auto solid = [col](std::size_t) { return col; };
    auto none = [clear](std::size_t) { return clear; };
    const int segs = corner_segments((max_radius(r) + std::abs(spread) + blur) * m_scale);

    if (!sh.inset) {
        if (blur == 0) {
            if (centred && spread > 0) {
                // A ring around the box only, so a translucent box keeps its colour.
                rounded_outline(box, r, 0, segs, true, m_scale, s.a);
                rounded_outline(box, r, spread - half, segs, true, m_scale, s.b);
                rounded_outline(box, r, spread + half, segs, true, m_scale, s.c);
                ring(*m_list, uv, s.a, s.b, solid, solid);
                ring(*m_list, uv, s.b, s.c, solid, none);
            } else {
                rounded_outline(moved, r, spread, segs, true, m_scale, s.a);
                dedupe(s.a);
                convex_fill(*m_list, s.imv, s.a, col, true);
            }
            return;
        }
        // Gaussian falloff (sigma = blur / 2) across the edge, in rings.
        const float sigma = blur / 2;
        s.rings.resize(kBlurSteps + 1);
        for (int k = 0; k <= kBlurSteps; ++k) {
            const float t = -blur + 2 * blur * float(k) / kBlurSteps;
            rounded_outline(moved, r, spread + t, segs, false, m_scale, s.rings[std::size_t(k)]);
        }
        auto alpha_at = [&](int k) {
            const float t = -blur + 2 * blur * float(k) / kBlurSteps;
            const float a = float((col >> IM_COL32_A_SHIFT) & 0xFF) * (1 - phi(t / sigma));
            return (col & ~IM_COL32_A_MASK) | (std::uint32_t(std::lround(a)) << IM_COL32_A_SHIFT);
        };
        s.a = s.rings[0];
        dedupe(s.a);
        convex_fill(*m_list, s.imv, s.a, alpha_at(0), false);
        for (int k = 0; k < kBlurSteps; ++k) {
            const std::uint32_t ca = alpha_at(k), cb = alpha_at(k + 1);
            ring(*m_list, uv, s.rings[std::size_t(k)], s.rings[std::size_t(k + 1)], [ca](std::size_t) { return ca; },
                 [cb](std::size_t) { return cb; });
        }
        return;
    }

    // Inset: what lies inside the box but outside the box moved by the
    // offset and shrunk by the spread.
    push_clip(box);
    rounded_outline(box, r, 0, segs, true, m_scale, s.a);
    if (blur == 0) {
        if (centred) {
            // A ring: its inner edge anti-aliased.
            rounded_outline(moved, r, -spread + half, segs, true, m_scale, s.b);
            rounded_outline(moved, r, -spread - half, segs, true, m_scale, s.c);
            ring(*m_list, uv, s.a, s.b, solid, solid);
            ring(*m_list, uv, s.b, s.c, solid, none);
        } else {
            // Lines along the edges the offset uncovers, on whole pixels.
            rounded_outline(moved, r, -spread, segs, true, m_scale, s.b);
            ring(*m_list, uv, s.a, s.b, solid, solid);
        }
    } else {
        const float sigma = blur / 2;
        s.rings.resize(kBlurSteps + 1);
        for (int k = 0; k <= kBlurSteps; ++k) {
            const float t = blur - 2 * blur * float(k) / kBlurSteps;
            rounded_outline(moved, r, -spread + t, segs, false, m_scale, s.rings[std::size_t(k)]);
        }
        auto alpha_at = [&](int k) {
            const float t = blur - 2 * blur * float(k) / kBlurSteps;
            const float a = float((col >> IM_COL32_A_SHIFT) & 0xFF) * phi(t / sigma);
            return (col & ~IM_COL32_A_MASK) | (std::uint32_t(std::lround(a)) << IM_COL32_A_SHIFT);
        };
        const std::uint32_t c0 = alpha_at(0);
        ring(*m_list, uv, s.a, s.rings[0], solid, [c0](std::size_t) { return c0; });
        for (int k = 0; k < kBlurSteps; ++k) {
            const std::uint32_t ca = alpha_at(k), cb = alpha_at(k + 1);
            ring(*m_list, uv, s.rings[std::size_t(k)], s.rings[std::size_t(k + 1)], [ca](std::size_t) { return ca; },
                 [cb](std::size_t) { return cb; });
        }
    }
    pop_clip();
}

void Painter::push_clip(const Bounds& box) {
    const Bounds c = intersect(m_clips.back(), box);
    m_clips.push_back(c);
    m_list->PushClipRect(ImVec2(c.x * m_scale, c.y * m_scale),
                         ImVec2((c.x + c.width) * m_scale, (c.y + c.height) * m_scale), true);
}

void Painter::pop_clip() {
    if (m_clips.size() <= 1) return;
    m_clips.pop_back();
    m_list->PopClipRect();
}

void Painter::push_opacity(float opacity) {
    const float o = std::isfinite(opacity) ? std::clamp(opacity, 0.0f, 1.0f) : 1.0f;
    m_opacity.push_back(m_opacity.back() * o);
}

void Painter::pop_opacity() {
    if (m_opacity.size() > 1) m_opacity.pop_back();
}

// Ear-clipped triangles over the polygon pulled in by half a pixel, and a
// fringe out to half a pixel beyond it fading to nothing.
void Painter::fill_polygon_aa(std::span<const Point> polygon, std::uint32_t col) {
    Scratch& s = *m_scratch;
    s.a.assign(polygon.begin(), polygon.begin() + std::ptrdiff_t(std::min(polygon.size(), kMaxPolygonPoints)));
    for (Point p : s.a) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;
    }
    dedupe(s.a);
    const std::size_t n = s.a.size();
    if (n < 3 || !within_reach(s.a)) return;
    const float sign = signed_area2(s.a) > 0 ? 1.0f : -1.0f;

    // Outward normals at the points, as Dear ImGui makes them for its fills.
    s.b.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = s.a[i], b = s.a[(i + 1) % n];
        const Point d = b - a;
        const float len = std::sqrt(d.x * d.x + d.y * d.y);
        s.b[i] = len > 0 ? Point{sign * d.y / len, -sign * d.x / len} : Point{0, 0};
    }
    // The fill's points, half a pixel in, and the fringe's, half a pixel out.
    s.inner.resize(n);
    s.outer.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Point n0 = s.b[(i + n - 1) % n], n1 = s.b[i];
        Point dm = (n0 + n1) * 0.5f;
        const float d2 = dm.x * dm.x + dm.y * dm.y;
        if (d2 > 1e-6f) dm = dm * std::min(1 / d2, 100.0f);
        dm = dm * (0.5f * kAa);
        s.inner[i] = s.a[i] - dm;
        s.outer[i] = s.a[i] + dm;
    }
    // Which triangles cover the fill's points does not change its pixels
    // (one flat colour, each pixel centre covered once): the cheapest to
    // draw that fits the shape.
    s.indices.clear();
    s.added.clear();
    if (convex(s.inner)) {
        sweep_triangulate(s.inner, s.indices);
    } else if (!strip_triangulate(s.inner, s.indices, s.added)) {
        s.added.clear();
        if (triangulate(s.a, s.indices, s.tri) == 0) return;
    }
    const ImVec2 uv = m_shared->TexUvWhitePixel;
    const std::uint32_t clear = col & ~IM_COL32_A_MASK;
    m_list->PrimReserve(int(s.indices.size() + n * 6), int(n * 2 + s.added.size()));
    const ImDrawIdx base = ImDrawIdx(m_list->_VtxCurrentIdx);
    for (std::size_t i = 0; i < n; ++i) {
        m_list->PrimWriteVtx(iv(s.inner[i]), uv, col);
        m_list->PrimWriteVtx(iv(s.outer[i]), uv, clear);
    }
    for (Point p : s.added) m_list->PrimWriteVtx(iv(p), uv, col);
    for (std::uint32_t idx : s.indices)
        m_list->PrimWriteIdx(ImDrawIdx(idx < n ? base + 2 * idx : base + 2 * n + (idx - n)));
    for (std::size_t i = 0; i < n; ++i) {
        const ImDrawIdx j = ImDrawIdx(i), k = ImDrawIdx((i + 1) % n);
        m_list->PrimWriteIdx(ImDrawIdx(base + 2 * j));
        m_list->PrimWriteIdx(ImDrawIdx(base + 2 * k));
        m_list->PrimWriteIdx(ImDrawIdx(base + 2 * k + 1));
        m_list->PrimWriteIdx(ImDrawIdx(base + 2 * j));
        m_list->PrimWriteIdx(ImDrawIdx(base + 2 * k + 1));
        m_list->PrimWriteIdx(ImDrawIdx(base + 2 * j + 1));
    }
}

void Painter::fill_path(const Path& path, Rgba c) {
    const std::uint32_t col = color(c);
    if (!(col & IM_COL32_A_MASK)) return;
    Scratch& s = *m_scratch;
    path.flatten(0.25f, m_scale, s.c, s.subpaths);
    for (const Path::Subpath& sp : s.subpaths) {
        if (sp.count >= 3) fill_polygon_aa(std::span<const Point>(s.c).subspan(sp.first, sp.count), col);
    }
}

void Painter::stroke_path(const Path& path, const StrokeStyle& style, Rgba c) {
    const std::uint32_t col = color(c);
    if (!(col & IM_COL32_A_MASK) || !(style.width > 0) || !std::isfinite(style.width)) return;
    Scratch& s = *m_scratch;
    path.flatten(std::isfinite(style.tolerance) && style.tolerance > 0 ? style.tolerance : 0.25f, m_scale, s.c,
                 s.subpaths);
    for (const Path::Subpath& sp : s.subpaths) {
        stroke_polyline(std::span<const Point>(s.c).subspan(sp.first, sp.count), sp.closed, style, col);
    }
}

// Dear ImGui's polyline draws miter joins; where a join must be a bevel (the
// miter limit) or round, the polyline is cut there and the join drawn apart.
void Painter::stroke_polyline(std::span<const Point> in, bool closed, const StrokeStyle& style, std::uint32_t col) {
    Scratch& s = *m_scratch;
    s.a.assign(in.begin(), in.end());
    dedupe(s.a);
    const std::size_t n = s.a.size();
    const float width = style.width * m_scale, hw = width / 2;
    if (n == 0 || !within_reach(s.a) || !(width < kFar)) return;
    if (n == 1) {
        if (style.cap == LineCap::Round) m_list->AddCircleFilled(iv(s.a[0]), hw, col);
        return;
    }
    if (n == 2) closed = false;
    auto dir = [&](std::size_t i) {  // unit direction of the segment from point i
        const Point d = s.a[(i + 1) % n] - s.a[i];
        const float len = std::sqrt(d.x * d.x + d.y * d.y);
        return len > 0 ? d * (1 / len) : Point{0, 0};
    };
    // Which joins are cut.
    const float limit = std::isfinite(style.miter_limit) ? std::max(1.0f, style.miter_limit) : 4.0f;
    auto cut_at = [&](std::size_t i) {
        const Point d0 = dir((i + n - 1) % n), d1 = dir(i);
        const float cosv = std::clamp(d0.x * d1.x + d0.y * d1.y, -1.0f, 1.0f);
        if (style.join == LineJoin::Round) return cosv < 0.985f;  // turns of more than 10°
        const float ratio = std::sqrt(2 / std::max(1 + cosv, 1e-6f));  // miter length / width
        return ratio > std::min(limit, 10.0f);  // Dear ImGui caps its miters at 10 widths
    };
    auto join = [&](std::size_t i) {
        const Point v = s.a[i], d0 = dir((i + n - 1) % n), d1 = dir(i);
        if (style.join == LineJoin::Round) {
            m_list->AddCircleFilled(iv(v), hw, col);
            return;
        }
        const float cross = d0.x * d1.y - d0.y * d1.x;
        auto outer = [&](Point d) { return cross > 0 ? Point{d.y, -d.x} : Point{-d.y, d.x}; };
        // Without a fringe: Dear ImGui's fringe runs far out of so sharp a triangle.
        const Point tri[3] = {v, v + outer(d0) * hw, v + outer(d1) * hw};
        convex_fill(*m_list, s.imv, tri, col, false);
    };
    auto draw = [&](std::size_t from, std::size_t count, bool as_closed) {
        s.imv.clear();
        for (std::size_t k = 0; k < count; ++k) s.imv.push_back(iv(s.a[(from + k) % n]));
        m_list->AddPolyline(s.imv.data(), int(s.imv.size()), col, as_closed ? ImDrawFlags_Closed : ImDrawFlags_None,
                            width);
    };

    std::size_t first_cut = n;
    for (std::size_t i = closed ? 0 : 1; i < (closed ? n : n - 1); ++i) {
        if (cut_at(i)) {
            first_cut = i;
            break;
        }
    }
    if (closed && first_cut == n) {
        draw(0, n, true);
        return;
    }
    // Open polylines run from the start; closed ones from their first cut round to it.
    const std::size_t start = closed ? first_cut : 0;
    const std::size_t total = closed ? n + 1 : n;
    std::size_t piece = 0;  // points into the current piece, from `start + run_begin`
    std::size_t run_begin = 0;
    for (std::size_t k = 1; k < total; ++k) {
        const std::size_t i = (start + k) % n;
        piece = k - run_begin + 1;
        const bool last = k == total - 1;
        if (last || cut_at(i)) {
            draw((start + run_begin) % n, piece, false);
            if (!last || closed) join(i);
            run_begin = k;
        }
    }
    if (!closed && style.cap == LineCap::Round) {
        m_list->AddCircleFilled(iv(s.a[0]), hw, col);
        m_list->AddCircleFilled(iv(s.a[n - 1]), hw, col);
    }
}

void Painter::fill_circle(Point centre, float radius, Rgba c) {
    const std::uint32_t col = color(c);
    if (!(radius > 0) || !(col & IM_COL32_A_MASK)) return;
    const int first_index = m_list->IdxBuffer.Size, first_vertex = m_list->VtxBuffer.Size;
    m_list->AddCircleFilled(ImVec2(centre.x * m_scale, centre.y * m_scale), radius * m_scale, col);
    // n points make n - 2 fill triangles and, anti-aliased, 2n fringe ones.
    const int indices = m_list->IdxBuffer.Size - first_index;
    const bool aa = (m_list->Flags & ImDrawListFlags_AntiAliasedFill) != 0;
    const int n = aa ? (indices + 6) / 9 : indices / 3 + 2;
    if (n >= 3 && (aa ? n * 9 - 6 : (n - 2) * 3) == indices)
        resweep_fan(*m_list, first_index, first_vertex, std::size_t(n), m_scratch->swept, m_scratch->sweep);
}

void Painter::stroke_circle(Point centre, float radius, float width, Rgba c) {
    const std::uint32_t col = color(c);
    if (!(radius > 0) || !(width > 0) || !(col & IM_COL32_A_MASK)) return;
    m_list->AddCircle(ImVec2(centre.x * m_scale, centre.y * m_scale), radius * m_scale, col, 0, width * m_scale);
}

void Painter::image(const RgbaImage& img, const Bounds& box, ImageFit fit, const Corners& radii,
                    TextureSource& textures) {
    if (img.width < 1 || img.height < 1 || !(box.width > 0) || !(box.height > 0)) return;
    Bounds dest = box;
    ImVec2 uv0(0, 0), uv1(1, 1);
    const float img_aspect = float(img.width) / float(img.height), box_aspect = box.width / box.height;
    if (fit == ImageFit::Contain) {
        if (img_aspect > box_aspect) {
            dest.height = box.width / img_aspect;
            dest.y += (box.height - dest.height) / 2;
        } else {
            dest.width = box.height * img_aspect;
            dest.x += (box.width - dest.width) / 2;
        }
    } else if (fit == ImageFit::Cover) {
        if (img_aspect > box_aspect) {
            const float span = box_aspect / img_aspect;
            uv0.x = (1 - span) / 2;
            uv1.x = 1 - uv0.x;
        } else {
            const float span = img_aspect / box_aspect;
            uv0.y = (1 - span) / 2;
            uv1.y = 1 - uv0.y;
        }
    }
    const std::uint32_t col = color(kWhite);
    if (!(col & IM_COL32_A_MASK)) return;
    const Corners r = fit_radii(dest, radii);
    Scratch& s = *m_scratch;
    rounded_outline(dest, r, 0, corner_segments(max_radius(r) * m_scale), true, m_scale, s.a);
    dedupe(s.a);
    m_list->PushTextureID(textures.texture_for(img));
    const int first = m_list->VtxBuffer.Size;
    convex_fill(*m_list, s.imv, s.a, col, true);
    ImGui::ShadeVertsLinearUV(m_list.get(), first, m_list->VtxBuffer.Size, ImVec2(dest.x * m_scale, dest.y * m_scale),
                              ImVec2((dest.x + dest.width) * m_scale, (dest.y + dest.height) * m_scale), uv0, uv1,
                              true);
    m_list->PopTextureID();
}

float Painter::text(std::string_view text, const TextStyle& style, Point origin) {
    if (!m_fonts) return 0;
    const std::uint32_t col = color(style.color);
    return draw_text(*m_list, *m_fonts, text, style, origin, col);
}

// ---- the tree

void Painter::paint_tree(const Element& root, const ImageStore* images, TextureSource* textures) {
    m_images = images;
    m_textures = textures;
    CurrentPainter current(this);
    paint_element(root);
    // Overlays lie above the tree, by rising priority. Each is painted under
    // the clip and opacity this call started with: it escapes the clips of
    // the tree it was built in, as hit testing has it.
    collect_overlays(root, m_overlays);
    for (const Element* overlay : m_overlays) paint_element(*overlay);
    m_images = nullptr;
    m_textures = nullptr;
}

void Painter::paint_element(const Element& e) {
    const Style& st = e.style();
    if (!(st.opacity > 0)) return;
    const bool faded = st.opacity < 1;
    if (faded) push_opacity(st.opacity);
    const Bounds& b = e.bounds();

    float reach = 0;  // how far shadows draw outside the box
    for (const BoxShadow& sh : st.shadows) {
        if (!sh.inset) {
            reach = std::max(reach, std::abs(sh.offset_x) + std::abs(sh.offset_y) + sh.blur + std::max(0.0f, sh.spread));
        }
    }
    if (!std::isfinite(reach)) reach = 0;
    const Bounds outer{b.x - reach, b.y - reach, b.width + 2 * reach, b.height + 2 * reach};
    if (intersects(outer, m_clips.back())) {
        for (const BoxShadow& sh : st.shadows) {
            if (!sh.inset) shadow(b, st.radii, sh);
        }
        fill_box(b, st.radii, st.background);
        for (const BoxShadow& sh : st.shadows) {
            if (sh.inset) shadow(b, st.radii, sh);
        }
        border(b, st.radii, st.border_widths, st.border_colors);
        paint_content(e);
    }

    // The same clip as scrolling and visibility use: the padding box.
    const std::optional<Bounds> clip = content_clip(e);
    if (clip) push_clip(*clip);
    if (!clip || (m_clips.back().width > 0 && m_clips.back().height > 0)) {
        // Overlays inside are painted after the whole tree (`paint_tree`).
        for (const Element* c = e.first_child(); c; c = c->next_sibling()) {
            if (c->style().position != Position::Absolute) paint_element(*c);
        }
        for (const Element* c = e.first_child(); c; c = c->next_sibling()) {
            if (c->style().position == Position::Absolute && !is_overlay(*c)) paint_element(*c);
        }
    }
    if (clip) pop_clip();
    if (faded) pop_opacity();
}

void Painter::paint_content(const Element& e) {
    const Bounds& b = e.bounds();
    const Style& st = e.style();
    const float pw = e.parent() ? e.parent()->bounds().width : b.width;
    const Bounds content{b.x + st.border_widths.left + resolve(st.padding.left, pw),
                         b.y + st.border_widths.top + resolve(st.padding.top, pw),
                         b.width - st.border_widths.left - st.border_widths.right - resolve(st.padding.left, pw) -
                             resolve(st.padding.right, pw),
                         b.height - st.border_widths.top - st.border_widths.bottom - resolve(st.padding.top, pw) -
                             resolve(st.padding.bottom, pw)};
    switch (e.kind()) {
        case Element::Kind::Container: return;
        case Element::Kind::Text: {
            if (!m_fonts || e.shown_text().empty()) return;
            const TextStyle& ts = e.text_style();
            const bool wrap = ts.white_space == WhiteSpace::Wrap && !ts.ellipsis;
            Scratch& s = *m_scratch;
            // A hair wider than laid out, so float sums break lines where layout did.
            m_measurer->wrap(e.shown_text(), ts, wrap ? content.width + 0.01f : INFINITY, s.lines);
            const float lh = ts.line_height_px();
            float y = content.y;
            for (const TextLine& line : s.lines) {
                float x = content.x;
                if (ts.align == TextAlign::Center) x += (content.width - line.width) / 2;
                if (ts.align == TextAlign::Right) x += content.width - line.width;
                if (y + lh > m_clips.back().y && y < m_clips.back().y + m_clips.back().height) {
                    text(e.shown_text().substr(line.begin, line.end - line.begin), ts, {x, y});
                }
                y += lh;
            }
            return;
        }
        case Element::Kind::Image: {
            if (!m_images || !m_textures) return;
            auto img = m_images->find(e.image_key());
            if (!img) return;
            image(*img, content, e.image_fit(), st.radii, *m_textures);
            m_images_drawn.push_back(std::move(img));
            return;
        }
        case Element::Kind::Canvas: {
            const Extras* x = e.extras_if_any();
            if (x && x->paint) x->paint(b);
            return;
        }
    }
}

}  // namespace mv_ui
