#include "mv_platform/console.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv_platform {

namespace {

// A launcher (or `… >/dev/null 2>&1 &`) hands the program the null device:
// text written there is thrown away, so it is no place for the log.
bool is_null_device(const struct stat& st) {
    struct stat null {};
    return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
           st.st_rdev == null.st_rdev;
}

}  // namespace

bool usable_std_handle(int fd) {
    if (::fcntl(fd, F_GETFD) == -1) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (is_null_device(st)) return false;
    return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode);
}

bool has_console() { return usable_std_handle(STDOUT_FILENO) || usable_std_handle(STDERR_FILENO); }

bool attach_console() { return has_console(); }

void fill_closed_std_handles() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free descriptor, which is `fd` when the ones
        // below it are open; dup2 covers the rest.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd < 0) return;
        if (null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

bool alloc_console() { return false; }

}  // namespace mv_platform
