// Compiled with AVX2 enabled; called only when the CPU has it.
#include <immintrin.h>

#include "engines/sranipal_median.hpp"

namespace mv_providers::sranipal_median {
namespace {

struct Avx2 {
    using V = __m256i;
    static constexpr uint32_t kWidth = 32;
    static V load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store(uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static V min(V a, V b) { return _mm256_min_epu8(a, b); }
    static V max(V a, V b) { return _mm256_max_epu8(a, b); }
};

}  // namespace

void row_avx2(const Rows& rows, uint8_t* out, uint32_t width) { median_row<Avx2>(rows, out, width); }

}  // namespace mv_providers::sranipal_median
