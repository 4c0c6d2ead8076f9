/*
 * Converts raw pixel buffers to 8-bit grey frames and resizes grey pixels to floats in 0..1 by
 * bilinear interpolation, optionally mirrored. The functions ending in _into do the work in a
 * buffer the caller can reuse, and the forms returning an optional wrap them. Dimensions pass
 * through byte_count first, so a size that overflows is refused before any pixel is read.
 */
#include "mv_core/image.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

namespace mv_core {

using namespace mv_base;

namespace {

// width × height × bpp, or nothing when it does not fit in size_t.
std::optional<size_t> byte_count(uint32_t width, uint32_t height, uint32_t bpp) {
    size_t pixels = 0;
    size_t bytes = 0;
    // Each multiplication needs its own check: where size_t has 32 bits, 65536 × 65536 already
    // overflows before bpp is applied.
    if (__builtin_mul_overflow(static_cast<size_t>(width), static_cast<size_t>(height), &pixels))
        return std::nullopt;
    if (__builtin_mul_overflow(pixels, static_cast<size_t>(bpp), &bytes)) return std::nullopt;
    return bytes;
}

// The two source indices to blend along one axis: i1 is weighted by f and i0 by 1 - f.
struct AxisSample {
    uint32_t i0;
    uint32_t i1;
    float f;
};

// Source indices and weight of one output coordinate, in the fixed f32 order
// (multiply, divide, subtract) so results match bit for bit everywhere.
AxisSample axis_sample(uint32_t out_index, uint32_t src_size, uint32_t out_size) {
    // Pixel centres are aligned, hence the two halves. Shrinking 4 to 2, output 0 lands at 0.5 and
    // blends pixels 0 and 1 equally. Enlarging 2 to 4, output 0 lands at -0.25, which the clamps
    // below turn into pixel 0 alone. src_size must not be zero, because src_size - 1 would wrap
    // around.
    const float s = ((static_cast<float>(out_index) + 0.5f) * static_cast<float>(src_size)) /
                        static_cast<float>(out_size) -
                    0.5f;
    const float fl = std::floor(s);
    // Clamped to the last index too: for huge sizes f32 rounding could land past it.
    uint32_t i0 = fl <= 0.0f ? 0u : static_cast<uint32_t>(std::min(fl, static_cast<float>(src_size - 1)));
    i0 = std::min(i0, src_size - 1);
    // At the last pixel both indices are the same, so the weight no longer matters.
    const uint32_t i1 = std::min(i0 + 1, src_size - 1);
    const float f = std::clamp(s - static_cast<float>(i0), 0.0f, 1.0f);
    return {i0, i1, f};
}

const std::array<float, 256>& unit_table() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<float>(i) / 255.0f;
        return t;
    }();
    return table;
}

}  // namespace

std::string FrameFormat::name() const {
    switch (m_byte) {
    case Raw: return "Raw";
    case Jpeg: return "Jpeg";
    default: return fmt::format("Other({})", m_byte);
    }
}

// Dimensions whose product overflows count as inconsistent, while a zero-sized frame with no
// pixels is consistent.
bool GrayFrame::is_consistent() const {
    const auto n = byte_count(width, height, 1);
    return n && *n == pixels.size();
}

// These sizes have to agree with the strides used in to_gray_into, since the length check there
// relies on them.
uint32_t bytes_per_pixel(PixelFormat format) {
    switch (format) {
    case PixelFormat::Rgb24: return 3;
    case PixelFormat::FourByteSecond: return 4;
    case PixelFormat::TwoByteFirst:
    case PixelFormat::TwoByteSecond:
    case PixelFormat::TwoByteFirstB: return 2;
    default: return 1;
    }
}

