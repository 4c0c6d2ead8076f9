/*
 * Colour mixing, gradient sampling, path flattening and triangulation for a painter. Colours go
 * from sRGB to linear light to Oklab and back, and are mixed with alpha premultiplied. A Path
 * records commands as given; flatten later checks and scales them and turns them into points plus
 * subpath ranges. The triangulators append to the caller's index vector: ear clipping takes
 * general outlines, while the sweep and the strip handle simpler shapes by walking the outline.
 * Non-finite input is mostly turned into a harmless value or an empty result, so callers should
 * look at the return values.
 */
#include "mv_ui/paint_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace mv_ui {

namespace {

float to_linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
// The inverse of to_linear. It clamps first because from_oklab can land outside the sRGB gamut,
// giving channels below 0 or above 1.
float to_srgb(float c) {
    c = std::clamp(c, 0.0f, 1.0f);
    return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f;
}
bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }
// NaN, infinite and negative values all become 0.
float clean(float v) { return std::isfinite(v) && v > 0 ? v : 0; }

}  // namespace

// Björn Ottosson's Oklab, from linear sRGB.
Oklab to_oklab(Rgba c) {
    // Alpha takes no part in the conversion; callers carry it separately and hand it to
    // from_oklab.
    const float r = to_linear(c.r), g = to_linear(c.g), b = to_linear(c.b);
    const float l = std::cbrt(0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b);
    const float m = std::cbrt(0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b);
    const float s = std::cbrt(0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b);
    return {0.2104542553f * l + 0.7936177850f * m - 0.0040720468f * s,
            1.9779984951f * l - 2.4285922050f * m + 0.4505937099f * s,
            0.0259040371f * l + 0.7827717662f * m - 0.8086757660f * s};
}

// Undoes to_oklab: the first matrix gives the cube roots back, cubing undoes cbrt, and the second
// matrix returns to linear RGB. Colours outside the gamut are clipped channel by channel in
// to_srgb, and alpha passes through as it is.
Rgba from_oklab(Oklab lab, float alpha) {
    const float l_ = lab.l + 0.3963377774f * lab.a + 0.2158037573f * lab.b;
    const float m_ = lab.l - 0.1055613458f * lab.a - 0.0638541728f * lab.b;
    const float s_ = lab.l - 0.0894841775f * lab.a - 1.2914855480f * lab.b;
    const float l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
    return {to_srgb(4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s),
            to_srgb(-1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s),
            to_srgb(-0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s), alpha};
}

namespace {

// `a` and `b` mixed in Oklab, given as `x` and `y` there.
Rgba mix_in_oklab(Rgba a, Oklab x, Rgba b, Oklab y, float t) {
    // std::clamp would let NaN through, so it is replaced first. An infinite t also becomes 0,
    // even a positive one.
    t = std::clamp(std::isfinite(t) ? t : 0.0f, 0.0f, 1.0f);
    const float alpha = a.a + (b.a - a.a) * t;
    // Also keeps the division by alpha in mix from dividing by zero.
    if (alpha <= 0) return {0, 0, 0, 0};
    // Premultiplied, so a transparent stop lends no hue of its own.
    auto mix = [&](float u, float v) { return (u * a.a + (v * b.a - u * a.a) * t) / alpha; };
    // With opaque red, fully transparent black and t = 0.5, alpha is 0.5 and mix gives (u + (0 -
    // u) * 0.5) / 0.5 = u, so the result is half-transparent red, not a darker one.
    return from_oklab({mix(x.l, y.l), mix(x.a, y.a), mix(x.b, y.b)}, alpha);
}

}  // namespace

// Converts both colours on every call. GradientSampler does that once and calls mix_in_oklab
// directly.
Rgba mix_oklab(Rgba a, Rgba b, float t) { return mix_in_oklab(a, to_oklab(a), b, to_oklab(b), t); }

// The same premultiplied mix as mix_in_oklab, but on the encoded sRGB channels, without a trip
// through linear light.
Rgba mix_srgb(Rgba a, Rgba b, float t) {
    t = std::clamp(std::isfinite(t) ? t : 0.0f, 0.0f, 1.0f);
    const float alpha = a.a + (b.a - a.a) * t;
    if (alpha <= 0) return {0, 0, 0, 0};
    auto mix = [&](float u, float v) { return (u * a.a + (v * b.a - u * a.a) * t) / alpha; };
    return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), alpha};
}

