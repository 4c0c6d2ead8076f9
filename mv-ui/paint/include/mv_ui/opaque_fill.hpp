#pragma once

// An opaque fill the painter drew: every pixel whose centre lies inside
// [x0, x1) × [y0, y1) (framebuffer px), within its command's clip, is set
// by the indices [first_index, first_index + index_count) of the draw list,
// whatever it held before. What the list drew there earlier need not be
// drawn at all.

namespace mv_ui {

struct OpaqueFill {
    unsigned first_index = 0, index_count = 0;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

}  // namespace mv_ui
