#include "mv_base/siphash.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mv_base {
namespace {

std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// Key 00 01 … 0f, message 00 01 … (n-1): the reference vectors of the
// SipHash paper for the 2-4 variant, which shares rounds, padding and
// finalisation with 1-3.
TEST(SipHash, ReferenceVectorsOfTheSharedConstruction) {
    const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    EXPECT_EQ(siphash24(key, counting(0)), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash24(key, counting(15)), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(siphash24(key, counting(8)), 0x93f5f5799a932462ULL);
}

// CPython 3.11 hashes bytes with SipHash-1-3 under a key that PYTHONHASHSEED
// derives with a fixed generator; these are its hash() values for seeds 1 and
// 2 (`PYTHONHASHSEED=1 python3 -c 'print(hash(b"mirava siphash"))'`).
SipKey cpython_key(uint32_t seed) {
    uint8_t secret[16];
    uint32_t x = seed;
    for (auto& b : secret) {
        x = x * 214013u + 2531011u;
        b = static_cast<uint8_t>(x >> 16);
    }
    SipKey key;
    for (int i = 0; i < 8; ++i) {
        key.k0 |= uint64_t{secret[i]} << (8 * i);
        key.k1 |= uint64_t{secret[8 + i]} << (8 * i);
    }
    return key;
}

TEST(SipHash, OneThreeAgreesWithCPython) {
    const std::string text = "mirava siphash";
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EXPECT_EQ(static_cast<int64_t>(siphash13(cpython_key(1), bytes)), -5045447876238914445LL);
    EXPECT_EQ(static_cast<int64_t>(siphash13(cpython_key(2), bytes)), -3289564141273844909LL);
    EXPECT_EQ(static_cast<int64_t>(siphash13(cpython_key(1), counting(20))), -3654445635547837692LL);
    EXPECT_EQ(static_cast<int64_t>(siphash13(cpython_key(2), counting(20))), -4760334323334803439LL);
}

TEST(SipHash, OneThreeDependsOnKeyLengthAndEveryByte) {
    const SipKey key{1, 2};
    const auto m = counting(20);
    const uint64_t h = siphash13(key, m);
    EXPECT_NE(h, siphash24(key, m));
    EXPECT_NE(h, siphash13(SipKey{1, 3}, m));
    EXPECT_NE(h, siphash13(key, std::span(m).first(19)));
    auto changed = m;
    changed[19] ^= 1;
    EXPECT_NE(h, siphash13(key, changed));
    // A zero byte appended changes the length byte of the last block.
    auto longer = m;
    longer.push_back(0);
    EXPECT_NE(h, siphash13(key, longer));
    EXPECT_EQ(h, siphash13(key, m));
}

}  // namespace
}  // namespace mv_base
