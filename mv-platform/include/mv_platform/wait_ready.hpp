#pragma once

// One wait over several descriptors (sockets, pipes, an eventfd), for a
// thread that serves many of them.

#include <chrono>
#include <cstddef>
#include <span>

#include "mv_base/result.hpp"

namespace mv_platform {

struct WatchedFd {
    int fd = -1;          // below 0: passed over
    bool write = false;   // waits for room to write rather than bytes to read
    bool ready = false;   // set by the wait: readable (or writable), closed or failed
};

// Waits at most `timeout` until one of `watched` is ready, and marks those
// that are; a hang-up or an error counts as ready, since the next read or
// write reports it. A signal ends the wait early with none marked. Gives how
// many are ready; a failure of the wait itself is an error.
mv_base::Result<size_t> wait_ready(std::span<WatchedFd> watched, std::chrono::milliseconds timeout);

}  // namespace mv_platform
