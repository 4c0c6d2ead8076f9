#include "mv_base/utf8.hpp"

#include <cstdint>

namespace mv_base {

namespace {

// Length of the sequence a lead byte starts, or 0 for a byte that can't lead.
int sequence_length(uint8_t b) {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// Whether `b` may be the second byte after `lead` (the only position whose
// range depends on the lead byte).
bool valid_second(uint8_t lead, uint8_t b) {
    switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
    }
}

}  // namespace

std::optional<Utf8Error> validate_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t lead = s[i];
        const int len = sequence_length(lead);
        if (len == 1) { ++i; continue; }
        if (len == 0) return Utf8Error{i, 1};
        // Walk the continuation bytes; the maximal subpart ends at the first
        // byte that does not fit.
        for (int k = 1; k < len; ++k) {
            if (i + k >= n) return Utf8Error{i, std::nullopt};
            const uint8_t b = s[i + k];
            const bool fits = k == 1 ? valid_second(lead, b) : (b >= 0x80 && b <= 0xBF);
            if (!fits) return Utf8Error{i, static_cast<size_t>(k)};
        }
        i += static_cast<size_t>(len);
    }
    return std::nullopt;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        auto err = validate_utf8(bytes);
        if (!err) {
            out.append(bytes);
            break;
        }
        out.append(bytes.substr(0, err->valid_up_to));
        append_utf8(out, U'\uFFFD');
        const size_t skip = err->error_len.value_or(bytes.size() - err->valid_up_to);
        bytes.remove_prefix(err->valid_up_to + skip);
    }
    return out;
}

}  // namespace mv_base
