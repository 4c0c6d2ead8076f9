/*
 * Makes a single write attempt and reports how much went out; 0 means try again later, so callers
 * must keep the unwritten rest.
 */
#include "mv_platform/fd_write.hpp"

#include <unistd.h>

#include <cerrno>

namespace mv_platform {

mv_base::Result<size_t> write_some(int fd, std::string_view bytes) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return mv_base::Error::from_errno(errno);
}

}  // namespace mv_platform
