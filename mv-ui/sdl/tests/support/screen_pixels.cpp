/*
 * Finds the X11 display and window behind an SDL window, fetches its content as one XImage and
 * unpacks each pixel into RGBA bytes. Any step that fails gives an empty result, and the XImage is
 * destroyed on every path that obtained one.
 */
#include "screen_pixels.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mv_ui::testing {

std::optional<RgbaImage> screen_pixels(SDL_Window* window) {
    SDL_SysWMinfo info;
    // SDL checks this version before filling the struct, so it must be set first.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
    Display* display = info.info.x11.display;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, info.info.x11.window, &attributes)) return std::nullopt;
    XImage* image = XGetImage(display, info.info.x11.window, 0, 0, unsigned(attributes.width),
                              unsigned(attributes.height), AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    // A zero mask has no lowest set bit, and __builtin_ctzl is undefined for 0.
    if (!image->red_mask || !image->green_mask || !image->blue_mask) {
        XDestroyImage(image);
        return std::nullopt;
    }
    RgbaImage out;
    out.width = attributes.width;
    out.height = attributes.height;
    out.pixels.resize(std::size_t(out.width) * std::size_t(out.height) * 4);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            unsigned char* o = &out.pixels[(std::size_t(y) * std::size_t(out.width) + std::size_t(x)) * 4];
            // Mask, then shift down by the mask's trailing zeros: with mask 0xFF0000 the shift is
            // 16, so 0x3B82C4 gives red 0x3B.
            o[0] = static_cast<unsigned char>((p & image->red_mask) >> __builtin_ctzl(image->red_mask));
            o[1] = static_cast<unsigned char>((p & image->green_mask) >> __builtin_ctzl(image->green_mask));
            o[2] = static_cast<unsigned char>((p & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
            o[3] = 255;
        }
    XDestroyImage(image);
    return out;
}

}  // namespace mv_ui::testing
