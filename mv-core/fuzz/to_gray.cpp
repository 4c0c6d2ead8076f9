#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "mv_core/image.hpp"

namespace {

uint32_t read_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

// Input: width u32, height u32, format u8, output width u8, output height u8,
// flags u8, then the pixel data. Sizes are arbitrary on purpose.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12) return 0;
    const uint32_t width = read_u32(data);
    const uint32_t height = read_u32(data + 4);
    const auto format = static_cast<mv_core::PixelFormat>(data[8]);
    const uint32_t out_width = data[9];
    const uint32_t out_height = data[10];
    const bool mirror = (data[11] & 1) != 0;
    const std::span<const uint8_t> pixels(data + 12, size - 12);

    auto frame = mv_core::to_gray(width, height, format, pixels);
    if (frame) {
        if (!frame->is_consistent() || frame->width != width || frame->height != height) std::abort();
        auto scaled = mv_core::resize_to_unit_floats(*frame, out_width, out_height, mirror);
        if (!scaled || scaled->size() != size_t{out_width} * out_height) std::abort();
        for (float v : *scaled)
            if (!(v >= 0.0f && v <= 1.0f)) std::abort();
    }
    // The raw bytes as a frame of the declared size: refused unless they match.
    auto raw = mv_core::resize_to_unit_floats(pixels, width, height, out_width, out_height, mirror);
    if (raw && uint64_t{width} * height != pixels.size()) std::abort();
    return 0;
}
