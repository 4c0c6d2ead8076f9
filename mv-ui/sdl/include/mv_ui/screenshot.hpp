#pragma once

// Screenshots as PNG files and their comparison with reference images under
// a tolerance: the pixel tests of the window run under Xvfb with Mesa's
// software OpenGL, whose anti-aliasing may differ from a reference by a few
// levels here and there.

#include <cstdint>
#include <filesystem>
#include <string>

#include "mv_base/result.hpp"
#include "mv_ui/paint.hpp"

namespace mv_ui {

mv_base::Result<void> write_png(const RgbaImage& image, const std::filesystem::path& path);
mv_base::Result<RgbaImage> read_png(const std::filesystem::path& path);

struct ImageDifference {
    bool same_size = false;
    std::size_t differing = 0;   // pixels with a channel off by more than the tolerance
    std::size_t total = 0;
    int worst = 0;               // largest channel difference seen
    RgbaImage diff;              // differing pixels red over a faded copy of the actual image
    double share() const { return total ? double(differing) / double(total) : 1.0; }
};

// Compares per pixel and channel: a pixel differs when any channel is off
// by more than `tolerance` (0..255).
ImageDifference compare_images(const RgbaImage& actual, const RgbaImage& expected, int tolerance);

// Compares `actual` with the reference PNG `reference`: passes when at most
// `max_share` of the pixels differ by more than `tolerance`. On failure the
// actual image and the diff are written beside `out_dir`/<name>.png and
// <name>.diff.png and the error names them. With MIRAVA_UPDATE_SCREENSHOTS=1
// in the environment the reference is rewritten instead.
mv_base::Result<void> check_screenshot(const RgbaImage& actual, const std::filesystem::path& reference,
                                       const std::filesystem::path& out_dir, int tolerance = 8,
                                       double max_share = 0.005);

}  // namespace mv_ui