// Sets up a sampler for a single lookup; code that reads many positions of one fill does less work
// by keeping its own GradientSampler.
Rgba gradient_at(const Fill& fill, float t) { return GradientSampler(fill).at(t); }

GradientSampler::GradientSampler(const Fill& fill) : m_fill(fill) {
    // m_from and m_to are filled for Oklab fills alone, and at() reads them under the same
    // condition. The two tests must stay in step.
    if (fill.space == ColorSpace::Oklab) {
        m_from = to_oklab(fill.from.color);
        m_to = to_oklab(fill.to.color);
    }
}

Rgba GradientSampler::at(float t) const {
    const float p0 = m_fill.from.position, p1 = m_fill.to.position;
    // Written as a negation so that a NaN t, or a NaN position, ends here with the first colour.
    if (!(t > p0)) return m_fill.from.color;
    // Stops at the same position, or in reverse order, end here too: any t past p0 is then not
    // below p1, which makes a hard step. Past this line p0 < t < p1 holds, so the division below
    // has a positive divisor.
    if (!(t < p1)) return m_fill.to.color;
    const float u = (t - p0) / (p1 - p0);
    return m_fill.space == ColorSpace::Oklab ? mix_in_oklab(m_fill.from.color, m_from, m_fill.to.color, m_to, u)
                                             : mix_srgb(m_fill.from.color, m_fill.to.color, u);
}

// ---- paths

Path& Path::move_to(Point p) {
    // Commands are stored unchecked and unscaled. Bad points and drawing without a starting point
    // are dealt with in flatten.
    m_cmds.push_back({Cmd::Kind::Move, {p, {}, {}}});
    return *this;
}
Path& Path::line_to(Point p) {
    m_cmds.push_back({Cmd::Kind::Line, {p, {}, {}}});
    return *this;
}
Path& Path::cubic_to(Point c1, Point c2, Point to) {
    m_cmds.push_back({Cmd::Kind::Cubic, {c1, c2, to}});
    return *this;
}
Path& Path::close() {
    m_cmds.push_back({Cmd::Kind::Close, {}});
    return *this;
}

// Appends the points after p0 up to and including p3. p0 itself is left out because the caller
// already has it as the end of the previous segment.
void flatten_cubic(Point p0, Point p1, Point p2, Point p3, float tolerance, std::vector<Point>& out) {
    // The polyline of n even steps lies within 3/4 · max|second difference| / n²
    // of the curve.
    const float ddx = std::max(std::abs(p0.x - 2 * p1.x + p2.x), std::abs(p1.x - 2 * p2.x + p3.x));
    const float ddy = std::max(std::abs(p0.y - 2 * p1.y + p2.y), std::abs(p1.y - 2 * p2.y + p3.y));
    const float dd = std::sqrt(ddx * ddx + ddy * ddy);
    // Zero, negative, tiny and non-finite tolerances all become 0.01, which keeps the division
    // below from blowing up the step count.
    const float tol = std::isfinite(tolerance) && tolerance > 0.01f ? tolerance : 0.01f;
    // The bound above solved for n. With dd = 96 and a tolerance of 0.5 this is sqrt(0.75 * 96 /
    // 0.5) = 12 steps.
    const float steps = std::ceil(std::sqrt(0.75f * dd / tol));
    // Converting a non-finite float to int is undefined, so that case is caught first and gives a
    // single straight line.
    const int n = std::isfinite(steps) ? std::clamp(int(steps), 1, 256) : 1;
    for (int i = 1; i < n; ++i) {
        const float t = float(i) / float(n), u = 1 - t;
        const float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
        out.push_back({a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y});
    }
    // The end is pushed as given, not evaluated at t = 1, so the next segment starts from exactly
    // this point.
    out.push_back(p3);
}

