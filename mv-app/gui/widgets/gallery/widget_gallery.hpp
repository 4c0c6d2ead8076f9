#pragma once

// The widget gallery: every widget of the window in its usual states, for
// people to look at (`widget_gallery`) and for the screenshot tests.

#include <memory>

#include "mirava/gui/widgets/surfaces.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/state.hpp"

namespace mirava::gui::gallery {

inline constexpr mv_ui::Size kGallerySize{1240, 840};
inline constexpr mv_ui::Size kSurfacesSize{560, 300};

// Ids of the elements the state screenshot forces hover, pressed or
// keyboard focus on.
inline constexpr const char* kHoverIds[] = {"btn-primary", "btn-subtle", "chip-off", "icon-remove", "sw-on",
                                            "seg-show-all"};
inline constexpr const char* kPressedIds[] = {"btn-secondary", "chip-on", "sw-off"};
inline constexpr const char* kFocusIds[] = {"btn-danger", "seg-show-moving", "icon-add"};

struct GalleryState {
    std::shared_ptr<FrameStates> frame_states = std::make_shared<FrameStates>();
};

mv_ui::Element& gallery(mv_ui::FrameContext& cx, GalleryState& state);
// The three surfaces over a striped background, so a translucent fill shows.
mv_ui::Element& surfaces(mv_ui::FrameContext& cx);

}  // namespace mirava::gui::gallery
