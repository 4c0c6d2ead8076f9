#pragma once

// The send loops' repeated warnings use the shared once-per-period warning.

#include "mv_core/throttled_warning.hpp"

namespace mv_consumers::detail {

using ThrottledWarning = mv_core::ThrottledWarning;

}  // namespace mv_consumers::detail
