#pragma once

// The geometry under the painter, free of any drawing library: colours mixed
// in Oklab, paths of lines and cubic curves flattened to polylines, and the
// triangulation of concave polygons (draw lists fill only convex shapes).

#include <cstdint>
#include <span>
#include <vector>

#include "mv_ui/geometry.hpp"
#include "mv_ui/input_events.hpp"
#include "mv_ui/style.hpp"

namespace mv_ui {

// ---- colour

struct Oklab {
    float l = 0, a = 0, b = 0;
};

Oklab to_oklab(Rgba c);
// Back to sRGB, clamped into the gamut; alpha as given.
Rgba from_oklab(Oklab lab, float alpha);

// `a` and `b` mixed at `t` (0: a, 1: b) in Oklab with premultiplied alpha,
// as CSS interpolates gradients.
Rgba mix_oklab(Rgba a, Rgba b, float t);
Rgba mix_srgb(Rgba a, Rgba b, float t);

// The colour of `fill` (a linear gradient) at gradient position `t`, where
// 0 and 1 are the ends of the CSS gradient line; before the first stop and
// after the last the stop colours hold.
Rgba gradient_at(const Fill& fill, float t);

// `gradient_at` for many positions of one fill: the stops are turned into
// Oklab once rather than at every position (a card's gradient asks for a
// colour at each of its vertices, every frame). The same colours as
// `gradient_at`.
class GradientSampler {
public:
    explicit GradientSampler(const Fill& fill);
    Rgba at(float t) const;

private:
    const Fill& m_fill;
    Oklab m_from, m_to;
};

// ---- paths

enum class LineCap : std::uint8_t { Butt, Round };
enum class LineJoin : std::uint8_t { Miter, Round };

struct StrokeStyle {
    float width = 1;
    LineCap cap = LineCap::Butt;
    LineJoin join = LineJoin::Miter;
    // A miter longer than this many half widths becomes a bevel.
    float miter_limit = 4;
    // Largest distance, in logical px, between a curve and its polyline.
    float tolerance = 0.25f;
};

// A 2-D path: subpaths of lines and cubic Bézier curves, each begun by
// `move_to` and optionally closed. Kept as commands so one path can be filled
// and stroked; `clear` keeps the memory.
class Path {
public:
    Path& move_to(Point p);
    Path& line_to(Point p);
    Path& cubic_to(Point c1, Point c2, Point to);
    Path& close();
    void clear() { m_cmds.clear(); }
    bool empty() const { return m_cmds.empty(); }

    struct Subpath {
        std::uint32_t first = 0, count = 0;
        bool closed = false;
    };
    // The subpaths as polylines (curves within `tolerance`), points scaled by
    // `scale`; `points` and `subpaths` are cleared first. A point that is not
    // finite ends its subpath there.
    void flatten(float tolerance, float scale, std::vector<Point>& points, std::vector<Subpath>& subpaths) const;

private:
    struct Cmd {
        enum class Kind : std::uint8_t { Move, Line, Cubic, Close };
        Kind kind;
        Point p[3];
    };
    std::vector<Cmd> m_cmds;
};

// Appends the points of the cubic from `p0` (not appended) to `p3` (appended
// last), no farther than `tolerance` from the curve; at most 256 points.
void flatten_cubic(Point p0, Point p1, Point p2, Point p3, float tolerance, std::vector<Point>& out);

// The most points `triangulate` takes of one polygon; the rest are dropped.
inline constexpr std::size_t kMaxPolygonPoints = 1024;

// Reusable working memory of `triangulate`.
struct TriangulationScratch {
    std::vector<std::uint32_t> ring;
    std::vector<std::uint32_t> prev, next;
};

// Triangles covering the simple polygon `polygon` (either winding), appended
// to `out` as index triples into `polygon`, by ear clipping. Repeated and
// collinear points are skipped. A polygon that crosses itself still gives
// triangles (not the even-odd or non-zero area then), never more than
// n - 2 of them and never an index outside the polygon; one with a point
// that is not finite gives none. Returns the triangles appended.
std::size_t triangulate(std::span<const Point> polygon, std::vector<std::uint32_t>& out,
                        TriangulationScratch& scratch);

// Ear clipping and a fan from one point both leave slivers that run across
// the whole shape. A partial redraw takes every triangle whose box meets a
// redrawn rectangle, and a software rasteriser walks each triangle's box, so
// a fill made of slivers costs many times its area. These two cover the
// same shapes with triangles that stay near where they stand.

// Triangles over the convex polygon `polygon` as a sweep across x meets its
// points: each spans from the polygon's upper to its lower side, between
// neighbouring points. Exactly n - 2 index triples into `polygon` are
// appended, each turning the polygon's way (a triangle may be empty where
// points lie in line).
void sweep_triangulate(std::span<const Point> polygon, std::vector<std::uint32_t>& out);

// A polygon that is a run of points going one way across x, closed by one
// straight, level edge from its last point back to its first (the shape
// between a curve and a horizontal line above or below it): strips from each
// point of the run straight down (or up) to that edge. The points this adds
// on the edge are appended to `extra`; in `out`, index n + k names
// `extra[k]`. Returns false, appending nothing, for any other shape.
bool strip_triangulate(std::span<const Point> polygon, std::vector<std::uint32_t>& out, std::vector<Point>& extra);

// Twice the signed area of `polygon` (positive when it runs clockwise on a
// screen, y pointing down).
float signed_area2(std::span<const Point> polygon);

// ---- rounded boxes

// CSS's rule for radii that do not fit: all are scaled down by the one factor
// that makes every side hold its two corners. Negative radii count as 0.
Corners fit_radii(const Bounds& box, Corners radii);

}  // namespace mv_ui
