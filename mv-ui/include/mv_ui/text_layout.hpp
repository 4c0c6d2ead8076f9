#pragma once

// Line breaking and "…" truncation over any advance function, shared by the
// font measurer (real advances) and the fuzz targets. Text is read as code
// points (invalid bytes count as U+FFFD, one byte each), so every byte
// string lays out and no cut falls inside a code point.

#include <cstddef>
#include <string_view>
#include <vector>

#include "mv_ui/text_edit.hpp"

namespace mv_ui {

inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// One laid-out line: bytes [begin, end) of the text, blanks at a break left
// out; `width` its advance.
struct TextLine {
    std::size_t begin = 0, end = 0;
    float width = 0;
};

inline bool is_break_blank(char32_t c) { return c == ' ' || c == 0x3000; }

template <class Advance>
float run_width(std::string_view text, Advance&& advance) {
    float w = 0;
    for (std::size_t i = 0; i < text.size();) w += advance(decode_utf8(text, i));
    return w;
}

// Greedy breaking: lines break at blanks so that none is wider than
// `max_width`; a word wider than that on its own breaks between code points
// (at least one code point a line). "\n" always breaks. Blanks at a break
// belong to no line.
template <class Advance>
void wrap_lines(std::string_view text, float max_width, Advance&& advance, std::vector<TextLine>& out) {
    out.clear();
    const float limit = max_width + 1e-3f;
    std::size_t para = 0;
    for (;;) {
        std::size_t para_end = text.find('\n', para);
        if (para_end == std::string_view::npos) para_end = text.size();
        TextLine line{para, para, 0};
        bool line_empty = true;
        std::size_t i = para;
        while (i < para_end) {
            // The blanks before the next word, then the word.
            std::size_t j = i;
            float blanks = 0;
            while (j < para_end) {
                std::size_t k = j;
                const char32_t c = decode_utf8(text, k);
                if (!is_break_blank(c)) break;
                blanks += advance(c);
                j = k;
            }
            if (j >= para_end) break;  // blanks at the end of a line take no room
            std::size_t word_end = j;
            float word = 0;
            while (word_end < para_end) {
                std::size_t k = word_end;
                const char32_t c = decode_utf8(text, k);
                if (is_break_blank(c)) break;
                word += advance(c);
                word_end = k;
            }
            if (!line_empty && line.width + blanks + word <= limit) {
                line.width += blanks + word;
                line.end = word_end;
            } else {
                if (!line_empty) out.push_back(line);
                line = {j, j, 0};
                line_empty = true;
                if (word <= limit) {
                    line.width = word;
                    line.end = word_end;
                } else {
                    // Break inside the word at code points.
                    std::size_t p = j;
                    while (p < word_end) {
                        std::size_t k = p;
                        const float a = advance(decode_utf8(text, k));
                        if (!line_empty && line.width + a > limit) {
                            out.push_back(line);
                            line = {p, p, 0};
                        }
                        line.width += a;
                        line.end = k;
                        line_empty = false;
                        p = k;
                    }
                }
            }
            line_empty = false;
            i = word_end;
        }
        out.push_back(line);
        if (para_end >= text.size()) break;
        para = para_end + 1;
    }
}

// How many bytes of `text` to keep before "…" so that both fit `width`:
// the longest prefix of whole code points. `text.size()` when the whole
// text fits without cutting.
template <class Advance>
std::size_t truncation_point(std::string_view text, float width, float ellipsis_width, Advance&& advance) {
    const float limit = width + 1e-3f;
    if (run_width(text, advance) <= limit) return text.size();
    float w = 0;
    std::size_t keep = 0;
    for (std::size_t i = 0; i < text.size();) {
        w += advance(decode_utf8(text, i));
        if (w + ellipsis_width > limit) break;
        keep = i;
    }
    return keep;
}

}  // namespace mv_ui
