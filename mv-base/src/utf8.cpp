/*
 * Checks, decodes, encodes and repairs UTF-8 held in byte strings, and trims Unicode white space
 * from both ends of a text. The validator, the single-sequence decoder and the lossy copy share
 * the same two byte-range helpers, so they agree on what is well formed. Trimming goes through a
 * looser decoder of its own that does not check continuation bytes. No state is kept between
 * calls.
 */
#include "mv_base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace mv_base {

namespace {

// Length of the sequence a lead byte starts, or 0 for a byte that can't lead.
int sequence_length(uint8_t b) {
    // 0xC0 and 0xC1 get 0 because they could only start an overlong form of an ASCII character,
    // and bytes above 0xF4 because they would lead past U+10FFFF.
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// Whether `b` may be the second byte after `lead` (the only position whose
// range depends on the lead byte).
bool valid_second(uint8_t lead, uint8_t b) {
    // The narrowed ranges keep out overlong forms (after E0 and F0), surrogates (after ED) and
    // values above U+10FFFF (after F4). For example ED A0 80 would decode to U+D800, and is
    // refused at A0.
    switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
    }
}

}  // namespace

// Stops at the first malformed sequence and gives its offset and the length of its valid start.
// For "a", E2, 28 the 28 fails at k = 1, so the result is offset 1, length 1.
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
            // Everything up to the end fitted, so the text is cut off rather than wrong: E2 82
            // alone gives offset 0 and no length, and more input could still complete it.
            if (i + k >= n) return Utf8Error{i, std::nullopt};
            const uint8_t b = s[i + k];
            const bool fits = k == 1 ? valid_second(lead, b) : (b >= 0x80 && b <= 0xBF);
            if (!fits) return Utf8Error{i, static_cast<size_t>(k)};
        }
        i += static_cast<size_t>(len);
    }
    return std::nullopt;
}

// Returns the length of the sequence at `at`, or 0 past the end and for a malformed or cut-off
// one; `cp` is written only on success.
size_t utf8_sequence_at(std::string_view text, size_t at, char32_t& cp) {
    if (at >= text.size()) return 0;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data()) + at;
    const size_t left = text.size() - at;
    const int len = sequence_length(s[0]);
    if (len == 0 || static_cast<size_t>(len) > left) return 0;
    if (len == 1) {
        cp = s[0];
        return 1;
    }
    // The shift leaves just the payload bits of the lead: 0x1F, 0x0F or 0x07 for two, three or
    // four bytes. E2 82 AC goes 0x2, 0x82, 0x20AC.
    char32_t c = s[0] & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        const uint8_t b = s[k];
        if (!(k == 1 ? valid_second(s[0], b) : (b >= 0x80 && b <= 0xBF))) return 0;
        c = c << 6 | (b & 0x3F);
    }
    cp = c;
    return static_cast<size_t>(len);
}

// The range is not checked here, so the caller must pass a Unicode scalar value.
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
    append_utf8_lossy(out, bytes);
    return out;
}

// `bytes` must not view into `out`: the source pointer is taken before the resize, which may move
// the buffer.
void append_utf8_lossy(std::string& out, std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    uint8_t any = 0;
    for (size_t i = 0; i < n; ++i) any |= s[i];
    if (any < 0x80) {
        out.append(bytes);
        return;
    }
    // Written in place: a replacement never takes more than three bytes per
    // input byte.
    const size_t base = out.size();
    out.resize(base + 3 * n);
    char* w = out.data() + base;
    for (size_t i = 0; i < n;) {
        const uint8_t lead = s[i];
        if (lead < 0x80) {
            *w++ = static_cast<char>(lead);
            ++i;
            continue;
        }
        const size_t len = static_cast<size_t>(sequence_length(lead));
        // Counts the bytes accepted so far, the lead included. For E2 82 41 it stops at 2: one
        // U+FFFD stands for both bytes, and 41 is read next as "A".
        size_t k = 1;
        if (len > 0) {
            for (; k < len && i + k < n; ++k) {
                const uint8_t b = s[i + k];
                if (!(k == 1 ? valid_second(lead, b) : (b >= 0x80 && b <= 0xBF))) break;
            }
        }
        if (len > 0 && k == len) {
            std::memcpy(w, s + i, len);
            w += len;
        } else {
            std::memcpy(w, "\xEF\xBF\xBD", 3);
            w += 3;
        }
        // An invalid lead is one byte; a broken sequence is as long as its
        // valid start; one cut off by the end takes the rest.
        i += len == 0 ? 1 : k;
    }
    out.resize(static_cast<size_t>(w - out.data()));
}

namespace {

// `s` must not be empty. A lead byte without enough bytes after it, or one that can't lead, reads
// as U+FFFD of length 1, which is no space and so ends a trim.
char32_t first_code_point(std::string_view s, size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    auto cont = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k]) & 0x3F); };
    if (b0 < 0x80) { len = 1; return b0; }
    if ((b0 & 0xE0) == 0xC0 && s.size() >= 2) { len = 2; return ((b0 & 0x1F) << 6) | cont(1); }
    if ((b0 & 0xF0) == 0xE0 && s.size() >= 3) { len = 3; return ((b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2); }
    if ((b0 & 0xF8) == 0xF0 && s.size() >= 4) {
        len = 4;
        return ((b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    }
    len = 1;
    return 0xFFFD;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    while (!text.empty()) {
        size_t len = 0;
        if (!is_unicode_space(first_code_point(text, len))) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last code point.
        size_t start = text.size() - 1;
        // Looks at the last four bytes at most, the longest sequence there is. With "a" E3 80 80
        // it stops at E3, which decodes to the space U+3000 and is removed whole.
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        size_t len = 0;
        const char32_t c = first_code_point(text.substr(start), len);
        // A sequence that ends before the text does leaves stray continuation bytes behind it, so
        // nothing more is trimmed.
        if (start + len != text.size() || !is_unicode_space(c)) break;
        text.remove_suffix(len);
    }
    return text;
}


}  // namespace mv_base
