/*
 * Instantiates the shared median_row template for 16 pixels at a time with SSE2 and for one pixel
 * at a time in plain C++, and gives each version a plain function that row_kernel can return as a
 * pointer.
 */
#include <emmintrin.h>

#include "engines/sranipal_median.hpp"

namespace mv_providers::sranipal_median {
namespace {

struct Sse2 {
    using V = __m128i;
    static constexpr uint32_t kWidth = 16;
    // Unaligned, since rows come from byte vectors that promise no 16-byte alignment.
    static V load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void store(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static V min(V a, V b) { return _mm_min_epu8(a, b); }
    static V max(V a, V b) { return _mm_max_epu8(a, b); }
};

struct Portable {
    using V = uint8_t;
    static constexpr uint32_t kWidth = 1;
    static V load(const uint8_t* p) { return *p; }
    static void store(uint8_t* p, V v) { *p = v; }
    static V min(V a, V b) { return a < b ? a : b; }
    static V max(V a, V b) { return a < b ? b : a; }
};

}  // namespace

void row_sse2(const Rows& rows, uint8_t* out, uint32_t width) { median_row<Sse2>(rows, out, width); }
void row_portable(const Rows& rows, uint8_t* out, uint32_t width) { median_row<Portable>(rows, out, width); }

}  // namespace mv_providers::sranipal_median
