#pragma once

// The system's socket address form of a `SocketEndpoint`, and the wait on a
// descriptor that every socket here shares: what a signal or a deadline does
// to a wait is decided once, in this file.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "mv_base/result.hpp"
#include "mv_platform/socket_endpoint.hpp"

namespace mv_platform::detail {

struct RawAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
};

RawAddress to_raw(const SocketEndpoint& e);
SocketEndpoint from_raw(const sockaddr_storage& storage);

// Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT). A signal
// restarts the wait with the time left. Once the deadline has passed the
// descriptor is still looked at once without waiting, so that what is already
// there is not refused for lack of time; if it is not ready, ETIMEDOUT.
mv_base::Result<void> wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Sets an option of plain value.
template <class T>
mv_base::Result<void> set_option(int fd, int level, int name, const T& value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return mv_base::Error::from_errno(errno);
    return {};
}

}  // namespace mv_platform::detail
