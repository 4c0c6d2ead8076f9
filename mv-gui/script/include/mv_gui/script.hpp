#pragma once

// The steps of a window script: what a test or a reviewer asks the real
// window to do before it takes screenshots. One step a line, or several on
// one line separated by ";"; blank lines and lines starting with "#" are
// skipped.
//
//   wait <ms>                    let the window run for that long
//   press <id>                   a left press and release at the element's centre
//   click <id> [count]           the same, `count` times in a row (2: double click)
//   hover <id>                   the pointer onto the element's centre
//   drag <id> <from> <to>        a left drag within the element; points are
//                                fractions of its box, "x,y" (0,0 top left)
//   key <keystroke>              "enter", "escape", "ctrl-z", "shift-tab" …
//   type <id>=<text>             click the element, then type the text
//   type <text>                  type into whatever holds focus
//   wheel <id> <notches>         wheel notches over the element; positive
//                                scrolls down the page
//   shot <png>                   once nothing animates, save a screenshot
//   quit                         close and end
//
// <id> is an element id ("menu:fusion.eye", "menu-item#2"), or a path of
// ids joined by "/" from the root.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_ui/input_events.hpp"

namespace mv_gui {

struct ScriptStep {
    enum class Kind : uint8_t { Wait, Press, Click, Hover, Drag, Key, Type, Wheel, Shot, Quit };
    Kind kind = Kind::Wait;
    std::string target;  // element id, keystroke, or the shot's file
    std::string text;    // Type
    std::chrono::milliseconds wait{0};
    int count = 1;        // Click
    float notches = 0;    // Wheel
    mv_ui::Point from, to;  // Drag, fractions of the element's box

    friend bool operator==(const ScriptStep&, const ScriptStep&) = default;
};

// One step; the error names the step and what is wrong with it.
mv_base::Result<ScriptStep> parse_script_step(std::string_view text);
// Every step of a script; the error names the line.
mv_base::Result<std::vector<ScriptStep>> parse_script(std::string_view text);

}  // namespace mv_gui
