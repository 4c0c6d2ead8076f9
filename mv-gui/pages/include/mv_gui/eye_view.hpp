#pragma once

// The drawing of both eyes at the top of the Live page's eye card: each eye
// follows its gaze, opens and closes, widens and squints, and shows its
// pupil; while the eyes are not tracked both are drawn closed under the
// notice "No eye tracking". Built from the snapshot on every render and
// painted with paths and filled circles on a canvas.

#include <cstdint>

#include "mv_core/adjust.hpp"
#include "mv_core/tracking.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/geometry.hpp"
#include "mv_ui/input_events.hpp"
#include "mv_ui/paint_geometry.hpp"
#include "mv_ui/style.hpp"

namespace mv_gui {

// What one eye shows; every value already clamped and free of NaN.
struct EyeDrawing {
    float gaze_x = 0;    // −1..1, right is positive
    float gaze_y = 0;    // −1..1, up is positive
    float openness = 0;  // 0..1; 0 while the eyes are not tracked
    float pupil = 0;     // 0..1
    float wide = 0;      // EyeWide of the side, 0..1
    float squint = 0;    // EyeSquint of the side, 0..1
    mv_ui::Rgba colour;
    mv_core::EyeSide side = mv_core::EyeSide::Left;
};

EyeDrawing eye_drawing_for(const mv_core::TrackingSnapshot& snapshot, bool live, mv_core::EyeSide side);

// Where `paint_eye` draws: the window's painter, or a recorder in tests.
class EyePainter {
public:
    virtual ~EyePainter() = default;
    virtual void fill_path(const mv_ui::Path& path, const mv_ui::StrokeStyle& style, mv_ui::Rgba colour) = 0;
    virtual void stroke_path(const mv_ui::Path& path, const mv_ui::StrokeStyle& style, mv_ui::Rgba colour) = 0;
    virtual void fill_circle(mv_ui::Point centre, float radius, mv_ui::Rgba colour) = 0;
};

struct LidStroke {
    bool on = false;
    float width = 0;
    mv_ui::Rgba colour;
};
struct LidMask {
    bool on = false;
    mv_ui::Rgba colour;
    float limit_y = 0;  // the mask reaches from the curve to this height
};

// One lid-shaped curve from p0 to p1 whose middle lies `bulge` above the
// corner line (below when negative): a mask filled out to `mask.limit_y`,
// else a stroke. A curve with a point that is not finite is not painted.
void paint_lid_curve(EyePainter& painter, mv_ui::Point p0, mv_ui::Point p1, float bulge, const LidStroke& stroke,
                     const LidMask& mask);

// One eye around `centre`; `canvas` limits the masks.
void paint_eye(const EyeDrawing& eye, EyePainter& painter, mv_ui::Point centre, const mv_ui::Bounds& canvas);

// The inset panel with both eyes, their captions and, while not `live`, the
// notice.
mv_ui::Element& eye_panel(const mv_core::TrackingSnapshot& snapshot, bool live);

}  // namespace mv_gui
