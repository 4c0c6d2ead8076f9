#pragma once

// The tooltip view of the window: one small box with a text, built only
// when a tooltip shows. It cannot be hovered and carries no listeners.

#include <memory>
#include <string>
#include <string_view>

#include "mv_ui/element.hpp"
#include "mv_ui/state.hpp"

namespace mv_gui {
namespace widgets {

struct Tip {
    static constexpr std::string_view kTypeName = "mirava::gui::widgets::Tip";

    std::shared_ptr<const std::string> text;

    mv_ui::Element& render(mv_ui::FrameContext& cx) const;
};

}  // namespace widgets

using widgets::Tip;

}  // namespace mv_gui
