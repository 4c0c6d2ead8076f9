/*
 * Maps a code point to a short list of strokes and fills in a unit box, then turns that list into
 * 8-bit coverage by testing sample points against it. The switch in `shapes_of` is the single
 * table behind both public functions, so a new case there makes a code point an icon and drawable
 * at once. Nothing is cached or shared: each call builds its list afresh.
 */
#include "icons.hpp"

#include <algorithm>
#include <cmath>

namespace mv_ui {

namespace {

// Shapes in a unit box (0..1 both ways), stroked with `width` (units of the
// box) or filled.
struct Shape {
    enum class Kind : std::uint8_t { Segment, Ring, Disc, Box } kind;
    // A Segment runs from (a, b) to (c, d). A Ring or Disc is centred on (a, b) with radius c and
    // ignores d. A Box has corners (a, b) and (c, d), which must be in ascending order for
    // `inside` to work.
    float a, b, c, d, width;
};

using S = Shape;
constexpr float kThin = 0.075f;   // window-control strokes
constexpr float kLine = 0.1f;

// y grows downwards, as the rows in `draw_icon` do: 0xE70D runs from y 0.36 to 0.66 and back, so
// it points down. An unknown code point gives an empty list.
std::vector<Shape> shapes_of(char32_t cp) {
    switch (cp) {
        case 0xE70D: return {{S::Kind::Segment, 0.2f, 0.36f, 0.5f, 0.66f, kLine}, {S::Kind::Segment, 0.5f, 0.66f, 0.8f, 0.36f, kLine}};
        case 0xE76B: return {{S::Kind::Segment, 0.64f, 0.2f, 0.34f, 0.5f, kLine}, {S::Kind::Segment, 0.34f, 0.5f, 0.64f, 0.8f, kLine}};
        case 0xE76C: return {{S::Kind::Segment, 0.36f, 0.2f, 0.66f, 0.5f, kLine}, {S::Kind::Segment, 0.66f, 0.5f, 0.36f, 0.8f, kLine}};
        case 0xE70F:  // a pencil
            return {{S::Kind::Segment, 0.24f, 0.76f, 0.74f, 0.26f, 0.16f}, {S::Kind::Segment, 0.16f, 0.84f, 0.24f, 0.76f, kLine}};
        case 0xE710: return {{S::Kind::Segment, 0.5f, 0.18f, 0.5f, 0.82f, kLine}, {S::Kind::Segment, 0.18f, 0.5f, 0.82f, 0.5f, kLine}};
        case 0xE738: return {{S::Kind::Segment, 0.18f, 0.5f, 0.82f, 0.5f, kLine}};
        case 0xE711: return {{S::Kind::Segment, 0.24f, 0.24f, 0.76f, 0.76f, kLine}, {S::Kind::Segment, 0.76f, 0.24f, 0.24f, 0.76f, kLine}};
        case 0xE8BB: return {{S::Kind::Segment, 0.22f, 0.22f, 0.78f, 0.78f, kThin}, {S::Kind::Segment, 0.78f, 0.22f, 0.22f, 0.78f, kThin}};
        case 0xE721:  // a magnifier
            // The handle starts about 0.255 from the ring's centre, within the ring's stroke (0.19
            // to 0.29), so the two join without a gap.
            return {{S::Kind::Ring, 0.42f, 0.42f, 0.24f, 0, kLine}, {S::Kind::Segment, 0.6f, 0.6f, 0.82f, 0.82f, 0.12f}};
        case 0xE73E: return {{S::Kind::Segment, 0.18f, 0.52f, 0.4f, 0.74f, kLine}, {S::Kind::Segment, 0.4f, 0.74f, 0.84f, 0.28f, kLine}};
        case 0xE74D:  // a bin
            return {{S::Kind::Segment, 0.18f, 0.26f, 0.82f, 0.26f, kLine}, {S::Kind::Segment, 0.4f, 0.16f, 0.6f, 0.16f, kLine},
                    {S::Kind::Box, 0.28f, 0.3f, 0.72f, 0.84f, kLine}, {S::Kind::Segment, 0.43f, 0.42f, 0.43f, 0.72f, 0.06f},
                    {S::Kind::Segment, 0.57f, 0.42f, 0.57f, 0.72f, 0.06f}};
        case 0xE921: return {{S::Kind::Segment, 0.22f, 0.5f, 0.78f, 0.5f, kThin}};
        case 0xE922: return {{S::Kind::Box, 0.24f, 0.24f, 0.76f, 0.76f, kThin}};
        case 0xE923:
            return {{S::Kind::Box, 0.22f, 0.34f, 0.66f, 0.78f, kThin}, {S::Kind::Segment, 0.34f, 0.22f, 0.78f, 0.22f, kThin},
                    {S::Kind::Segment, 0.78f, 0.22f, 0.78f, 0.66f, kThin}};
        case 0xE946:  // information
            return {{S::Kind::Ring, 0.5f, 0.5f, 0.4f, 0, 0.08f}, {S::Kind::Disc, 0.5f, 0.31f, 0.06f, 0, 0},
                    {S::Kind::Segment, 0.5f, 0.44f, 0.5f, 0.72f, 0.09f}};
        default: return {};
    }
}

float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
    const float dx = bx - ax, dy = by - ay;
    const float len2 = dx * dx + dy * dy;
    // A segment of no length counts as a point, which avoids dividing by zero. Clamping t measures
    // beyond the ends from the end point, giving strokes round caps.
    float t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0;
    t = std::clamp(t, 0.0f, 1.0f);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

bool inside(const Shape& s, float x, float y) {
    switch (s.kind) {
        case Shape::Kind::Segment: return segment_distance(x, y, s.a, s.b, s.c, s.d) <= s.width / 2;
        case Shape::Kind::Ring: return std::fabs(std::hypot(x - s.a, y - s.b) - s.c) <= s.width / 2;
        case Shape::Kind::Disc: return std::hypot(x - s.a, y - s.b) <= s.c;
        case Shape::Kind::Box: {
            // The stroke straddles the edge: 0xE922 is inked from 0.2025 to 0.2775 on its left
            // side.
            const float h = s.width / 2;
            const bool outer = x >= s.a - h && x <= s.c + h && y >= s.b - h && y <= s.d + h;
            const bool inner = x > s.a + h && x < s.c - h && y > s.b + h && y < s.d - h;
            return outer && !inner;
        }
    }
    return false;
}

}  // namespace

bool is_icon(char32_t cp) { return !shapes_of(cp).empty(); }

// Writes every byte of the box, zeros included, so an unknown code point clears it. `stride` is
// the distance in bytes between rows.
void draw_icon(char32_t cp, std::uint8_t* pixels, int stride, int width, int height) {
    const std::vector<Shape> shapes = shapes_of(cp);
    constexpr int kSub = 4;  // 4 × 4 samples a pixel for the edges
    // Thin strokes keep at least about one pixel.
    const float min_width = 1.0f / float(std::max(1, std::min(width, height)));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int hits = 0;
            for (int sy = 0; sy < kSub; ++sy) {
                for (int sx = 0; sx < kSub; ++sx) {
                    const float ux = (float(x) + (float(sx) + 0.5f) / kSub) / float(width);
                    const float uy = (float(y) + (float(sy) + 0.5f) / kSub) / float(height);
                    for (Shape s : shapes) {
                        // At 12 px the minimum is 0.083, so `kThin` strokes widen while `kLine`
                        // ones keep 0.1. The loop's copy is widened, not the list.
                        if (s.kind != Shape::Kind::Disc) s.width = std::max(s.width, min_width);
                        if (inside(s, ux, uy)) {
                            ++hits;
                            // Overlapping shapes count a sample once, which keeps `hits` at 16 or
                            // less and the byte below from overflowing.
                            break;
                        }
                    }
                }
            }
            pixels[y * stride + x] = std::uint8_t(hits * 255 / (kSub * kSub));
        }
    }
}

}  // namespace mv_ui
