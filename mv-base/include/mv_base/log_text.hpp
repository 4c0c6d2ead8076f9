#pragma once

// Text that came from outside (a datagram, a peer's document, a name on the
// network) made safe for one log line: a control character could otherwise
// clear the terminal, move the cursor or forge a line of its own.

#include <cstddef>
#include <string>
#include <string_view>

namespace mv_base {

inline constexpr size_t kMaxLoggedTextBytes = 200;

// Control characters below 0x20 and 0x7f, and bytes that are not UTF-8, as
// "\xNN"; the C1 controls (U+0080 to U+009F), the line and paragraph
// separators and the bidirectional embeddings, overrides and isolates as
// "\u{NNNN}". At most `max_bytes` bytes are kept, never cut inside a
// character or an escape, "…" added when cut. The result is valid UTF-8.
std::string log_text(std::string_view text, size_t max_bytes = kMaxLoggedTextBytes);

// Text of several lines for the terminal or the log: each line as
// `log_text` without a bound, the line breaks kept, each followed by
// `continuation` (the log indents continuation lines of a record).
void append_escaped_lines(std::string& out, std::string_view text, std::string_view continuation = {});

}  // namespace mv_base
