// Wrapping and "…" truncation over arbitrary bytes and widths, with advances
// that vary by code point (0 for some, as for spaces in narrow fonts). Lines
// cover the text in order on code point boundaries; a line of more than one
// code point fits; a cut prefix ends on a boundary and fits with the ellipsis.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "mv_ui/text_layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const float width = float(data[0]) * 0.75f;
    const std::uint8_t seed = data[1];
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    auto advance = [seed](char32_t c) { return float((c * 7 + seed) % 13); };

    std::vector<mv_ui::TextLine> lines;
    mv_ui::wrap_lines(text, width, advance, lines);
    if (lines.empty()) std::abort();
    std::size_t pos = 0;
    for (const mv_ui::TextLine& l : lines) {
        if (l.begin < pos || l.end < l.begin || l.end > text.size()) std::abort();
        if (!mv_ui::is_code_point_start(text, l.begin) || !mv_ui::is_code_point_start(text, l.end)) std::abort();
        const std::string_view s = text.substr(l.begin, l.end - l.begin);
        const float w = mv_ui::run_width(s, advance);
        if (std::fabs(w - l.width) > 1e-2f) std::abort();
        if (mv_ui::count_code_points(s) > 1 && l.width > width + 1e-2f) {
            // Only a single word may overflow, and only by breaking per code point.
            std::abort();
        }
        pos = l.end;
    }

    const float ell = mv_ui::run_width(mv_ui::kEllipsis, advance);
    const std::size_t keep = mv_ui::truncation_point(text, width, ell, advance);
    if (keep > text.size() || !mv_ui::is_code_point_start(text, keep)) std::abort();
    if (keep == text.size()) {
        if (mv_ui::run_width(text, advance) > width + 1e-2f) std::abort();
    } else if (keep > 0 && mv_ui::run_width(text.substr(0, keep), advance) + ell > width + 1e-2f) {
        std::abort();
    }
    return 0;
}
