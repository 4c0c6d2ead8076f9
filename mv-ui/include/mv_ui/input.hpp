#pragma once

// Input events as the platform layer delivers them and the headless driver
// injects them; hit testing over a laid-out tree. Dispatch to listeners
// (capture and bubble phases, focus, actions) builds on these.

#include <cstdint>
#include <string>
#include <variant>

#include "mv_ui/element.hpp"

namespace mv_ui {

struct Point {
    float x = 0, y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle, Back, Forward };

struct Modifiers {
    bool shift = false, control = false, alt = false, super = false;
    friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct MouseMove {
    Point position;
    bool left_down = false;  // the left button is held while moving
    Modifiers modifiers;
};
struct MouseDown {
    Point position;
    MouseButton button = MouseButton::Left;
    int click_count = 1;
    Modifiers modifiers;
};
struct MouseUp {
    Point position;
    MouseButton button = MouseButton::Left;
    int click_count = 1;
    Modifiers modifiers;
};
struct ScrollWheel {
    Point position;
    float delta_x = 0, delta_y = 0;  // logical pixels
    Modifiers modifiers;
};
struct KeyDown {
    std::string key;  // "escape", "tab", "enter", "a", ...
    Modifiers modifiers;
    bool repeat = false;
};
struct KeyUp {
    std::string key;
    Modifiers modifiers;
};
struct TextInput {
    std::string text;
};

using InputEvent = std::variant<MouseMove, MouseDown, MouseUp, ScrollWheel, KeyDown, KeyUp, TextInput>;

// The topmost element under `p`, or null. Later siblings lie above earlier
// ones and absolutely placed children above those in the flow; an element
// whose overflow is not visible hides the parts of its children outside it.
const Element* hit_test(const Element& root, Point p);

// The ids of `e` and of its ancestors that have one, outermost first, joined
// with "/" ("menu-a/menu-item#2"); empty when none has an id.
std::string id_path(const Element& e);

}  // namespace mv_ui
