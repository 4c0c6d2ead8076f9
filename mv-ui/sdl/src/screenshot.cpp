/*
 * Compares a rendered image with a reference PNG and reports a mismatch as an error.
 * check_screenshot drives the rest: it loads the reference through read_png, passes both images to
 * compare_images, and on failure saves the actual image and, when the sizes match, a difference
 * picture through write_png. Images are tightly packed RGBA, four bytes a pixel, throughout. When
 * the update variable is set, the actual image is written as the new reference and nothing is
 * compared.
 */
#include "mv_ui/screenshot.hpp"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace mv_ui {

using mv_base::Error;

mv_base::Result<void> write_png(const RgbaImage& image, const std::filesystem::path& path) {
    // stb gets only a pointer and dimensions, so a buffer shorter than width × height × 4 would be
    // read past its end.
    if (image.width < 1 || image.height < 1 ||
        image.pixels.size() != std::size_t(image.width) * std::size_t(image.height) * 4) {
        return Error::format("writing {}: the image holds no valid pixels", path.string());
    }
    if (!stbi_write_png(path.c_str(), image.width, image.height, 4, image.pixels.data(), image.width * 4)) {
        return Error::format("writing {}: the PNG could not be written", path.string());
    }
    return {};
}

mv_base::Result<RgbaImage> read_png(const std::filesystem::path& path) {
    int w = 0, h = 0, channels = 0;
    // The final 4 makes stb convert every file to RGBA, whatever `channels` reports, so the copy
    // below can count on four bytes a pixel.
    unsigned char* data = stbi_load(path.c_str(), &w, &h, &channels, 4);
    if (!data) {
        return Error::format("reading {}: {}", path.string(), stbi_failure_reason() ? stbi_failure_reason() : "unreadable");
    }
    RgbaImage out;
    out.width = w;
    out.height = h;
    out.pixels.assign(data, data + std::size_t(w) * std::size_t(h) * 4);
    stbi_image_free(data);
    return out;
}

ImageDifference compare_images(const RgbaImage& actual, const RgbaImage& expected, int tolerance) {
    ImageDifference d;
    d.same_size = actual.width == expected.width && actual.height == expected.height &&
                  actual.pixels.size() == expected.pixels.size();
    // Negative dimensions are raised to 0 first, since converting them to size_t would give a huge
    // count.
    d.total = std::size_t(std::max(0, actual.width)) * std::size_t(std::max(0, actual.height));
    if (!d.same_size) {
        // Sizes that differ count every actual pixel as differing and leave `diff` empty.
        d.differing = d.total;
        return d;
    }
    d.diff.width = actual.width;
    d.diff.height = actual.height;
    d.diff.pixels.resize(actual.pixels.size());
    for (std::size_t i = 0; i < d.total; ++i) {
        int worst = 0;
        for (int c = 0; c < 4; ++c) {
            // A pixel is judged by its worst channel, alpha included: with tolerance 2, channel
            // differences of 1, 3, 0 and 0 give 3, so it differs.
            worst = std::max(worst, std::abs(int(actual.pixels[i * 4 + c]) - int(expected.pixels[i * 4 + c])));
        }
        d.worst = std::max(d.worst, worst);
        std::uint8_t* out = &d.diff.pixels[i * 4];
        if (worst > tolerance) {
            ++d.differing;
            out[0] = 255, out[1] = 0, out[2] = 0, out[3] = 255;
        } else {
            // Matching pixels are kept at a quarter of their brightness (200 becomes 50), so the
            // red ones stand out.
            for (int c = 0; c < 3; ++c) out[c] = std::uint8_t(actual.pixels[i * 4 + c] / 4);
            out[3] = 255;
        }
    }
    return d;
}

mv_base::Result<void> check_screenshot(const RgbaImage& actual, const std::filesystem::path& reference,
                                       const std::filesystem::path& out_dir, int tolerance, double max_share) {
    if (const char* update = std::getenv("MIRAVA_UPDATE_SCREENSHOTS"); update && std::string_view(update) == "1") {
        std::error_code ec;
        std::filesystem::create_directories(reference.parent_path(), ec);
        return write_png(actual, reference);
    }
    auto expected = read_png(reference);
    if (!expected) return Error::format("reference {} is missing or unreadable: {}", reference.string(), expected.error().message());
    const ImageDifference d = compare_images(actual, *expected, tolerance);
    if (d.same_size && d.share() <= max_share) return {};
    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    const std::string stem = reference.stem().string();
    const auto actual_path = out_dir / (stem + ".png");
    const auto diff_path = out_dir / (stem + ".diff.png");
    (void)write_png(actual, actual_path);
    // With differing sizes there is no difference picture to save.
    if (d.same_size) (void)write_png(d.diff, diff_path);
    if (!d.same_size) {
        return Error::format("{}: size {}x{}, reference {}x{}; actual kept as {}", stem, actual.width, actual.height,
                             expected->width, expected->height, actual_path.string());
    }
    return Error::format("{}: {} of {} pixels differ by more than {} (worst {}); actual {}, diff {}", stem,
                         d.differing, d.total, tolerance, d.worst, actual_path.string(), diff_path.string());
}

}  // namespace mv_ui
