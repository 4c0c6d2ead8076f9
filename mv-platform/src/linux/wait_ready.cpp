/*
 * Polls the watched descriptors once, marks the ready ones in place and returns how many poll
 * reported, which is 0 after a time-out or a signal.
 */
#include "mv_platform/wait_ready.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace mv_platform {

mv_base::Result<size_t> wait_ready(std::span<WatchedFd> watched, std::chrono::milliseconds timeout) {
    // Most waits watch a handful; only a long list allocates.
    constexpr size_t kInline = 16;
    pollfd inline_fds[kInline];
    std::vector<pollfd> heap_fds;
    pollfd* fds = inline_fds;
    if (watched.size() > kInline) {
        heap_fds.resize(watched.size());
        fds = heap_fds.data();
    }
    for (size_t i = 0; i < watched.size(); ++i) {
        watched[i].ready = false;
        fds[i] = pollfd{watched[i].fd, static_cast<short>(watched[i].write ? POLLOUT : POLLIN), 0};
    }
    // A negative time-out becomes 0, since poll would take it as an endless wait.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
    const int n = ::poll(fds, watched.size(), static_cast<int>(ms));
    if (n < 0) {
        if (errno == EINTR) return size_t{0};
        return mv_base::Error::from_errno(errno);
    }
    // Errors and hang-ups set revents too, so ready can mean that the next read or write will
    // fail.
    for (size_t i = 0; i < watched.size(); ++i)
        watched[i].ready = watched[i].fd >= 0 && fds[i].revents != 0;
    return static_cast<size_t>(n);
}

}  // namespace mv_platform