// Replaces whatever both vectors held. Each subpath is a range of `points`; its count stays 0
// until finish() fills it in, so each way out of a subpath has to go through finish(). A lone move
// yields a subpath of one point.
void Path::flatten(float tolerance, float scale, std::vector<Point>& points, std::vector<Subpath>& subpaths) const {
    points.clear();
    subpaths.clear();
    bool open = false;  // a subpath is being added to
    Point start{}, last{};
    auto sc = [scale](Point p) { return Point{p.x * scale, p.y * scale}; };
    auto begin = [&](Point p) {
        subpaths.push_back({std::uint32_t(points.size()), 0, false});
        points.push_back(p);
        start = last = p;
        open = true;
    };
    // Does nothing when no subpath is open, so it can be called freely before a move and at the
    // end.
    auto finish = [&] {
        if (open) subpaths.back().count = std::uint32_t(points.size()) - subpaths.back().first;
        open = false;
    };
    bool closed_before = false;
    for (const Cmd& c : m_cmds) {
        switch (c.kind) {
            case Cmd::Kind::Move:
                finish();
                closed_before = false;
                // After a move to a non-finite point nothing is open, and the lines and curves
                // that follow are dropped until the next usable move.
                if (finite(c.p[0])) begin(sc(c.p[0]));
                break;
            case Cmd::Kind::Line:
            case Cmd::Kind::Cubic: {
                if (!open && closed_before) begin(start);  // drawing on from a closed subpath's start
                if (!open) break;
                const Point to = c.kind == Cmd::Kind::Line ? c.p[0] : c.p[2];
                // A bad point ends the subpath but keeps what was drawn so far. Clearing
                // closed_before stops later segments from resuming at the old start.
                if (!finite(to) || (c.kind == Cmd::Kind::Cubic && !(finite(c.p[0]) && finite(c.p[1])))) {
                    finish();
                    closed_before = false;
                    break;
                }
                if (c.kind == Cmd::Kind::Line) {
                    points.push_back(sc(to));
                } else {
                    // The control points are already scaled here, so the tolerance, given in path
                    // units, is scaled with them.
                    flatten_cubic(last, sc(c.p[0]), sc(c.p[1]), sc(to), tolerance * scale, points);
                }
                last = points.back();
                break;
            }
            case Cmd::Kind::Close:
                if (open) {
                    // The start point is not repeated at the end; the flag alone tells that the
                    // last point joins the first. `start` keeps its value for segments that follow
                    // the close.
                    subpaths.back().closed = true;
                    finish();
                    closed_before = true;
                }
                break;
        }
    }
    finish();
}

// ---- triangulation

float signed_area2(std::span<const Point> polygon) {
    double sum = 0;
    for (std::size_t i = 0, n = polygon.size(); i < n; ++i) {
        const Point a = polygon[i], b = polygon[(i + 1) % n];
        sum += double(a.x) * double(b.y) - double(b.x) * double(a.y);
    }
    return float(sum);
}

namespace {

// The cross product of ab and bc: positive where the outline turns the way a polygon of positive
// signed area does, 0 where the three points are in line.
double turn(Point a, Point b, Point c) {
    return (double(b.x) - a.x) * (double(c.y) - b.y) - (double(b.y) - a.y) * (double(c.x) - b.x);
}

// Inside or on the edge of the triangle abc, which turns the way `sign` says.
bool in_triangle(Point p, Point a, Point b, Point c, double sign) {
    return sign * turn(a, b, p) >= 0 && sign * turn(b, c, p) >= 0 && sign * turn(c, a, p) >= 0;
}

}  // namespace

