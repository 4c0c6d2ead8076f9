#pragma once

// The Live page's pieces beside its builder (`render_live_page`, pages.hpp):
// one expression row, the "adjusted" marker, and the texts the page shows.

#include <optional>
#include <string_view>

#include "mv_gui/live_filter.hpp"
#include "mv_gui/root_state.hpp"
#include "mv_gui/shell_rows.hpp"
#include "mv_ui/element.hpp"

namespace mv_gui {

inline constexpr std::string_view kEmptyTitle = "Nothing to track yet";
inline constexpr std::string_view kEmptyText =
    "Add your headset or face tracker as a provider. Its values show here as soon as it runs.";
inline constexpr std::string_view kNothingMatches = "Nothing matches.";
inline constexpr std::string_view kSearchGlyph = "\xEE\x9C\xA1";  // U+E721
inline constexpr std::string_view kClearGlyph = "\xEE\x9C\x91";   // U+E711

// The 7 px ring that marks an adjusted value.
mv_ui::Element& marker_dot();

// Whether the row's capability is tracking: the eye capability for eye
// values, pupil dilation, Eye and Brow; the lips' for the rest.
bool row_is_live(const mv_core::TrackingSnapshot& snapshot, mv_core::AdjustChannel first);

// One value row, "row:" and its first channel's name: the name (cut to
// 128 px, with the marker when adjusted), then one bar or a left/right pair.
// A left press toggles the tuner on it; a keyboard click opens it.
mv_ui::Element& render_expression_row(const Root& root, const LiveRow& row, const AdjustedSet& adjusted,
                                      const RootHandle& view);

}  // namespace mv_gui
