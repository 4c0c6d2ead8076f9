// test-labels: unit
// The eye drawing through a painter that records what it is asked to draw:
// how many paths and circles each eye costs, where the corners, lids, iris
// and pupil go, and what becomes of values out of range or not a number.
#include "mv_gui/eye_view.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_gui/widgets/listeners.hpp"

namespace mv_gui {
namespace {

using mv_core::EyeSide;
using mv_core::Expression;
using mv_ui::Point;

// One record for all three painter calls; the fields a kind does not use stay zero or empty.
// Points of a stroke lie on its centre line, so its painted edge is half of width further out.
struct Op {
    enum class Kind { Fill, Stroke, Circle } kind;
    std::vector<Point> points;  // a path, flattened finely
    float width = 0;            // strokes
    Point centre;               // circles
    float radius = 0;
    mv_ui::Rgba colour;
};

// Stands in for the real painter and keeps the calls in order, so tests can address an operation
// by its index. Curves are stored as points, which lets tests measure positions without knowing
// how a path was built.
class Recorder final : public EyePainter {
public:
    std::vector<Op> ops;

    void fill_path(const mv_ui::Path& path, const mv_ui::StrokeStyle&, mv_ui::Rgba colour) override {
        ops.push_back({Op::Kind::Fill, flat(path), 0, {}, 0, colour});
    }
    // The line style is checked here, for every stroke of every test, instead of being recorded.
    void stroke_path(const mv_ui::Path& path, const mv_ui::StrokeStyle& style, mv_ui::Rgba colour) override {
        EXPECT_EQ(style.cap, mv_ui::LineCap::Butt);
        EXPECT_EQ(style.join, mv_ui::LineJoin::Miter);
        EXPECT_EQ(style.miter_limit, 4.0f);
        EXPECT_FLOAT_EQ(style.tolerance, 0.1f);
        ops.push_back({Op::Kind::Stroke, flat(path), style.width, {}, 0, colour});
    }
    void fill_circle(Point centre, float radius, mv_ui::Rgba colour) override {
        ops.push_back({Op::Kind::Circle, {}, 0, centre, radius, colour});
    }

