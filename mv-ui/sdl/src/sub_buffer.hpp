#pragma once

// Puts parts of a window's back buffer on screen without a swap, where the
// window system offers it: GLX_MESA_copy_sub_buffer, which Mesa's software
// rasteriser has under X11. A swap copies the whole window (under Xvfb or a
// remote desktop a full image to the X server every frame, and a full-window
// blit before it); a few moving bars need only their own rectangles.

#include <memory>

struct SDL_Window;

namespace mv_ui {

class SubBufferCopy {
public:
    // Null when the window's current GL context cannot copy parts: not X11
    // with GLX (Wayland, EGL), or no such extension (most GPU drivers).
    static std::unique_ptr<SubBufferCopy> for_window(SDL_Window* window);
    // Whether the window is `width` × `height` on the X server now. A copy
    // reaching past the window's real size is an X protocol error, which
    // ends the program; while a resize is under way SDL's size and the
    // server's differ.
    bool server_size_is(int width, int height) const;
    // Copies [x, x + width) × [y, y + height) of the back buffer to the
    // window, GL's rows bottom up. The back buffer keeps its pixels.
    void copy(int x, int y, int width, int height) const;

private:
    using AnyFn = void (*)();
    SubBufferCopy(void* display, unsigned long drawable, AnyFn copy)
        : m_display(display), m_drawable(drawable), m_copy(copy) {}

    void* m_display;          // the X display SDL opened
    unsigned long m_drawable;  // the X window
    AnyFn m_copy;              // glXCopySubBufferMESA
};

}  // namespace mv_ui
