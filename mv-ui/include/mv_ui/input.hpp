#pragma once

// Hit testing over a laid-out tree. The events themselves are in
// input_events.hpp; dispatch to listeners is in dispatch.hpp.

#include <string>

#include "mv_ui/element.hpp"
#include "mv_ui/input_events.hpp"

namespace mv_ui {

// The topmost element under `p`, or null. Later siblings lie above earlier
// ones and absolutely placed children above those in the flow; an element
// whose overflow is not visible hides the parts of its children outside it.
const Element* hit_test(const Element& root, Point p);

// Whether `p` lies inside `e`'s box and inside every clipping ancestor's,
// whether or not something else lies on top of it there.
bool under_point(const Element& e, Point p);

// The ids of `e` and of its ancestors that have one, outermost first, joined
// with "/" ("menu-a/menu-item#2"); empty when none has an id.
std::string id_path(const Element& e);

}  // namespace mv_ui
