#pragma once

// The 5 × 5 median as a fixed network of byte-wise minimum and maximum
// operations, run on as many pixels at once as the vector type holds. Each
// kernel lives in a file compiled for its instruction set; everything here
// has internal linkage so no copy built for one set is shared with another.

#include <cstddef>
#include <cstdint>

namespace mv_providers::sranipal_median {

// Five padded source rows: two copies of the first pixel in front, then the
// row, then copies of the last pixel, readable 32 bytes past column W + 3.
using PaddedRows = const uint8_t* const*;

void row_sse2(PaddedRows rows, uint8_t* out, uint32_t width);
void row_avx2(PaddedRows rows, uint8_t* out, uint32_t width);
void row_portable(PaddedRows rows, uint8_t* out, uint32_t width);

namespace {

// The 13th smallest of `v[0..24]` by forgetful selection: hold 14 values,
// drop the smallest and the largest (neither can be the median of what is
// left), take in the next value, until three are left; their median is the
// answer. `Ops` gives min and max of the vector type.
template <class Ops>
inline typename Ops::V median25(typename Ops::V* v) {
    using V = typename Ops::V;
    V* a = v;  // the held values are a[0 .. k-1]; v[next..24] are still to come
    size_t k = 14;
    size_t next = 14;
    while (true) {
        for (size_t i = 1; i < k; ++i) {
            const V lo = Ops::min(a[0], a[i]);
            a[i] = Ops::max(a[0], a[i]);
            a[0] = lo;
        }
        for (size_t i = 1; i + 1 < k; ++i) {
            const V hi = Ops::max(a[i], a[k - 1]);
            a[i] = Ops::min(a[i], a[k - 1]);
            a[k - 1] = hi;
        }
        // Drop a[0] and a[k-1]; move the next value into a[k-1]'s place and
        // start the held set at a[1].
        if (next == 25) break;
        a[k - 1] = v[next++];
        ++a;
        k -= 1;
        if (k == 3) break;
    }
    // Three values left (a[0..2]) once all 25 are in.
    const V lo = Ops::min(a[0], a[1]);
    const V hi = Ops::max(a[0], a[1]);
    return Ops::max(lo, Ops::min(hi, a[2]));
}

template <class Ops>
inline void median_row(PaddedRows rows, uint8_t* out, uint32_t width) {
    using V = typename Ops::V;
    constexpr uint32_t n = Ops::kWidth;
    V v[25];
    uint32_t x = 0;
    for (; x + n <= width; x += n) {
        for (size_t r = 0; r < 5; ++r)
            for (size_t d = 0; d < 5; ++d) v[r * 5 + d] = Ops::load(rows[r] + x + d);
        Ops::store(out + x, median25<Ops>(v));
    }
    if (x < width) {
        uint8_t tail[32];
        for (size_t r = 0; r < 5; ++r)
            for (size_t d = 0; d < 5; ++d) v[r * 5 + d] = Ops::load(rows[r] + x + d);
        Ops::store(tail, median25<Ops>(v));
        for (uint32_t i = 0; x + i < width; ++i) out[x + i] = tail[i];
    }
}

}  // namespace
}  // namespace mv_providers::sranipal_median
