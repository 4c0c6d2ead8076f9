// Any frame shape and buffer through the SRanipal-net preprocessing: short,
// empty and zero-sided frames included. Nothing may crash or read outside
// the buffer, every kernel gives the same values, and they are all in 0..1.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mv_providers/engines/sranipal_net.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mv_providers;
    if (size < 5) return 0;
    // Sides up to 1023 × 511, so a frame stays small; the buffer is whatever
    // follows, however long.
    const uint32_t width = (uint32_t{data[0]} | uint32_t{data[1]} << 8) & 0x3FF;
    const uint32_t height = (uint32_t{data[2]} | uint32_t{data[3]} << 8) & 0x1FF;
    const auto input = static_cast<SranipalInput>(data[4] % 3);
    const bool mirror = (data[4] & 0x80) != 0;
    mv_core::GrayFrame frame{std::vector<uint8_t>(data + 5, data + size), width, height};

    static SranipalScratch scratch;
    static std::array<float, kSranipalInputValues> fast;
    static std::array<float, kSranipalInputValues> portable;
    prepare_input(frame, input, mirror, fast, scratch, SranipalKernels::Fast);
    prepare_input(frame, input, mirror, portable, scratch, SranipalKernels::Portable);
    require(fast == portable);
    for (float v : fast) require(v >= 0.0f && v <= 1.0f);
    return 0;
}
