#pragma once

// Text that came from outside (a datagram, a peer's document, a name on the
// network) made safe for one log line: a control character could otherwise
// clear the terminal, move the cursor or forge a line of its own.

#include <cstddef>
#include <string>
#include <string_view>

namespace mv_base {

inline constexpr size_t kMaxLoggedTextBytes = 200;

// Control characters (below 0x20, and 0x7f) as "\xNN"; at most `max_bytes`
// bytes kept, never cut inside a character or an escape, "…" added when cut.
// Bytes that are not valid UTF-8 pass unchanged: the log writer replaces them.
std::string log_text(std::string_view text, size_t max_bytes = kMaxLoggedTextBytes);

}  // namespace mv_base
