#pragma once

// The widget gallery: every widget of the window in its usual states, for
// people to look at (`widget_gallery`) and for the screenshot tests.

#include <memory>
#include <optional>
#include <string_view>

#include "mv_gui/root_state.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/state.hpp"
#include "mv_ui/view.hpp"
#include "mv_ui/window.hpp"

namespace mv_gui::gallery {

inline constexpr mv_ui::Size kGallerySize{1240, 840};
inline constexpr mv_ui::Size kSurfacesSize{560, 300};
inline constexpr mv_ui::Size kShellSize{1240, 840};

// Ids of the elements the state screenshot forces hover, pressed or
// keyboard focus on.
inline constexpr const char* kHoverIds[] = {"btn-primary", "btn-subtle", "chip-off",   "icon-remove",
                                            "sw-on",       "seg-show-all", "gallery-menu/menu-item#0"};
inline constexpr const char* kPressedIds[] = {"btn-secondary", "chip-on", "sw-off"};
inline constexpr const char* kFocusIds[] = {"btn-danger", "seg-show-moving", "icon-add", "gallery-menu/menu-item#2"};

// The shell page's: triggers hovered and focused from the keyboard, a
// sidebar entry hovered.
inline constexpr const char* kShellHoverIds[] = {"menu:tr-hover", "nav-sources"};
inline constexpr const char* kShellFocusIds[] = {"menu:tr-focus"};

struct GalleryState {
    std::shared_ptr<FrameStates> frame_states = std::make_shared<FrameStates>();
    // A root view without a runtime, over the default configuration: what
    // the menu rows, triggers and sidebar entries read and write.
    std::optional<mv_ui::View<Root>> root;
};

mv_ui::Element& gallery(mv_ui::FrameContext& cx, GalleryState& state);
// The shared rows and cells of the window's pages: dropdown triggers, tuner
// rows, value cells, steppers, rule rows, number cells, sidebar entries.
mv_ui::Element& shell(mv_ui::FrameContext& cx, GalleryState& state);
// Forces the shell page's states and rests the pointer on the tuner's Reset
// button until its tooltip shows; call after a first frame is drawn.
void show_shell_states(mv_ui::Window& window);
// The three surfaces over a striped background, so a translucent fill shows.
mv_ui::Element& surfaces(mv_ui::FrameContext& cx);

}  // namespace mv_gui::gallery
