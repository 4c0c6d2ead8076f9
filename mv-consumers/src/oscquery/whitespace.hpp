#pragma once

// White space as peers' texts may hold it: the Unicode White_Space set, read
// from valid UTF-8 (callers decode or check the text first).

#include <cstddef>
#include <string_view>
#include <vector>

namespace mv_consumers::oscquery::detail {

// The length of the white-space character at the start of `s`, or 0.
inline size_t white_space_at(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (b0 < 0x80) return 0;
    if (b0 == 0xC2 && s.size() >= 2) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;  // U+0085, U+00A0
    }
    if (s.size() < 3) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    return 0;
}

// The length of the white-space character that ends `s`, or 0.
inline size_t white_space_before_end(std::string_view s) {
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len)
        if (white_space_at(s.substr(s.size() - len)) == len) return len;
    return 0;
}

inline std::string_view trim_white_space(std::string_view s) {
    while (size_t n = white_space_at(s)) s.remove_prefix(n);
    while (size_t n = white_space_before_end(s)) s.remove_suffix(n);
    return s;
}

// The pieces between runs of white space, none of them empty.
inline std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    size_t i = 0;
    while (i < s.size()) {
        if (const size_t n = white_space_at(s.substr(i))) {
            if (i > start) pieces.push_back(s.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    if (i > start) pieces.push_back(s.substr(start, i - start));
    return pieces;
}

// A decimal number with an optional leading "+", no larger than `max`.
inline bool parse_decimal(std::string_view s, unsigned long max, unsigned long& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    unsigned long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > max) return false;
    }
    out = value;
    return true;
}

}  // namespace mv_consumers::oscquery::detail