// Data may be longer than needed, and the surplus is ignored. Input refused by the checks leaves
// out as it was. The data must not point into out.pixels, which the resize can reallocate.
bool to_gray_into(GrayFrame& out, uint32_t width, uint32_t height, PixelFormat format,
                  std::span<const uint8_t> data) {
    if (width == 0 || height == 0) return false;
    const uint32_t bpp = bytes_per_pixel(format);
    const auto needed = byte_count(width, height, bpp);
    if (!needed || data.size() < *needed) return false;
    const size_t n = *needed / bpp;
    // n ≤ data.size(), so the buffer is no larger than memory already held.
    out.pixels.resize(n);
    uint8_t* dst = out.pixels.data();
    const uint8_t* src = data.data();
    switch (format) {
    case PixelFormat::Rgb24:
        for (size_t i = 0; i < n; ++i, src += 3) {
            // The weights add up to 256, so the shift divides by their sum: white stays 255, and
            // pure red gives 77 × 255 >> 8 = 76.
            const unsigned grey = (77u * src[0] + 150u * src[1] + 29u * src[2]) >> 8;
            dst[i] = static_cast<uint8_t>(grey);
        }
        break;
    case PixelFormat::FourByteSecond:
        for (size_t i = 0; i < n; ++i) dst[i] = src[i * 4 + 1];
        break;
    case PixelFormat::TwoByteFirst:
    case PixelFormat::TwoByteFirstB:
        for (size_t i = 0; i < n; ++i) dst[i] = src[i * 2];
        break;
    case PixelFormat::TwoByteSecond:
        for (size_t i = 0; i < n; ++i) dst[i] = src[i * 2 + 1];
        break;
    default: std::copy_n(src, n, dst); break;
    }
    out.width = width;
    out.height = height;
    return true;
}

std::optional<GrayFrame> to_gray(uint32_t width, uint32_t height, PixelFormat format,
                                 std::span<const uint8_t> data) {
    GrayFrame frame;
    if (!to_gray_into(frame, width, height, format, data)) return std::nullopt;
    return frame;
}

// The pixel count must match the dimensions exactly here, with no surplus allowed. Every failure
// returns false with out empty.
bool resize_to_unit_floats_into(std::vector<float>& out, std::span<const uint8_t> pixels, uint32_t width,
                                uint32_t height, uint32_t out_width, uint32_t out_height, bool mirror) {
    const auto src_count = byte_count(width, height, 1);
    const auto out_count = byte_count(out_width, out_height, sizeof(float));
    if (!src_count || *src_count != pixels.size() || !out_count) {
        out.clear();
        return false;
    }
    try {
        // The count was checked in bytes and is turned back into elements. A request that fits in
        // size_t can still be more than the vector or memory allows, so both exceptions become a
        // plain failure.
        out.assign(*out_count / sizeof(float), 0.0f);
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    } catch (const std::length_error&) {
        out.clear();
        return false;
    }
    // An empty source is not an error: the output keeps its requested size and stays all zeros.
    // Leaving here also keeps zero sizes away from axis_sample.
    if (out_width == 0 || width == 0 || height == 0) return true;

    const auto& t = unit_table();
    // Column samples once per call; thread-local so the hot path reuses them.
    thread_local std::vector<AxisSample> columns;
    try {
        columns.resize(out_width);
    } catch (const std::exception&) {
        out.clear();
        return false;
    }
    for (uint32_t x = 0; x < out_width; ++x) {
        AxisSample c = axis_sample(x, width, out_width);
        // Mirroring flips the source indices and leaves the weight alone, since f still belongs to
        // i1. With a width of 4, the pair 0 and 1 becomes 3 and 2.
        if (mirror) {
            c.i0 = width - 1 - c.i0;
            c.i1 = width - 1 - c.i1;
        }
        columns[x] = c;
    }
    float* dst = out.data();
    for (uint32_t y = 0; y < out_height; ++y) {
        const AxisSample r = axis_sample(y, height, out_height);
        // Widening before the multiplication keeps the row offset from wrapping in 32 bits.
        const uint8_t* row0 = pixels.data() + static_cast<size_t>(r.i0) * width;
        const uint8_t* row1 = pixels.data() + static_cast<size_t>(r.i1) * width;
        const float fy = r.f;
        for (uint32_t x = 0; x < out_width; ++x) {
            const AxisSample& c = columns[x];
            const float fx = c.f;
            const float top = (1.0f - fx) * t[row0[c.i0]] + fx * t[row0[c.i1]];
            const float bottom = (1.0f - fx) * t[row1[c.i0]] + fx * t[row1[c.i1]];
            *dst++ = (1.0f - fy) * top + fy * bottom;
        }
    }
    return true;
}

std::optional<std::vector<float>> resize_to_unit_floats(std::span<const uint8_t> pixels, uint32_t width,
                                                        uint32_t height, uint32_t out_width,
                                                        uint32_t out_height, bool mirror) {
    std::vector<float> out;
    if (!resize_to_unit_floats_into(out, pixels, width, height, out_width, out_height, mirror))
        return std::nullopt;
    return out;
}

std::optional<std::vector<float>> resize_to_unit_floats(const GrayFrame& frame, uint32_t out_width,
                                                        uint32_t out_height, bool mirror) {
    return resize_to_unit_floats(frame.pixels, frame.width, frame.height, out_width, out_height, mirror);
}

}  // namespace mv_core
