// The concave filler over arbitrary point lists: self-intersecting,
// degenerate, repeated and non-finite points. Triangulation gives at most
// n - 2 triangles with indices inside the list; filling and stroking the
// same points as a path never crashes and gives finite vertices, in numbers
// bounded by the points given.
#include <imgui.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mv_ui/paint.hpp"

namespace {

// Two bytes a coordinate: mostly small integers on a grid (so points repeat
// and lines cross), sometimes raw float bits (NaN, infinities, huge).
float coordinate(const std::uint8_t* p) {
    if (p[0] == 0xFF) {
        static constexpr float kOdd[] = {NAN, INFINITY, -INFINITY, 3e38f, -3e38f, 1e-38f, 0.0f, -0.0f};
        return kOdd[p[1] % 8];
    }
    return float(p[0]) + float(p[1] % 4) * 0.25f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    std::vector<mv_ui::Point> points;
    for (std::size_t i = 1; i + 4 <= size; i += 4) points.push_back({coordinate(data + i), coordinate(data + i + 2)});

    std::vector<std::uint32_t> indices;
    mv_ui::TriangulationScratch scratch;
    const std::size_t n = mv_ui::triangulate(points, indices, scratch);
    const std::size_t taken = std::min(points.size(), mv_ui::kMaxPolygonPoints);
    if (n > (taken < 3 ? 0 : taken - 2) || indices.size() != n * 3) std::abort();
    for (std::uint32_t i : indices) {
        if (i >= taken) std::abort();
    }

    static mv_ui::Painter painter;
    painter.begin({256, 256}, (mode & 1) ? 2.0f : 1.0f);
    mv_ui::Path path;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i == 0 || (mode & 0x80 && i % 7 == 0)) {
            path.move_to(points[i]);
        } else if (mode & 2 && i + 2 < points.size()) {
            path.cubic_to(points[i], points[i + 1], points[i + 2]);
            i += 2;
        } else {
            path.line_to(points[i]);
        }
    }
    if (mode & 4) path.close();
    painter.fill_path(path, mv_ui::rgb(0x808080));
    mv_ui::StrokeStyle style;
    style.width = float(mode >> 3 & 7) + 0.5f;
    style.cap = mode & 8 ? mv_ui::LineCap::Round : mv_ui::LineCap::Butt;
    style.join = mode & 16 ? mv_ui::LineJoin::Round : mv_ui::LineJoin::Miter;
    style.miter_limit = float(mode & 7);
    painter.stroke_path(path, style, mv_ui::kWhite);
    const ImDrawList& list = painter.list();
    for (const ImDrawVert& v : list.VtxBuffer) {
        if (!std::isfinite(v.pos.x) || !std::isfinite(v.pos.y)) std::abort();
    }
    // Curves flatten to at most 256 points each; circles at joins and caps
    // hold a bounded number of vertices.
    const std::size_t flattened = points.size() * 256 + 2;
    if (std::size_t(list.VtxBuffer.Size) > flattened * 200) std::abort();
    return 0;
}
