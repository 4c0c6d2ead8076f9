#pragma once

// How layout learns the size of text. The real measurer comes with the font
// stack; tests and the headless driver use FixedAdvanceMeasurer.

#include <string_view>
#include <vector>

#include "mv_ui/arena.hpp"
#include "mv_ui/geometry.hpp"
#include "mv_ui/style.hpp"

namespace mv_ui {

struct TextMetrics {
    float width = 0;   // widest line
    float height = 0;  // lines × line height
    int lines = 1;
};

class TextMeasurer {
public:
    virtual ~TextMeasurer() = default;

    // The size of `text` laid out in `style`. With wrapping, lines break at
    // spaces so that none is wider than `max_width` where a break allows
    // (a single word wider than that stays whole).
    virtual TextMetrics measure(std::string_view text, const TextStyle& style, float max_width) = 0;

    // The width of the widest unbreakable piece (the whole text when it
    // does not wrap).
    virtual float min_content_width(std::string_view text, const TextStyle& style) = 0;

    // `text` cut to fit `width` with "…" at its end; the text itself when it
    // fits. The result may point into `arena`.
    virtual std::string_view truncate(std::string_view text, const TextStyle& style, float width,
                                      FrameArena& arena) = 0;

    // The x of every code point boundary of `text` on one line, from 0 at
    // its start to its width at its end (one more entry than code points),
    // as drawn: carets and clicks in text fields use these.
    virtual void caret_stops(std::string_view text, const TextStyle& style, std::vector<float>& out);
};

// Every code point advances by `advance_em` × the font size (0.5 unless
// told otherwise): simple figures that tests can compute by hand.
class FixedAdvanceMeasurer final : public TextMeasurer {
public:
    explicit FixedAdvanceMeasurer(float advance_em = 0.5f) : m_advance_em(advance_em) {}

    TextMetrics measure(std::string_view text, const TextStyle& style, float max_width) override;
    float min_content_width(std::string_view text, const TextStyle& style) override;
    std::string_view truncate(std::string_view text, const TextStyle& style, float width,
                              FrameArena& arena) override;
    void caret_stops(std::string_view text, const TextStyle& style, std::vector<float>& out) override;

    float advance(const TextStyle& style) const { return m_advance_em * style.size; }

private:
    float m_advance_em;
};

}  // namespace mv_ui
