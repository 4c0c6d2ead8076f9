#pragma once

// The system's random source, for keys and identities.

#include <cstdint>
#include <span>

#include "mv_base/result.hpp"

namespace mv_platform {

// Fills `out` with bytes from the kernel's random source; blocks only until
// that source is first seeded at boot.
mv_base::Result<void> fill_random(std::span<uint8_t> out);

}  // namespace mv_platform