    size_t count(Op::Kind kind) const {
        size_t n = 0;
        for (const Op& op : ops) n += op.kind == kind;
        return n;
    }
    // Widths are compared exactly, so pass the literal the painter uses. When none matches, the
    // test is marked failed and the first operation is returned just to have something to refer
    // to; the list must therefore not be empty.
    const Op& stroke_of_width(float width) const {
        for (const Op& op : ops)
            if (op.kind == Op::Kind::Stroke && op.width == width) return op;
        ADD_FAILURE() << "no stroke " << width << " px wide";
        return ops.front();
    }

private:
    // Subpath boundaries are dropped and the points of all subpaths run together, which suits
    // paths made of one piece.
    static std::vector<Point> flat(const mv_ui::Path& path) {
        std::vector<Point> points;
        std::vector<mv_ui::Path::Subpath> subpaths;
        path.flatten(0.001f, 1.0f, points, subpaths);
        return points;
    }
};

// The polyline's height at `x`, between the two points around it.
float height_at(const std::vector<Point>& line, float x) {
    // Segments may run left to right or right to left, and the first one spanning x wins. A
    // vertical segment gives its first point's height, which avoids dividing by zero. If nothing
    // spans x the result is NaN, which fails any EXPECT_NEAR.
    for (size_t i = 1; i < line.size(); ++i) {
        const Point a = line[i - 1], b = line[i];
        if ((a.x <= x && x <= b.x) || (b.x <= x && x <= a.x)) {
            const float t = b.x == a.x ? 0 : (x - a.x) / (b.x - a.x);
            return a.y + t * (b.y - a.y);
        }
    }
    return std::nanf("");
}

// Gaze, widening and squint keep their defaults, so a test sets just the values it is about.
EyeDrawing open_eye(float openness, EyeSide side = EyeSide::Left) {
    EyeDrawing d;
    d.openness = openness;
    d.pupil = 0.5f;
    d.colour = mv_ui::rgb(108, 196, 255);
    d.side = side;
    return d;
}

// The left eye's centre is a quarter of the way across: 560 / 4 = 140.
const mv_ui::Bounds kCanvas{0, 0, 560, 118};
const Point kLeftCentre{140, 52};

TEST(eye_view, an_open_eye_costs_six_paths_and_four_circles_in_the_painting_order) {
    Recorder rec;
    paint_eye(open_eye(1.0f), rec, kLeftCentre, kCanvas);
    std::vector<Op::Kind> kinds;
    for (const Op& op : rec.ops) kinds.push_back(op.kind);
    using K = Op::Kind;
    // Three fills and three strokes make the six paths. Other tests rely on this order when they
    // pick operations by index.
    EXPECT_EQ(kinds, (std::vector<K>{K::Fill, K::Circle, K::Circle, K::Circle, K::Circle, K::Stroke, K::Fill, K::Fill,
                                     K::Stroke, K::Stroke}));
    // Opening, iris rim, iris, pupil, highlight, lid shadow, masks, lid lines.
    EXPECT_EQ(rec.ops[0].colour, mv_ui::rgb(128, 133, 143));
    EXPECT_EQ(rec.ops[1].radius, 21.0f);
    EXPECT_EQ(rec.ops[2].radius, 19.5f);
    EXPECT_FLOAT_EQ(rec.ops[2].colour.a, 0.75f);
    // For a pupil value of 0.5 this is 0.49 * 21 = 10.29 px, about half the rim's radius.
    EXPECT_FLOAT_EQ(rec.ops[3].radius, (0.42f * 0.5f + 0.28f) * 21);
    EXPECT_EQ(rec.ops[5].width, 7.0f);
    EXPECT_EQ(rec.ops[6].colour, mv_ui::rgb(8, 9, 11));
    EXPECT_EQ(rec.ops[8].width, 2.5f);
    EXPECT_EQ(rec.ops[9].width, 1.0f);
}

// Y grows downwards, so the top is the smallest y and the bottom the largest.
float top_of(const std::vector<Point>& points) {
    float top = 1e9f;
    for (const Point& p : points) top = std::min(top, p.y);
    return top;
}
float bottom_of(const std::vector<Point>& points) {
    float bottom = -1e9f;
    for (const Point& p : points) bottom = std::max(bottom, p.y);
    return bottom;
}

// The masks hide everything the iris and the lid shadow paint outside the
// opening, with room for their anti-aliased edges, and stay inside the
// canvas and above the captions; past that the panel holds only the masks'
// own colour, so they stop there and leave the panel's far parts unchanged
// while the lids move.
TEST(eye_view, the_masks_cover_what_they_hide_and_stop_soon_after) {
    struct Case {
        const char* what;
        float openness, wide, squint, gaze_x, gaze_y;
        bool stops_short;  // well inside the canvas above and below
    };
    // The two cases with stops_short false look fully up or down, which carries the iris towards
    // an edge of the canvas; their masks may reach the limits but not cross them.
    for (const Case c : {Case{"open, looking ahead", 1, 0, 0, 0, 0, true},
                         Case{"half open", 0.5f, 0, 0, 0.3f, -0.2f, true},
                         Case{"barely open", 0.08f, 0, 0, 0, 0, true},
                         Case{"open and wide, looking up", 1, 1, 0, 0, 1, false},
                         Case{"looking down", 1, 0, 0, 0, -1, false},
                         Case{"barely open and squinting", 0.08f, 0, 1, -1, 0, true},
                         Case{"wide and squinting, looking far right", 0.7f, 1, 1, 1, 0.5f, true}}) {
        Recorder rec;
        EyeDrawing d = open_eye(c.openness);
        d.wide = c.wide;
        d.squint = c.squint;
        d.gaze_x = c.gaze_x;
        d.gaze_y = c.gaze_y;
        paint_eye(d, rec, kLeftCentre, kCanvas);
        // Fatal on purpose: the fixed indexes below are valid only when the full open eye was
        // drawn.
        ASSERT_EQ(rec.ops.size(), 10u) << c.what;
        // Index 1 is the iris rim, 5 the lid shadow, 6 the upper mask and 7 the lower one.
        const Op& rim = rec.ops[1];
        const Op& shadow = rec.ops[5];
        const float upper_mask = top_of(rec.ops[6].points), lower_mask = bottom_of(rec.ops[7].points);
        // One pixel of anti-aliasing past the iris and half the 7 px shadow.
        EXPECT_LE(upper_mask, rim.centre.y - rim.radius - 1) << c.what;
        EXPECT_LE(upper_mask, top_of(shadow.points) - 3.5f - 1) << c.what;
        EXPECT_GE(lower_mask, rim.centre.y + rim.radius + 1) << c.what;
        EXPECT_GE(lower_mask, bottom_of(shadow.points) + 3.5f + 1) << c.what;
        // Never past the canvas top, nor into the captions' 18 px.
        EXPECT_GE(upper_mask, 0.0f) << c.what;
        // The canvas is 118 px high, and 118 - 18 leaves 100 above the captions.
        EXPECT_LE(lower_mask, 100.0f) << c.what;
        if (c.stops_short) {
            // Eight pixels short of each limit: 0 + 8 at the top and 100 - 8 = 92 at the bottom.
            EXPECT_GT(upper_mask, 8.0f) << c.what;
            EXPECT_LT(lower_mask, 92.0f) << c.what;
        }
    }
}

// The limit itself belongs to the open eye: 0.079 gives one stroke, while 0.08 gives the iris
// circles.
TEST(eye_view, below_an_openness_of_0_08_only_the_closed_stroke_is_drawn) {
    Recorder closed;
    paint_eye(open_eye(0.079f), closed, kLeftCentre, kCanvas);
    ASSERT_EQ(closed.ops.size(), 1u);
    EXPECT_EQ(closed.ops[0].kind, Op::Kind::Stroke);
    EXPECT_EQ(closed.ops[0].width, 3.0f);
    EXPECT_FLOAT_EQ(closed.ops[0].colour.a, 0.6f);
    // It sags 6 px below the middle of the corner line (y 53).
    EXPECT_NEAR(height_at(closed.ops[0].points, 140 - 66 + 0.4775f * 132), 59.0f, 0.01f);

    Recorder open;
    paint_eye(open_eye(0.08f), open, kLeftCentre, kCanvas);
    EXPECT_EQ(open.count(Op::Kind::Circle), 4u);
}

// An openness of 0 makes each eye a single stroke running from corner to corner, so its end points
// are the corners. The centres are at 140 and 420 and each corner is 66 px away: 140 - 66 = 74,
// 140 + 66 = 206, 420 - 66 = 354 and 420 + 66 = 486. The inner corners, 206 and 354, have y 57
// against 49 for the outer ones.
TEST(eye_view, the_corners_sit_at_a_quarter_and_three_quarters_with_the_inner_ones_8_px_lower) {
    Recorder rec;
    const EyeDrawing left = open_eye(0, EyeSide::Left);
    const EyeDrawing right = open_eye(0, EyeSide::Right);
    paint_eye_pair(left, right, kCanvas,
                   [&](const EyeDrawing& d, Point c, const mv_ui::Bounds& b) { paint_eye(d, rec, c, b); });
    ASSERT_EQ(rec.ops.size(), 2u);
    const auto& l = rec.ops[0].points;
    const auto& r = rec.ops[1].points;
    EXPECT_FLOAT_EQ(l.front().x, 74);
    EXPECT_FLOAT_EQ(l.front().y, 49);
    EXPECT_FLOAT_EQ(l.back().x, 206);
    EXPECT_FLOAT_EQ(l.back().y, 57);
    EXPECT_FLOAT_EQ(r.front().x, 354);
    EXPECT_FLOAT_EQ(r.front().y, 57);
    EXPECT_FLOAT_EQ(r.back().x, 486);
    EXPECT_FLOAT_EQ(r.back().y, 49);
}

TEST(eye_view, lids_follow_openness_widening_and_squint) {
    // Comes to 74 + 63.03 = 137.03, a little left of the centre.
    const float middle_x = 140 - 66 + 0.4775f * 132;  // the curves' halfway point
    struct Case {
        const char* what;
        float openness, wide, squint;
        float line_width;  // 2.5 the upper lid, 1 the lower
        float height;      // above (upper) or below (lower) the corner line's middle
    };
    // The upper lid's heights fit 3 + 27 * openness: 3 + 2.16 = 5.16 when barely open and 30 when
    // open. Full widening adds 9. Full squint lifts the lower lid from 19.5 to 7.8 px below the
    // line, 40 percent of its open distance.
    for (const Case c : {Case{"barely open", 0.08f, 0, 0, 2.5f, 5.16f}, Case{"open", 1, 0, 0, 2.5f, 30},
                         Case{"open and wide", 1, 1, 0, 2.5f, 39}, Case{"open lower lid", 1, 0, 0, 1, -19.5f},
                         Case{"squinting", 1, 0, 1, 1, -7.8f}}) {
        Recorder rec;
        EyeDrawing d = open_eye(c.openness);
        d.wide = c.wide;
        d.squint = c.squint;
        paint_eye(d, rec, kLeftCentre, kCanvas);
        // 53 is the middle of the corner line, between y 49 and 57. Subtracting from it turns
        // screen y into a height, positive above the line: an open upper lid at y 23 gives 30.
        EXPECT_NEAR(53 - height_at(rec.stroke_of_width(c.line_width).points, middle_x), c.height, 0.01f) << c.what;
    }
}

TEST(eye_view, the_snapshot_is_clamped_and_nan_counts_as_zero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto snapshot = mv_core::TrackingSnapshot::initial(mv_core::MonotonicClock::now());
    // The order is gaze x, gaze y, openness, pupil. Gaze is held to -1..1 and the other two to
    // 0..1, so these become -1, 1, 1 and 0.
    snapshot.left = {-2.0f, 3.0f, 1.5f, -1.0f};
    snapshot.right = {nan, nan, nan, nan};
    snapshot.expressions[Expression::EyeWideLeft.index()] = 4.0f;
    snapshot.expressions[Expression::EyeSquintRight.index()] = nan;

    const EyeDrawing left = eye_drawing_for(snapshot, true, EyeSide::Left);
    EXPECT_EQ(left.gaze_x, -1.0f);
    EXPECT_EQ(left.gaze_y, 1.0f);
    EXPECT_EQ(left.openness, 1.0f);
    EXPECT_EQ(left.pupil, 0.0f);
    EXPECT_EQ(left.wide, 1.0f);
    EXPECT_EQ(left.colour, mv_ui::rgb(108, 196, 255));

    const EyeDrawing right = eye_drawing_for(snapshot, true, EyeSide::Right);
    // NaN never equals 0, so this fails if one slips through the clamping.
    for (float v : {right.gaze_x, right.gaze_y, right.openness, right.pupil, right.squint}) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(right.colour, mv_ui::rgb(255, 207, 92));
    EXPECT_EQ(right.side, EyeSide::Right);

    // The same snapshot gave an openness of 1 above, so the 0 here comes from the tracking flag
    // alone.
    EXPECT_EQ(eye_drawing_for(snapshot, false, EyeSide::Left).openness, 0.0f) << "not tracking: closed";

    Recorder rec;
    paint_eye(left, rec, kLeftCentre, kCanvas);
    ASSERT_EQ(rec.count(Op::Kind::Circle), 4u);
    // Full gaze moves the iris 33 px sideways and 12 px vertically. A positive gaze y looks up,
    // hence the smaller y: the iris lands at (107, 40).
    EXPECT_EQ(rec.ops[1].centre.x, 140 - 33.0f);
    EXPECT_EQ(rec.ops[1].centre.y, 52 - 12.0f);
    // With the pupil at 0 only the base size is left: 0.28 * 21 = 5.88.
    EXPECT_FLOAT_EQ(rec.ops[3].radius, 5.88f);
}

TEST(eye_view, a_curve_that_cannot_be_built_is_skipped) {
    Recorder rec;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each of the three calls has one value that is not finite, in a different argument: a corner,
    // the curve's height, and the last field of the fill. The finite call at the end shows that
    // the same arguments do paint otherwise.
    paint_lid_curve(rec, {0, 0}, {nan, 10}, 5, {true, 1, mv_ui::rgb(1, 1, 1)}, {});
    paint_lid_curve(rec, {0, 0}, {10, 10}, std::numeric_limits<float>::infinity(), {}, {true, mv_ui::rgb(1, 1, 1), 0});
    paint_lid_curve(rec, {0, 0}, {10, 10}, 5, {}, {true, mv_ui::rgb(1, 1, 1), nan});
    EXPECT_TRUE(rec.ops.empty());
    paint_lid_curve(rec, {0, 0}, {10, 10}, 5, {true, 1, mv_ui::rgb(1, 1, 1)}, {});
    EXPECT_EQ(rec.ops.size(), 1u);
}

}  // namespace
}  // namespace mv_gui
