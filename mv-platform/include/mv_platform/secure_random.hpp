#pragma once

// The system's cryptographic random numbers, for nonces and identifiers.

#include <cstdint>
#include <span>

#include "mv_base/result.hpp"

namespace mv_platform {

// Fills `out` completely. Linux: getrandom(2), then /dev/urandom when the
// call is missing or refused. Fails with "OS random number generator
// unavailable" when neither gives the bytes.
mv_base::Result<void> fill_secure_random(std::span<uint8_t> out);

}  // namespace mv_platform
