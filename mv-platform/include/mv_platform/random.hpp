#pragma once

// The system's random source, for keys and identities.

#include <cstdint>
#include <span>

#include "mv_base/result.hpp"

namespace mv_platform {

// Fills `out` with bytes from the kernel's random source (getrandom, or
// /dev/urandom where the call is missing or forbidden); blocks only until that
// source is first seeded at boot. A failure reads "OS random number generator
// unavailable" over the system's reason.
mv_base::Result<void> fill_random(std::span<uint8_t> out);

}  // namespace mv_platform
