#pragma once

// Our own drawings of the icon glyphs, rasterised into the font atlas at
// their Private Use Area code points.

#include <cstdint>
#include <vector>

namespace mv_ui {

bool is_icon(char32_t cp);
// Coverage of the icon over a width × height box of 8-bit alpha.
void draw_icon(char32_t cp, std::uint8_t* pixels, int stride, int width, int height);

}  // namespace mv_ui
