#pragma once

// The root view's render: every frame it brings the view's copies of the
// running system up to date (snapshot, settled statuses, moving values, the
// lip-camera image), then builds the whole window around the page on
// display: sidebar, title bar with the session pill, pairing prompts and the
// configuration banner, the page in its scroll area, the tuner, the open
// dropdown menu and the status bar.
//
// The decisions are pure functions below, so that the precedence of pill,
// banners and status can be tested without building a frame.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mv_gui/controller.hpp"
#include "mv_gui/root_helpers.hpp"
#include "mv_gui/root_state.hpp"
#include "mv_gui/root_window.hpp"
#include "mv_gui/shell_rows.hpp"
#include "mv_core/image.hpp"
#include "mv_ui/dispatch.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/state.hpp"

namespace mv_gui {

// ---- the frame

// The root element of one frame. `view` is the handle listeners reach the
// root view through.
mv_ui::Element& render_root(Root& root, const RootHandle& view, RootWindow& window, mv_ui::FrameContext& cx);

// ---- the refresh before building, in its order (first, the text edit
// whose field lost focus is committed: `commit_unfocused_text_edit`)

// Retired images go back to the window.
void release_retired_images(Root& root, RootWindow& window);
// A new snapshot (version differing from the last taken): statuses settle
// and every channel that moved by more than 0.005 is stamped with `now`.
void take_in_snapshot(Root& root, const mv_core::TrackingSnapshot& next, uint64_t version, mv_ui::Instant now);
// A new camera frame: the grey pixels become an RGBA image when the buffer
// holds width × height bytes (zero-sized frames make none); the image it
// replaces is retired. True when a new image was made.
bool take_in_camera(Root& root, RootWindow& window, const std::optional<mv_core::GrayFrame>& frame,
                    uint64_t version);
// The whole refresh: first a text edit whose field lost focus (or was not
// drawn in the last frame) is committed, then the three steps above, reading
// the runtime's channels.
void refresh_before_render(Root& root, RootWindow& window, mv_ui::Instant now, uint64_t frame_number);

// ---- decisions

// The page a page key names ("live", "section:fusion", "provider:demo",
// "add:consumer:vrchat" …), or nothing for a text that names none.
std::optional<Selection> selection_from_page_key(std::string_view key);

inline constexpr std::string_view kDemoPillTooltip =
    "Demo data stands in for your providers this run. Changes you make here are still saved.";

struct SessionPill {
    std::string label;
    std::string tooltip;
};
// "Demo mode", else "Overrides" listing what may be shown, else nothing.
std::optional<SessionPill> session_pill(const mv_runtime::RunOverrides& overrides, const SecretKeys& secret_keys);

enum class ConfigBanner : uint8_t { None, Conflict, Pending };
ConfigBanner config_banner(const Controller& controller);

inline constexpr std::chrono::seconds kStatusLifetime{8};
inline constexpr std::chrono::seconds kErrorStatusLifetime{24};
// Fewer whole seconds than its lifetime since it was set; a time in the
// future counts as current.
bool status_is_current(const StatusLine& status, SteadyTime now);

// The page's scroll thumb, for viewport height h, largest offset M and
// offset y (0 at the top, negative when scrolled); nothing when the page
// fits. Never taller than the viewport.
struct ScrollThumb {
    float top = 0;
    float height = 0;
};
std::optional<ScrollThumb> scroll_thumb(float viewport, float max_offset, float offset);
inline bool shows_top_fade(float offset) { return -offset > 1; }
inline bool shows_bottom_fade(float max_offset, float offset) { return max_offset + offset > 1; }
inline constexpr std::chrono::milliseconds kThumbFlash{900};

// ---- click bodies of the chrome

// "conflict-reload": the file's values replace the edit.
void on_conflict_reload(Root& root);
// "conflict-keep": the file as it is counts as seen; the edit stays pending.
void on_conflict_keep(Root& root);
// "discard": back to the running configuration.
void on_discard(Root& root);
// "status-undo": as Ctrl+Z.
void on_status_undo(Root& root, mv_ui::Context<Root>& cx);
// The page's wheel: the scroll thumb shows.
void on_page_wheel(Root& root, std::string_view page, mv_ui::Instant now);
// A press outside the open menu closes it, unless it lies on the trigger
// (x ≤ px < x + w, the same downwards), whose own press decides.
void on_menu_press_outside(Root& root, mv_ui::Point press);

}  // namespace mv_gui
