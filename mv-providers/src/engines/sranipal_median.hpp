#pragma once

// The 5 × 5 median as a fixed network of byte-wise minimum and maximum
// operations, run on as many pixels at once as the vector type holds. Each
// kernel lives in a file compiled for its instruction set; everything here
// has internal linkage so no copy built for one set is shared with another.
//
// The network: sort each source column of five (shared by the five outputs
// that see it), then within each rank keep only the values that can still be
// the median of the 5 × 5 block once it is sorted both ways (13 of 25; six
// are surely below it and six surely above), and take the median of those 13
// by forgetful selection.

#include <cstddef>
#include <cstdint>

namespace mv_providers::sranipal_median {

// Five padded source rows: two copies of the first pixel in front, then the
// row, then copies of the last pixel, readable 36 bytes past column W − 1.
// `sorted` is room for five rows of `pitch` bytes (pitch ≥ W + 36).
struct Rows {
    const uint8_t* const* padded;
    uint8_t* sorted;
    size_t pitch;
};

void row_sse2(const Rows& rows, uint8_t* out, uint32_t width);
void row_avx2(const Rows& rows, uint8_t* out, uint32_t width);
void row_portable(const Rows& rows, uint8_t* out, uint32_t width);

namespace {

template <class Ops>
inline void exchange(typename Ops::V& lo, typename Ops::V& hi) {
    const typename Ops::V t = Ops::min(lo, hi);
    hi = Ops::max(lo, hi);
    lo = t;
}

// Moves the smallest of a[0..n-1] to a[0].
template <class Ops>
inline void min_first(typename Ops::V* a, size_t n) {
    for (size_t i = 1; i < n; ++i) exchange<Ops>(a[0], a[i]);
}
// Moves the largest of a[0..n-1] to a[n-1].
template <class Ops>
inline void max_last(typename Ops::V* a, size_t n) {
    for (size_t i = 0; i + 1 < n; ++i) exchange<Ops>(a[i], a[n - 1]);
}

// The median of the odd count N of values in v (which it reorders): hold
// (N + 3) / 2 values, drop the smallest and the largest (neither can be the
// median of what is left), take in the next value, until three are left.
template <class Ops, size_t N>
inline typename Ops::V median_of(typename Ops::V* v) {
    using V = typename Ops::V;
    V* a = v;
    size_t k = (N + 3) / 2;
    size_t next = k;
    while (k > 3 || next < N) {
        min_first<Ops>(a, k);
        max_last<Ops>(a + 1, k - 1);
        a[k - 1] = v[next++];
        ++a;
        --k;
    }
    const V lo = Ops::min(a[0], a[1]);
    const V hi = Ops::max(a[0], a[1]);
    return Ops::max(lo, Ops::min(hi, a[2]));
}

template <class Ops>
inline void sort5(typename Ops::V* a) {
    constexpr int kNet[9][2] = {{0, 1}, {3, 4}, {2, 4}, {2, 3}, {0, 3}, {0, 2}, {1, 4}, {1, 3}, {1, 2}};
    for (const auto& p : kNet) exchange<Ops>(a[p[0]], a[p[1]]);
}

template <class Ops>
inline void median_row(const Rows& rows, uint8_t* out, uint32_t width) {
    using V = typename Ops::V;
    constexpr uint32_t n = Ops::kWidth;
    // Columns sorted top to bottom: sorted row r holds each column's rank r.
    for (size_t c = 0; c < size_t{width} + 4; c += n) {
        V col[5];
        for (size_t r = 0; r < 5; ++r) col[r] = Ops::load(rows.padded[r] + c);
        sort5<Ops>(col);
        for (size_t r = 0; r < 5; ++r) Ops::store(rows.sorted + r * rows.pitch + c, col[r]);
    }
    auto block = [&](uint32_t x) {
        V m[5][5];
        for (size_t r = 0; r < 5; ++r)
            for (size_t d = 0; d < 5; ++d) m[r][d] = Ops::load(rows.sorted + r * rows.pitch + x + d);
        V c[13];
        // Rank 0: the two largest. Rank 1: the three largest. Rank 2: all but
        // the smallest and the largest. Rank 3: the three smallest. Rank 4:
        // the two smallest.
        max_last<Ops>(m[0], 5);
        max_last<Ops>(m[0], 4);
        c[0] = m[0][3], c[1] = m[0][4];
        min_first<Ops>(m[1], 5);
        min_first<Ops>(m[1] + 1, 4);
        c[2] = m[1][2], c[3] = m[1][3], c[4] = m[1][4];
        min_first<Ops>(m[2], 5);
        max_last<Ops>(m[2] + 1, 4);
        c[5] = m[2][1], c[6] = m[2][2], c[7] = m[2][3];
        max_last<Ops>(m[3], 5);
        max_last<Ops>(m[3], 4);
        c[8] = m[3][0], c[9] = m[3][1], c[10] = m[3][2];
        min_first<Ops>(m[4], 5);
        min_first<Ops>(m[4] + 1, 4);
        c[11] = m[4][0], c[12] = m[4][1];
        return median_of<Ops, 13>(c);
    };
    uint32_t x = 0;
    for (; x + n <= width; x += n) Ops::store(out + x, block(x));
    if (x < width) {
        uint8_t tail[32];
        Ops::store(tail, block(x));
        for (uint32_t i = 0; x + i < width; ++i) out[x + i] = tail[i];
    }
}

}  // namespace
}  // namespace mv_providers::sranipal_median
