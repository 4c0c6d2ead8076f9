#pragma once

// The passive building blocks: the surfaces pages are drawn on, the frame of
// a text field, the value bar, icon glyphs in the icon font, and the record
// of where an element was laid out in the last frame.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mv_ui/element.hpp"
#include "mv_ui/geometry.hpp"
#include "mv_ui/style.hpp"

namespace mv_gui {

using mv_ui::Element;

// ---- surfaces
Element& card();
Element& inset_panel();
Element& menu_panel();
// Opaque without blur when `opaque_window()` is set; otherwise translucent
// over a backdrop blur, or, while the renderer draws no blur, nearly opaque.
Element& popover_panel();
// The popover fill's alpha: 1 for an opaque window; 184/255 over a drawn
// backdrop blur; else 250/255, so that text behind does not compete with the
// popover's own.
float popover_fill_alpha(bool opaque, bool blur_drawn);
// The popover's fill colour, before its alpha.
inline constexpr mv_ui::Rgba kPopoverFill = mv_ui::rgb(28, 30, 37);
// Whether the renderer draws a backdrop blur behind popovers (not yet).
inline constexpr bool kBackdropBlurDrawn = false;
Element& input_frame(bool focused);
// The same look on an element built elsewhere (a text field's own frame).
Element& input_frame_look(Element& e, bool focused);

// Set once at start-up from the system's transparency setting; read by the
// popover and the window background.
void set_opaque_window(bool opaque);
bool opaque_window();

// A horizontal bar: 0..1 from the left, or -1..1 out of the middle when
// `centred`. A NaN value shows an empty bar on the dim track.
Element& value_bar(float value, bool centred, mv_ui::Rgba fill);

// ---- icons
// The icon font family, chosen once per process on first use: "Segoe Fluent
// Icons" when the Windows font folder holds SegoeIcons.ttf, else "Segoe MDL2
// Assets". A second thread asking meanwhile waits for the first choice.
void init_icon_font();
std::string_view icon_font_family();
// One icon-font character (three UTF-8 bytes) at 12 px, in its parent's colour.
Element& icon_glyph(std::string_view glyph);

// ---- where elements were laid out
struct FrameState {
    mv_ui::Bounds bounds;
    std::uint64_t frame_number = 0;
};

struct FrameStateKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
// Keyed by element id text; entries are replaced, never removed.
using FrameStates = std::unordered_map<std::string, FrameState, FrameStateKeyHash, std::equal_to<>>;

// An invisible child filling its parent inside the border; once laid out it
// stores the parent's box under `key`, stamped with `frame_number` (the
// frame being built).
Element& record_frame_state(const std::shared_ptr<FrameStates>& states, std::uint64_t frame_number,
                            std::string_view key);
Element& record_frame_state(const std::shared_ptr<FrameStates>& states, std::uint64_t frame_number,
                            const std::shared_ptr<const std::string>& key);
// The bounds recorded under `key` in the current or the previous frame.
std::optional<mv_ui::Bounds> lookup_frame_state(const FrameStates& states, std::uint64_t frame_number,
                                                std::string_view key);

}  // namespace mv_gui
