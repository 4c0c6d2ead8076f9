#pragma once

// Input events as the platform layer delivers them and the headless driver
// injects them, and the click the event layer makes of them. Plain data with
// no dependency on elements, so element builders can name them.

#include <cstdint>
#include <string>
#include <variant>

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
    float delta_x = 0, delta_y = 0;  // logical pixels, or lines when `lines`
    Modifiers modifiers;
    bool lines = false;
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
// Committed text (typed, or an IME composition that ended).
struct TextInput {
    std::string text;
};
// An IME composition in progress: shown at the caret, not yet text. An
// empty text ends the composition without committing it.
struct TextEditing {
    std::string text;
    int cursor = 0;  // code points into `text`
};

using InputEvent = std::variant<MouseMove, MouseDown, MouseUp, ScrollWheel, KeyDown, KeyUp, TextInput, TextEditing>;

// A left press and release on one element, or the focused element activated
// from the keyboard (Enter or Space). `down` and `up` are the pointer events
// of a pointer click; a keyboard click leaves them at their defaults.
struct ClickEvent {
    enum class Source : std::uint8_t { Pointer, Keyboard };
    Source source = Source::Pointer;
    MouseDown down;
    MouseUp up;
    Modifiers modifiers;

    bool is_keyboard() const { return source == Source::Keyboard; }
    int click_count() const { return source == Source::Keyboard ? 1 : up.click_count; }
};

// Capture runs from the root down to the target, bubble from the target up.
enum class Phase : std::uint8_t { Capture, Bubble };

}  // namespace mv_ui
