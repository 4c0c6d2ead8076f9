#pragma once

// The window the root render draws into, as the pages see it too: the pages
// sit below the root render and read the window through this alone.

#include <cstdint>
#include <string_view>
#include <vector>

#include "mv_ui/dispatch.hpp"
#include "mv_ui/state.hpp"

namespace mv_gui {

// What the render reads of the window it draws into, and the images it
// hands to it. The real window and the headless tests each give one.
class RootWindow {
public:
    virtual ~RootWindow() = default;
    virtual bool maximized() const = 0;
    // The window has the input focus.
    virtual bool active() const = 0;
    // The clock of the window's frames (`FrameContext::now`), read by
    // listeners that stamp a time.
    virtual mv_ui::Instant now() const = 0;
    // The window's event layer (focus), or null.
    virtual const mv_ui::Dispatcher* dispatcher() const = 0;
    // Pixels for `image(key, …)` elements, 4 bytes a pixel, top row first.
    virtual void set_image(std::string_view key, uint32_t width, uint32_t height, std::vector<uint8_t> rgba) = 0;
    virtual void release_image(std::string_view key) = 0;
};

}  // namespace mv_gui
