#include "mv_base/log_text.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "mv_base/utf8.hpp"

namespace mv_base {

namespace {

// Beyond the C0 controls: the C1 controls (a terminal takes U+009B as CSI
// and U+0085 as a line break), the line and paragraph separators, and the
// bidirectional embeddings, overrides and isolates, which would turn the
// rest of the line around.
bool needs_escape(char32_t c) {
    return (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

std::string_view byte_escape(unsigned char byte, char (&buf)[16]) {
    constexpr char kHex[] = "0123456789abcdef";
    buf[0] = '\\';
    buf[1] = 'x';
    buf[2] = kHex[byte >> 4];
    buf[3] = kHex[byte & 0xf];
    return std::string_view(buf, 4);
}

// Appends the escaped `text`, at most `max_bytes` of it, to `out`.
void append_log_text(std::string& out, std::string_view text, size_t max_bytes) {
    const size_t base = out.size();
    char escaped[16];
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::string_view piece;
        if (byte < 0x80) {
            piece = byte < 0x20 || byte == 0x7f ? byte_escape(byte, escaped) : text.substr(i, 1);
            i += 1;
        } else if (char32_t c = 0; const size_t n = utf8_sequence_at(text, i, c)) {
            if (needs_escape(c)) {
                const auto end = fmt::format_to_n(escaped, sizeof escaped, "\\u{{{:x}}}", static_cast<uint32_t>(c));
                piece = std::string_view(escaped, end.size);
            } else {
                piece = text.substr(i, n);
            }
            i += n;
        } else {
            // Not UTF-8: shown as the byte it is, so a terminal that reads
            // single bytes (Latin-1) never sees a raw 0x9b.
            piece = byte_escape(byte, escaped);
            i += 1;
        }
        if (out.size() - base + piece.size() > max_bytes) {
            out += "\u2026";
            break;
        }
        out += piece;
    }
}

}  // namespace

std::string log_text(std::string_view text, size_t max_bytes) {
    std::string out;
    out.reserve(text.size() < max_bytes ? text.size() : max_bytes);
    append_log_text(out, text, max_bytes);
    return out;
}

void append_escaped_lines(std::string& out, std::string_view text, std::string_view continuation) {
    for (size_t start = 0;;) {
        const size_t nl = std::min(text.find('\n', start), text.size());
        append_log_text(out, text.substr(start, nl - start), std::numeric_limits<size_t>::max());
        if (nl == text.size()) break;
        out += '\n';
        out += continuation;
        start = nl + 1;
    }
}

}  // namespace mv_base
