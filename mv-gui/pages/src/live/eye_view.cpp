#include "mv_gui/eye_view.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "mv_gui/widgets/listeners.hpp"
#include "mv_gui/widgets/style_steps.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_ui/arena.hpp"
#include "mv_ui/paint.hpp"

namespace mv_gui {

using mv_core::EyeSide;
using mv_core::Expression;
using mv_ui::Point;
using mv_ui::px;
using mv_ui::Rgba;

namespace {

constexpr Rgba kLeftEye = mv_ui::rgb(108, 196, 255);
constexpr Rgba kRightEye = mv_ui::rgb(255, 207, 92);
constexpr Rgba kEyeWhite = mv_ui::rgb(128, 133, 143);
constexpr Rgba kIrisRim = mv_ui::rgb(26, 28, 34);
constexpr Rgba kPupil = mv_ui::rgb(5, 5, 6);
constexpr Rgba kHighlight = mv_ui::rgba(255, 255, 255, 0.8f);
constexpr Rgba kLidShadow = mv_ui::rgba(0, 0, 0, 0.28f);
// The inset panel's own fill, so that the masks vanish into it.
constexpr Rgba kMask = kInsetFill;
constexpr Rgba kUpperLid = mv_ui::rgba(236, 238, 243, 0.7f);
constexpr Rgba kLowerLid = mv_ui::rgba(236, 238, 243, 0.3f);
constexpr Rgba kClosedLid = mv_ui::rgba(236, 238, 243, 0.6f);

constexpr float kHalfWidth = 66;
constexpr float kClosedBelow = 0.08f;
constexpr float kCurveTolerance = 0.1f;
// How far the masks reach beyond the eye's corners: past the end of the lid
// shadow (half its width, where the lid is steepest) and its fringe. Beyond
// that the panel holds only its own fill, and a mask that reaches further
// only widens what is redrawn every frame the lids move.
constexpr float kMaskMargin = 8;
constexpr float kCaptionSpace = 18;
constexpr float kIrisRadius = 21;
constexpr float kShadowWidth = 7;
// Past the anti-aliased edge of what a mask hides, and a pixel more.
constexpr float kMaskSlack = 2;

// How high and how low a lid curve between two corners runs.
struct LidSpan {
    float top, bottom;
};

LidSpan lid_span(Point p0, Point p1, float bulge) {
    const float k = (p0.y + p1.y) / 2 - bulge / 0.75f;
    LidSpan span{std::min(p0.y, p1.y), std::max(p0.y, p1.y)};
    // The curve's height is a cubic in t; sampled finely enough that the
    // slack covers what falls between the samples.
    constexpr int kSamples = 32;
    for (int i = 1; i < kSamples; ++i) {
        const float t = float(i) / kSamples, u = 1 - t;
        const float y = u * u * u * p0.y + 3 * u * t * (u + t) * k + t * t * t * p1.y;
        span.top = std::min(span.top, y);
        span.bottom = std::max(span.bottom, y);
    }
    return span;
}

// NaN counts as 0: clamping alone would keep it and give NaN geometry.
float clamped(float v, float lo, float hi) { return std::isnan(v) ? 0.0f : std::clamp(v, lo, hi); }

bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

mv_ui::StrokeStyle curve_style(float width) {
    mv_ui::StrokeStyle style;
    style.width = width;
    style.cap = mv_ui::LineCap::Butt;
    style.join = mv_ui::LineJoin::Miter;
    style.miter_limit = 4;
    style.tolerance = kCurveTolerance;
    return style;
}

// Paths are rebuilt on every paint; their memory is kept.
mv_ui::Path& scratch_path() {
    static thread_local mv_ui::Path path;
    path.clear();
    return path;
}

// The window's painter while the canvas paints.
class CanvasPainter final : public EyePainter {
public:
    explicit CanvasPainter(mv_ui::Painter& painter) : m_painter(painter) {}
    void fill_path(const mv_ui::Path& path, const mv_ui::StrokeStyle&, Rgba colour) override {
        m_painter.fill_path(path, colour);
    }
    void stroke_path(const mv_ui::Path& path, const mv_ui::StrokeStyle& style, Rgba colour) override {
        m_painter.stroke_path(path, style, colour);
    }
    void fill_circle(Point centre, float radius, Rgba colour) override {
        m_painter.fill_circle(centre, radius, colour);
    }

private:
    mv_ui::Painter& m_painter;
};

mv_ui::Element& caption(std::string_view text) { return mv_ui::div().flex_1().flex_row().justify_center().child(text); }

}  // namespace

EyeDrawing eye_drawing_for(const mv_core::TrackingSnapshot& snapshot, bool live, EyeSide side) {
    const bool left = side == EyeSide::Left;
    const mv_core::EyeState& eye = left ? snapshot.left : snapshot.right;
    const Expression wide = left ? Expression::EyeWideLeft : Expression::EyeWideRight;
    const Expression squint = left ? Expression::EyeSquintLeft : Expression::EyeSquintRight;
    EyeDrawing d;
    d.gaze_x = clamped(eye.gaze_x, -1, 1);
    d.gaze_y = clamped(eye.gaze_y, -1, 1);
    d.openness = live ? clamped(eye.openness, 0, 1) : 0.0f;
    d.pupil = clamped(eye.pupil, 0, 1);
    d.wide = clamped(snapshot.expressions[wide.index()], 0, 1);
    d.squint = clamped(snapshot.expressions[squint.index()], 0, 1);
    d.colour = left ? kLeftEye : kRightEye;
    d.side = side;
    return d;
}

void paint_lid_curve(EyePainter& painter, Point p0, Point p1, float bulge, const LidStroke& stroke,
                     const LidMask& mask) {
    // Both control points at one height put the curve's middle exactly
    // `bulge` off the corner line.
    const float k = (p0.y + p1.y) / 2 - bulge / 0.75f;
    const Point c1{p0.x + 0.22f * (p1.x - p0.x), k};
    const Point c2{p0.x + 0.72f * (p1.x - p0.x), k};
    if (!finite(p0) || !finite(p1) || !finite(c1) || !finite(c2)) return;
    mv_ui::Path& path = scratch_path();
    if (mask.on) {
        if (!std::isfinite(mask.limit_y)) return;
        path.move_to({p0.x - kMaskMargin, p0.y})
            .line_to(p0)
            .cubic_to(c1, c2, p1)
            .line_to({p1.x + kMaskMargin, p1.y})
            .line_to({p1.x + kMaskMargin, mask.limit_y})
            .line_to({p0.x - kMaskMargin, mask.limit_y})
            .close();
        painter.fill_path(path, curve_style(0), mask.colour);
        return;
    }
    if (!stroke.on) return;
    path.move_to(p0).cubic_to(c1, c2, p1);
    painter.stroke_path(path, curve_style(stroke.width), stroke.colour);
}

void paint_eye(const EyeDrawing& d, EyePainter& painter, Point centre, const mv_ui::Bounds& canvas) {
    const float cx = centre.x;
    const float cy = centre.y;
    // The corner towards the middle of the panel sits 8 px lower.
    const bool left = d.side == EyeSide::Left;
    const Point p0{cx - kHalfWidth, left ? cy - 3 : cy + 5};
    const Point p1{cx + kHalfWidth, left ? cy + 5 : cy - 3};
    const float mid_y = cy + 1;
    const float dx = 2 * kHalfWidth;

    if (!(d.openness >= kClosedBelow)) {
        paint_lid_curve(painter, p0, p1, -6, {true, 3, kClosedLid}, {});
        return;
    }

    const float upper = (0.9f * d.openness + 0.1f) * 30 * (1 + 0.3f * d.wide);
    const float lower = (0.4f * d.openness + 0.25f) * 30 * (1 - 0.6f * d.squint);

    // The opening: over the top through the upper lid, back under the lower.
    {
        const float top = mid_y - upper / 0.75f;
        const float bottom = mid_y + lower / 0.75f;
        mv_ui::Path& path = scratch_path();
        path.move_to(p0)
            .cubic_to({p0.x + 0.22f * dx, top}, {p0.x + 0.72f * dx, top}, p1)
            .cubic_to({p0.x + 0.72f * dx, bottom}, {p0.x + 0.22f * dx, bottom}, p0)
            .close();
        if (std::isfinite(top) && std::isfinite(bottom) && finite(p0) && finite(p1))
            painter.fill_path(path, curve_style(0), kEyeWhite);
    }

    const Point iris{cx + 33 * d.gaze_x, cy - 12 * d.gaze_y};
    if (finite(iris)) {
        painter.fill_circle(iris, kIrisRadius, kIrisRim);
        painter.fill_circle(iris, 19.5f, mv_ui::with_alpha(d.colour, d.colour.a * 0.75f));
        painter.fill_circle(iris, (0.42f * d.pupil + 0.28f) * 21, kPupil);
        painter.fill_circle({iris.x + 7.35f, iris.y - 7.98f}, 2.5f, kHighlight);
    }

    paint_lid_curve(painter, p0, p1, upper - 5, {true, kShadowWidth, kLidShadow}, {});
    // The masks hide what the iris and the shadow drew outside the opening.
    // Beyond that the panel holds only its own fill, which is the masks'
    // colour, so they stop just past what they hide: the panel's pixels come
    // out the same, and those far from the lids are not redrawn every frame
    // the lids move.
    const LidSpan upper_lid = lid_span(p0, p1, upper), lower_lid = lid_span(p0, p1, -lower);
    const LidSpan shadow = lid_span(p0, p1, upper - 5);
    const float reach = kShadowWidth / 2 + kMaskSlack;
    const float hidden_top = std::min({iris.y - kIrisRadius, shadow.top - reach, upper_lid.top}) - kMaskSlack;
    const float hidden_bottom =
        std::max({iris.y + kIrisRadius, shadow.bottom + reach, lower_lid.bottom}) + kMaskSlack;
    const float upper_limit = std::isfinite(hidden_top) ? std::max(canvas.y, hidden_top) : canvas.y;
    const float caption_top = canvas.y + canvas.height - kCaptionSpace;
    const float lower_limit = std::isfinite(hidden_bottom) ? std::min(caption_top, hidden_bottom) : caption_top;
    paint_lid_curve(painter, p0, p1, upper, {}, {true, kMask, upper_limit});
    paint_lid_curve(painter, p0, p1, -lower, {}, {true, kMask, lower_limit});
    paint_lid_curve(painter, p0, p1, upper, {true, 2.5f, kUpperLid}, {});
    paint_lid_curve(painter, p0, p1, -lower, {true, 1, kLowerLid}, {});
}

mv_ui::Element& eye_panel(const mv_core::TrackingSnapshot& snapshot, bool live) {
    // Kept in the frame's storage so that the painter holds one pointer.
    auto& eyes = mv_ui::current_arena().make<std::array<EyeDrawing, 2>>(std::array<EyeDrawing, 2>{
        eye_drawing_for(snapshot, live, EyeSide::Left), eye_drawing_for(snapshot, live, EyeSide::Right)});
    const std::array<EyeDrawing, 2>* drawn = &eyes;
    mv_ui::Element& canvas = mv_ui::canvas([drawn](const mv_ui::Bounds& bounds) {
        mv_ui::Painter* window = mv_ui::current_painter();
        if (!window) return;
        CanvasPainter painter(*window);
        paint_eye_pair((*drawn)[0], (*drawn)[1], bounds, [&](const EyeDrawing& d, Point c, const mv_ui::Bounds& b) {
            paint_eye(d, painter, c, b);
        });
    });
    canvas.absolute().top(px(0)).left(px(0)).w_full().h_full();

    mv_ui::Element& captions = mv_ui::div()
                                   .absolute()
                                   .bottom(px(8))
                                   .left(px(0))
                                   .right(px(0))
                                   .flex_row()
                                   .text_size(11)
                                   .text_color(kDimText)
                                   .child(caption("Left"))
                                   .child(caption("Right"));
    mv_ui::Element& area = mv_ui::div().relative().w_full().h_full().max_w(px(560)).child(canvas).child(captions);

    mv_ui::Element& panel = inset_panel().id("eye-panel").w_full().h(px(118)).relative().flex_row().justify_center().child(area);
    if (!live) {
        panel.child(mv_ui::div()
                        .absolute()
                        .top(px(8))
                        .left(px(0))
                        .right(px(0))
                        .flex_row()
                        .justify_center()
                        .text_size(11)
                        .text_color(kDimText)
                        .child("No eye tracking"));
    }
    return panel;
}

}  // namespace mv_gui