// Ear clipping. Appends index triples into `polygon` and returns how many triangles it added; on a
// return before the clipping starts, `out` is untouched. Points past kMaxPolygonPoints are
// ignored. The scratch vectors are refilled on each call and kept only to reuse their memory.
std::size_t triangulate(std::span<const Point> polygon, std::vector<std::uint32_t>& out, TriangulationScratch& s) {
    const std::size_t n = std::min(polygon.size(), kMaxPolygonPoints);
    for (std::size_t i = 0; i < n; ++i) {
        if (!finite(polygon[i])) return 0;
    }
    auto& ring = s.ring;
    ring.clear();
    for (std::size_t i = 0; i < n; ++i) {
        // Repeated neighbours would make edges of no length. The ring holds indices into
        // `polygon`, so the output still refers to the caller's points after some are dropped.
        if (!ring.empty() && polygon[ring.back()] == polygon[i]) continue;
        ring.push_back(std::uint32_t(i));
    }
    while (ring.size() > 1 && polygon[ring.back()] == polygon[ring.front()]) ring.pop_back();
    const std::size_t m = ring.size();
    if (m < 3) return 0;

    double area = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const Point a = polygon[ring[i]], b = polygon[ring[(i + 1) % m]];
        area += double(a.x) * b.y - double(b.x) * a.y;
    }
    // An outline whose parts cancel stops here too: the bow tie (0,0), (1,1), (1,0), (0,1) sums to
    // 0.
    if (!(std::abs(area) > 0)) return 0;
    const double sign = area > 0 ? 1 : -1;

    // A linked ring over positions in `ring`, so cutting a point takes two writes and moves
    // nothing.
    s.prev.resize(m);
    s.next.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        s.prev[i] = std::uint32_t((i + m - 1) % m);
        s.next[i] = std::uint32_t((i + 1) % m);
    }
    auto pt = [&](std::uint32_t k) { return polygon[ring[k]]; };
    std::size_t emitted = 0;
    auto emit = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        out.push_back(ring[a]);
        out.push_back(ring[b]);
        out.push_back(ring[c]);
        ++emitted;
    };
    auto unlink = [&](std::uint32_t i) {
        s.next[s.prev[i]] = s.next[i];
        s.prev[s.next[i]] = s.prev[i];
    };

    std::size_t remaining = m, misses = 0;
    std::uint32_t i = 0;
    // Each pass either removes a point or counts a miss, and once the misses reach the points left
    // one is removed regardless, so the loop ends for any outline.
    while (remaining > 3) {
        const std::uint32_t p = s.prev[i], q = s.next[i];
        const Point a = pt(p), b = pt(i), c = pt(q);
        const double t = sign * turn(a, b, c);
        bool ear = t > 0;
        if (ear) {
            // Visits the remaining points other than the three corners, from the one after q round
            // to p.
            for (std::uint32_t j = s.next[q]; j != p; j = s.next[j]) {
                const Point v = pt(j);
                // Points at the same place as a corner are passed over; an outline that touches
                // itself there would otherwise block the ear, since in_triangle counts the edges
                // as inside.
                if (v == a || v == b || v == c) continue;
                if (in_triangle(v, a, b, c, sign)) {
                    ear = false;
                    break;
                }
            }
        }
        if (ear || !(t != 0) || misses >= remaining) {
            // An ear; a point on a straight run or a spike (cut without a
            // triangle); or, after a whole round without an ear (a polygon
            // crossing itself), the next convex point as it is.
            if (t > 0) emit(p, i, q);
            unlink(i);
            --remaining;
            misses = 0;
            i = q;
            continue;
        }
        ++misses;
        i = q;
    }
    const std::uint32_t p = s.prev[i], q = s.next[i];
    // The last three points may be in line or turn the wrong way, and then add nothing.
    if (sign * turn(pt(p), pt(i), pt(q)) > 0) emit(p, i, q);
    return emitted;
}

// Made for outlines whose two chains both run from the leftmost to the rightmost point, convex
// ones above all; neither that nor finiteness is checked. No test against other points is needed,
// so it is linear in n and adds n - 2 triangles.
void sweep_triangulate(std::span<const Point> polygon, std::vector<std::uint32_t>& out) {
    const std::uint32_t n = std::uint32_t(polygon.size());
    if (n < 3) return;
    std::uint32_t left = 0, right = 0;
    for (std::uint32_t i = 1; i < n; ++i) {
        if (polygon[i].x < polygon[left].x) left = i;
        if (polygon[i].x > polygon[right].x) right = i;
    }
    if (left == right) right = (left + 1) % n;  // no width: any two points do
    // One tip walks forward from the leftmost point, the other backward;
    // whichever's next point lies further left moves, closing a triangle
    // with the other tip. The first move (both tips on one point) and the
    // last (onto the rightmost point the other tip already holds) close none.
    std::uint32_t a = left, b = left;
    for (std::uint32_t step = 0; step < n; ++step) {
        const std::uint32_t na = (a + 1) % n, nb = (b + n - 1) % n;
        // A tip that has reached the rightmost point stays there and the other one finishes. For
        // the square (0,0), (1,0), (1,1), (0,1) the moves give the triangles 0 1 3 and 2 3 1.
        const bool move_a = b == right || (a != right && polygon[na].x <= polygon[nb].x);
        const std::uint32_t from = move_a ? a : b, to = move_a ? na : nb, other = move_a ? b : a;
        if (from != other && to != other) {
            // In the polygon's own winding, as its edge from..to runs.
            out.push_back(move_a ? from : to);
            out.push_back(move_a ? to : from);
            out.push_back(other);
        }
        (move_a ? a : b) = to;
    }
}

