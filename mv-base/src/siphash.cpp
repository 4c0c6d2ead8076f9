/*
 * Computes SipHash, a keyed 64-bit hash, over a byte span. One template does the work with the
 * round counts as parameters, and the two public functions fix them. The key seeds four state
 * words, the message is absorbed in eight-byte words, and the final rounds mix the state before it
 * is folded into the result.
 */
#include "mv_base/siphash.hpp"

#include <bit>

namespace mv_base {
namespace {

struct SipState {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

uint64_t little_endian(std::span<const uint8_t> bytes) {
    uint64_t word = 0;
    // Built by shifts, so the hash is the same on any host byte order; more than eight bytes would
    // overshift.
    for (size_t i = 0; i < bytes.size(); ++i) word |= uint64_t{bytes[i]} << (8 * i);
    return word;
}

template <int CompressionRounds, int FinalRounds>
uint64_t siphash(SipKey key, std::span<const uint8_t> message) {
    SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
               key.k1 ^ 0x7465646279746573ULL};
    const auto absorb = [&s](uint64_t m) {
        s.v3 ^= m;
        for (int i = 0; i < CompressionRounds; ++i) s.round();
        s.v0 ^= m;
    };
    const size_t whole = message.size() / 8 * 8;
    for (size_t at = 0; at < whole; at += 8) absorb(little_endian(message.subspan(at, 8)));
    // Absorbed even when no bytes are left over. For 13 bytes, `whole` is 8, the low five bytes
    // hold the tail and the top byte holds 13.
    absorb(uint64_t(message.size() & 0xff) << 56 | little_endian(message.subspan(whole)));
    s.v2 ^= 0xff;
    for (int i = 0; i < FinalRounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

uint64_t siphash13(SipKey key, std::span<const uint8_t> message) { return siphash<1, 3>(key, message); }
uint64_t siphash24(SipKey key, std::span<const uint8_t> message) { return siphash<2, 4>(key, message); }

}  // namespace mv_base
