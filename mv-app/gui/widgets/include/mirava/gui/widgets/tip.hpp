#pragma once

// The tooltip view of the window: one small box with a text.

#include <memory>
#include <string>

#include "mv_ui/element.hpp"
#include "mv_ui/state.hpp"

namespace mirava::gui {

struct Tip {
    std::shared_ptr<const std::string> text;

    mv_ui::Element& render(mv_ui::FrameContext& cx) const;
};

}  // namespace mirava::gui
