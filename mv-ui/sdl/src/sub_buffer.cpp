/*
 * Talks to Xlib and GLX beneath SDL to copy rectangles of the back buffer. An object is made only
 * once every check has passed, so the other methods use the stored display, window and function
 * pointer without testing them again. The window's GL context must be current before the factory
 * runs, since it asks for the current GLX context.
 */
#include "sub_buffer.hpp"

// Xlib and GLX headers stay in this file: their macros (None, Bool, Status)
// clash with everything else.
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <SDL.h>
#include <SDL_syswm.h>

#include <string_view>

namespace mv_ui {

namespace {

using GlxCopy = void (*)(Display*, GLXDrawable, int, int, int, int);

// Compares whole words, as a plain search would also accept a longer name that contains this one.
// For "abc" in "ab abc", the first pass compares "ab" and drops three characters; the second finds
// no space, so substr takes the rest and matches.
bool has_word(const char* list, std::string_view word) {
    if (!list) return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        if (rest.substr(0, space) == word) return true;
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    return false;
}

}  // namespace

std::unique_ptr<SubBufferCopy> SubBufferCopy::for_window(SDL_Window* window) {
    SDL_SysWMinfo info;
    // SDL_GetWindowWMInfo reads this version to know the struct's layout, so it must be set before
    // the call.
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return nullptr;
    // SDL may have made an EGL context on X11: GLX calls would not reach it.
    if (!glXGetCurrentContext()) return nullptr;
    Display* display = info.info.x11.display;
    if (!has_word(glXQueryExtensionsString(display, DefaultScreen(display)), "GLX_MESA_copy_sub_buffer"))
        return nullptr;
    // GLX may return a pointer even for a function the driver lacks, so the extension list is
    // checked first and a non-null result alone proves nothing.
    const AnyFn copy = glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA"));
    if (!copy) return nullptr;
    return std::unique_ptr<SubBufferCopy>(new SubBufferCopy(display, info.info.x11.window, copy));
}

bool SubBufferCopy::server_size_is(int width, int height) const {
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(static_cast<Display*>(m_display), ::Window(m_drawable), &root, &x, &y, &w, &h, &border, &depth))
        return false;
    return int(w) == width && int(h) == height;
}

void SubBufferCopy::copy(int x, int y, int width, int height) const {
    if (width > 0 && height > 0)
        reinterpret_cast<GlxCopy>(m_copy)(static_cast<Display*>(m_display), GLXDrawable(m_drawable), x, y, width,
                                          height);
}

}  // namespace mv_ui
