#pragma once

// What the X server shows in a window, read back with XGetImage: the
// pixels on screen, not the GL buffers the window draws into. Kept apart
// from the tests so that Xlib's macros (None, Status) stay out of them.

#include <optional>

#include "mv_ui/paint.hpp"

struct SDL_Window;

namespace mv_ui::testing {

// The window's pixels as RGBA (alpha 255), top row first; none when the
// window is not on an X11 display or cannot be read.
std::optional<RgbaImage> screen_pixels(SDL_Window* window);

}  // namespace mv_ui::testing
