#pragma once

// The window's left column: the brand, whether the eyes and the lips track
// and from which source, and the list of pages, providers and consumers with
// a coloured dot and one line of state each. Built anew every frame from the
// root view, the running system and the edited configuration; it keeps
// nothing of its own.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "mv_gui/root_state.hpp"
#include "mv_gui/shell_rows.hpp"
#include "mv_core/tracking.hpp"
#include "mv_ui/element.hpp"

namespace mv_gui {

inline constexpr float kSidebarWidth = 232;

inline constexpr std::string_view kNoSource = "No source";
inline constexpr std::string_view kWantsPairingCode = "Wants a pairing code";
inline constexpr std::string_view kNoProvidersYet = "None yet. Add your headset or face tracker.";
inline constexpr std::string_view kNoConsumersYet = "None yet.";

// Texts that providers and peers supply are cut to this many code points
// before layout; the row then cuts what still does not fit at its width.
inline constexpr std::size_t kOneLineLimit = 160;

// The first three metrics as "name value", joined by " · ", in the order
// reported; empty for none.
std::string join_with_middle_dot(std::span<const mv_core::Metric> metrics);

// `text` made fit for one line: invalid UTF-8 becomes U+FFFD, control
// characters and line or paragraph separators become blanks, and after
// `limit` code points the rest gives way to "…". Appends to `out`.
void append_one_line(std::string& out, std::string_view text, std::size_t limit = kOneLineLimit);
std::string one_line(std::string_view text, std::size_t limit = kOneLineLimit);

// The column; an empty element when the root view has no runtime. Reads the
// edited configuration through the controller, hence the mutable root.
mv_ui::Element& render_sidebar(Root& root, const RootHandle& view);

}  // namespace mv_gui