// Looks for a level edge such that the rest of the outline runs across it in one direction and on
// one side, then cuts the shape into upright strips between the two. New points on the edge go
// into `extra` and are indexed from polygon.size() on, counting what `extra` already holds. On
// false neither vector has changed.
bool strip_triangulate(std::span<const Point> polygon, std::vector<std::uint32_t>& out, std::vector<Point>& extra) {
    const std::size_t n = polygon.size();
    if (n < 3) return false;
    for (Point p : polygon) {
        if (!finite(p)) return false;
    }
    // Differences this small are rounding in points meant to be level or in
    // line; a point on the edge off it by as much cannot change which pixel
    // centres are covered but by chance.
    constexpr float kSlack = 1e-3f;
    for (std::size_t e = 0; e < n; ++e) {
        // The edge from the run's last point (e) to its first (e + 1).
        const Point last = polygon[e], first = polygon[(e + 1) % n];
        const float width = last.x - first.x;
        if (std::abs(last.y - first.y) > kSlack || !(std::abs(width) > kSlack)) continue;
        const float dir = width > 0 ? 1.0f : -1.0f;
        int side = 0;  // which side of the edge the run keeps to
        bool fits = true;
        for (std::size_t k = 1; k < n && fits; ++k) {
            const Point p = polygon[(e + 1 + k) % n], q = polygon[(e + k) % n];
            // The run may stand still in x but not go back by more than the slack; otherwise the
            // strips would overlap.
            if (dir * (p.x - q.x) < -kSlack) fits = false;
            const float y0 = first.y + (last.y - first.y) * (p.x - first.x) / width;
            const int s = p.y < y0 - kSlack ? -1 : p.y > y0 + kSlack ? 1 : 0;
            if (s != 0 && side != 0 && s != side) fits = false;
            if (s != 0) side = s;
        }
        // With side still 0 the run lies on the edge itself, so there is no area and another edge
        // is tried.
        if (!fits || side == 0) continue;
        // Below each point of the run but its two ends, a point on the edge.
        const std::uint32_t base = std::uint32_t(n + extra.size());
        auto on_edge = [&](std::size_t k) -> std::uint32_t {  // k-th point of the run, 0 = first
            if (k == 0) return std::uint32_t((e + 1) % n);
            if (k == n - 1) return std::uint32_t(e);
            return base + std::uint32_t(k - 1);
        };
        for (std::size_t k = 1; k + 1 < n; ++k) {
            const Point p = polygon[(e + 1 + k) % n];
            extra.push_back({p.x, first.y + (last.y - first.y) * (p.x - first.x) / width});
        }
        for (std::size_t k = 0; k + 1 < n; ++k) {
            const std::uint32_t c0 = std::uint32_t((e + 1 + k) % n), c1 = std::uint32_t((e + 2 + k) % n);
            const std::uint32_t b0 = on_edge(k), b1 = on_edge(k + 1);
            // At both ends of the run the outline point and its edge point are the same, so those
            // strips are single triangles. Five points make four strips and 2 * 4 - 2 = 6
            // triangles.
            if (c1 != b1) {
                out.push_back(c0);
                out.push_back(c1);
                out.push_back(b1);
            }
            if (c0 != b0) {
                out.push_back(c0);
                out.push_back(b1);
                out.push_back(b0);
            }
        }
        return true;
    }
    return false;
}

// One common factor shrinks all four radii, which keeps their proportions. A 100 by 40 box with
// radii of 30 needs 60 along its height, so f = 40 / 60 and each radius becomes 20.
Corners fit_radii(const Bounds& box, Corners r) {
    r = {clean(r.top_left), clean(r.top_right), clean(r.bottom_right), clean(r.bottom_left)};
    float f = 1;
    auto limit = [&](float side, float a, float b) {
        // Compares with the sum as already shrunk, so f can only go down from one side to the
        // next. A negative side counts as 0 and removes the radii.
        if (a + b > 0 && side < (a + b) * f) f = std::max(0.0f, side) / (a + b);
    };
    limit(box.width, r.top_left, r.top_right);
    limit(box.width, r.bottom_left, r.bottom_right);
    limit(box.height, r.top_left, r.bottom_left);
    limit(box.height, r.top_right, r.bottom_right);
    if (!std::isfinite(f)) f = 0;
    return {r.top_left * f, r.top_right * f, r.bottom_right * f, r.bottom_left * f};
}

}  // namespace mv_ui
