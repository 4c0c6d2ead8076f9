// The window benchmarks' fonts, loaded once: Inter through fontconfig. When
// no font is found, `measurer()` is null, pages are laid out with the kit's
// stand-in measure, and painting is skipped (`g_fonts` is null).
#pragma once

#include <memory>

#include "mv_ui/fonts.hpp"

namespace {

std::unique_ptr<mv_ui::FontRegistry> g_fonts;
mv_ui::TextMeasurer* measurer() {
    static std::unique_ptr<mv_ui::FontMeasurer> m;
    if (!m) {
        if (auto fonts = mv_ui::FontRegistry::create({})) {
            g_fonts = std::move(*fonts);
            m = std::make_unique<mv_ui::FontMeasurer>(*g_fonts);
        }
    }
    return m.get();
}

}  // namespace
