#pragma once

// SipHash-1-3: a keyed 64-bit hash for short inputs. Used where the program
// needs an identity that another run or another host cannot predict (the
// OSCQuery service name, the BFR Link run identity), never as a checksum.

#include <cstdint>
#include <span>

namespace mv_base {

struct SipKey {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};

// One compression round per 8-byte block and three finalisation rounds,
// message words read little-endian.
uint64_t siphash13(SipKey key, std::span<const uint8_t> message);

// The same construction with two and four rounds, whose published test vectors
// check the shared round function.
uint64_t siphash24(SipKey key, std::span<const uint8_t> message);

}  // namespace mv_base
