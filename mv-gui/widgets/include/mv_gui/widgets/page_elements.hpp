#pragma once

// Small elements of fixed look that several pages use.

#include <span>
#include <string>
#include <string_view>

#include "mv_ui/element.hpp"

namespace mv_gui {

// The steps as a numbered list: "1." right-aligned in a 16 px cell, then the
// step's text, which wraps.
mv_ui::Element& numbered_steps(std::span<const std::string> steps);
// The round choice marker, with its dot when selected.
mv_ui::Element& radio_mark(bool selected);
// The page's content column, at most 860 px wide.
mv_ui::Element& page_column();
mv_ui::Element& small_heading(std::string_view text);

}  // namespace mv_gui
