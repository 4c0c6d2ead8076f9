#pragma once

// A write to a descriptor the caller owns (standard output, a pipe), for a
// writer that waits for room with `wait_ready` rather than blocking.

#include <cstddef>
#include <string_view>

#include "mv_base/result.hpp"

namespace mv_platform {

// Writes what the descriptor takes now of `bytes` and gives how many bytes
// that was: 0 when it is full (EAGAIN) or a signal came first (EINTR). A
// closed reader or any other failure is an error with the system's code.
mv_base::Result<size_t> write_some(int fd, std::string_view bytes);

}  // namespace mv_platform
