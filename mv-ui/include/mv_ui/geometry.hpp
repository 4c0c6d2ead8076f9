#pragma once

namespace mv_ui {

struct Size {
    float width = 0, height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// A box in logical window pixels from the window's top-left corner.
struct Bounds {
    float x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Bounds&, const Bounds&) = default;
};

}  // namespace mv_ui
