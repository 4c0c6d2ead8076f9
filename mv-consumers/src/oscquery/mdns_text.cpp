#include "oscquery/mdns_text.hpp"

#include <cstring>

namespace mv_consumers::oscquery {

namespace {

// Length of the sequence a lead byte starts, or 0 for a byte that can't lead.
size_t sequence_length(uint8_t b) {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// Whether `b` may follow `lead` as the second byte; later bytes are any of 0x80–0xBF.
bool valid_second(uint8_t lead, uint8_t b) {
    switch (lead) {
        case 0xE0: return b >= 0xA0 && b <= 0xBF;
        case 0xED: return b >= 0x80 && b <= 0x9F;
        case 0xF0: return b >= 0x90 && b <= 0xBF;
        case 0xF4: return b >= 0x80 && b <= 0x8F;
        default: return b >= 0x80 && b <= 0xBF;
    }
}

bool is_ascii(std::span<const uint8_t> bytes) {
    uint8_t any = 0;
    for (uint8_t b : bytes) any |= b;
    return any < 0x80;
}

}  // namespace

void append_lossy_utf8(std::string& out, std::span<const uint8_t> bytes) {
    if (is_ascii(bytes)) {
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return;
    }
    // Replacing never takes more than three bytes per input byte.
    const size_t base = out.size();
    out.resize(base + 3 * bytes.size());
    char* w = out.data() + base;
    const size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
        const uint8_t lead = bytes[i];
        if (lead < 0x80) {
            *w++ = static_cast<char>(lead);
            ++i;
            continue;
        }
        const size_t len = sequence_length(lead);
        size_t k = 1;
        if (len > 0) {
            for (; k < len && i + k < n; ++k) {
                const uint8_t b = bytes[i + k];
                if (!(k == 1 ? valid_second(lead, b) : (b >= 0x80 && b <= 0xBF))) break;
            }
        }
        if (len > 0 && k == len) {
            std::memcpy(w, bytes.data() + i, len);
            w += len;
        } else {
            std::memcpy(w, "\xEF\xBF\xBD", 3);
            w += 3;
        }
        // An invalid lead is one byte; a broken sequence is as long as its
        // valid start; one cut off at the end takes the rest.
        i += len == 0 ? 1 : k;
    }
    out.resize(static_cast<size_t>(w - out.data()));
}

}  // namespace mv_consumers::oscquery
