#pragma once

// The receiving end of a latency benchmark: every datagram on a socket, with
// the time it was read, until told to stop.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace mirava_bench {

// Calls `on(bytes, at)` for each datagram read from `fd`, `at` being
// steady_clock's count when the read returned, until `running` is false
// (seen within 50 ms).
template <class On>
void receive_datagrams(int fd, const std::atomic<bool>& running, On&& on) {
    std::vector<uint8_t> buf(2048);
    while (running.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        const int64_t at = std::chrono::steady_clock::now().time_since_epoch().count();
        if (n <= 0) continue;
        on(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), at);
    }
}

}  // namespace mirava_bench
