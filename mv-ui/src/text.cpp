/*
 * Measures, wraps and truncates text as if every code point had the same advance, and finds the x
 * positions where a caret can stand. Widths in FixedAdvanceMeasurer come from counting the bytes
 * that start a code point, so measuring, truncating and caret placement agree with one another.
 * The general caret_stops in TextMeasurer relies on measure alone and so works for other measurers
 * too.
 */
#include "mv_ui/text.hpp"

#include <algorithm>
#include <cmath>

#include "mv_ui/text_edit.hpp"

namespace mv_ui {

namespace {

// Code points in `s`; malformed bytes count one each.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

}  // namespace

TextMetrics FixedAdvanceMeasurer::measure(std::string_view text, const TextStyle& style,
                                          float max_width) {
    const float adv = advance(style);
    const float line_h = style.line_height_px();
    // Written as a negation so that a NaN width, like an infinite one, means no wrapping.
    if (style.white_space == WhiteSpace::NoWrap || !(max_width < INFINITY)) {
        return {adv * float(code_points(text)), line_h, 1};
    }
    // Greedy breaking at spaces.
    int lines = 1;
    float widest = 0, line = 0;
    std::size_t pos = 0;
    // The bound includes the end, so empty text still goes through once and counts as one line.
    while (pos <= text.size()) {
        std::size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        float word = adv * float(code_points(text.substr(pos, end - pos)));
        // A line's first word is taken whatever its width, so a word wider than max_width
        // overflows and is not split.
        if (line == 0) {
            line = word;
        } else if (line + adv + word <= max_width) {
            line += adv + word;
        } else {
            // The space at a break counts for neither line. With an advance of 10 and a limit of
            // 60, "ab cd efg" reaches 50, and 50 + 10 + 30 is too much: two lines, the widest 50.
            widest = std::max(widest, line);
            line = word;
            ++lines;
        }
        pos = end + 1;
    }
    widest = std::max(widest, line);
    return {widest, line_h * float(lines), lines};
}

// The narrowest width without overflow, which is the longest piece between spaces: "ab cdef g"
// needs 4 advances. Text that may not wrap needs its full width.
float FixedAdvanceMeasurer::min_content_width(std::string_view text, const TextStyle& style) {
    const float adv = advance(style);
    if (style.white_space == WhiteSpace::NoWrap) return adv * float(code_points(text));
    std::size_t widest = 0, pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        widest = std::max(widest, code_points(text.substr(pos, end - pos)));
        pos = end + 1;
    }
    return adv * float(widest);
}

std::string_view FixedAdvanceMeasurer::truncate(std::string_view text, const TextStyle& style,
                                                float width, FrameArena& arena) {
    const float adv = advance(style);
    const std::size_t n = code_points(text);
    // Text that fits comes back as the caller's own view; shortened text lives in the arena. The
    // result must not outlive either.
    if (adv <= 0 || adv * float(n) <= width) return text;
    // Whole code points before the ellipsis, which takes one advance.
    const float room = std::floor(width / adv + 1e-4f) - 1;
    const std::size_t keep = room > 0 ? std::size_t(room) : 0;
    std::size_t bytes = 0, seen = 0;
    while (bytes < text.size()) {
        if ((static_cast<unsigned char>(text[bytes]) & 0xC0) != 0x80) {
            // Stops at the first byte of the first dropped code point, so the bytes of the last
            // one kept stay together.
            if (seen == keep) break;
            ++seen;
        }
        ++bytes;
    }
    return arena.concat(text.substr(0, bytes), "\xE2\x80\xA6");
}

// One stop before the text and one after each code point, so `out` is one longer than their
// number. Each prefix is measured whole, because in general a width need not be the sum of its
// parts; the cost grows with the square of the length.
void TextMeasurer::caret_stops(std::string_view text, const TextStyle& style, std::vector<float>& out) {
    TextStyle line = style;
    line.white_space = WhiteSpace::NoWrap;
    out.clear();
    out.push_back(0);
    for (std::size_t i = 0; i < text.size();) {
        i = next_code_point(text, i);
        out.push_back(measure(text.substr(0, i), line, INFINITY).width);
    }
}

// One pass is enough here, since widths simply add up.
void FixedAdvanceMeasurer::caret_stops(std::string_view text, const TextStyle& style, std::vector<float>& out) {
    const float adv = advance(style);
    out.clear();
    out.push_back(0);
    // Counted as measure counts: every byte that starts a code point.
    float x = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t next = next_code_point(text, i);
        // Stepping and counting differ on malformed text: a stray continuation byte is a step of
        // its own but adds no width. Looking at each byte keeps the last stop equal to the width
        // from measure.
        for (std::size_t k = i; k < next; ++k) {
            if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) x += adv;
        }
        out.push_back(x);
        i = next;
    }
}

}  // namespace mv_ui
