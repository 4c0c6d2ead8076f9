#pragma once

// Flex layout of an element tree, in floats and deterministic: the same tree
// and viewport always give the same bounds. Sizes are border-box sizes
// (padding and border inside the width). What is supported: row and column
// direction, wrap with separate row and column gaps, grow, shrink and basis
// (0 and 0 % included), min and max sizes, the automatic minimum size of
// flex items (their min-content size unless their overflow is not visible or
// a minimum is given), padding, margins (negative included), align items and
// self (start, center, end, stretch), justify (start, center, end, space
// between, around, evenly), relative offsets and absolute placement against
// the parent's padding box, text leaves sized at the width offered.
//
// A length that is not finite (a caller's division by zero) counts as 0 and
// is logged once per process.

#include <cstdint>
#include <memory>

#include "mv_ui/arena.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/geometry.hpp"
#include "mv_ui/text.hpp"

namespace mv_ui {

// Lays `root` out in a window of `viewport` logical pixels; the root fills
// the window in each axis where its own size is auto. Resolves the inherited
// text style on the way. Afterwards every element's bounds() holds its
// border box in window pixels.
void lay_out(Element& root, Size viewport, TextMeasurer& measurer, FrameArena& arena);

// The same, keeping its working memory between calls so that a warm frame
// allocates nothing.
class Layouter {
public:
    Layouter();
    ~Layouter();
    Layouter(const Layouter&) = delete;
    Layouter& operator=(const Layouter&) = delete;

    void lay_out(Element& root, Size viewport, TextMeasurer& measurer, FrameArena& arena);

    struct Scratch;  // defined with the engine

private:
    std::unique_ptr<Scratch> m_scratch;
};

// Calls every layout callback of the tree, parents before children, with the
// element's bounds and `frame_number`.
void notify_layout(Element& root, std::uint64_t frame_number);

}  // namespace mv_ui
