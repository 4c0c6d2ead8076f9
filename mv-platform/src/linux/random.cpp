/*
 * Fills a buffer with random bytes from the kernel, using getrandom() and falling back to
 * /dev/urandom where that call is missing or forbidden. Both loops go on until the buffer is full,
 * since either source may deliver less than asked. On an error the buffer may be partly filled and
 * must not be used.
 */
#include "mv_platform/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace mv_platform {
namespace {

// For kernels without getrandom(2) and sandboxes that forbid the call.
mv_base::Result<void> fill_from_urandom(std::span<uint8_t> out) {
    int fd = -1;
    do {
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return mv_base::Error::from_errno(errno);
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file sets no errno, so it is reported as EIO. The code is taken before
            // close(), which could overwrite it.
            const int code = n < 0 ? errno : EIO;
            ::close(fd);
            return mv_base::Error::from_errno(code);
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return {};
}

}  // namespace

mv_base::Result<void> fill_random(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Only the unfilled rest is passed on; bytes already delivered are kept.
            if (errno == ENOSYS || errno == EPERM) return fill_from_urandom(out.subspan(done));
            return mv_base::Error::from_errno(errno);
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace mv_platform
