/*
 * Fills a buffer with random bytes, trying getrandom() first and /dev/urandom after any failure of
 * it. The two helpers report plain success or failure, and only when both fail does the caller get
 * an error, without an errno.
 */
#include "mv_platform/secure_random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace mv_platform {
namespace {

bool from_getrandom(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        // With no flags this waits until the kernel's pool is initialised.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool from_urandom(std::span<uint8_t> out) {
    int fd;
    do fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // End of file and errors both leave the loop, so that the descriptor is closed in one
        // place; the count then tells failure from success.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == out.size();
}

}  // namespace

mv_base::Result<void> fill_secure_random(std::span<uint8_t> out) {
    // The second source starts again from the first byte, overwriting what a failed first try
    // left. An empty buffer succeeds without any call.
    if (from_getrandom(out) || from_urandom(out)) return mv_base::ok();
    return mv_base::Error::message("OS random number generator unavailable");
}

}  // namespace mv_platform
