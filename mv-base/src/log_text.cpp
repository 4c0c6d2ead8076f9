#include "mv_base/log_text.hpp"


namespace mv_base {

std::string log_text(std::string_view text, size_t max_bytes) {
    std::string out;
    out.reserve(text.size() < max_bytes ? text.size() : max_bytes);
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::string_view piece;
        char escaped[4] = {'\\', 'x', 0, 0};
        if (byte < 0x20 || byte == 0x7f) {
            constexpr char kHex[] = "0123456789abcdef";
            escaped[2] = kHex[byte >> 4];
            escaped[3] = kHex[byte & 0xf];
            piece = std::string_view(escaped, 4);
        } else {
            size_t n = 1;
            while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
            piece = text.substr(i, n);
            i += n - 1;
        }
        if (out.size() + piece.size() > max_bytes) {
            out += "\u2026";
            break;
        }
        out += piece;
    }
    return out;
}

}  // namespace mv_base
