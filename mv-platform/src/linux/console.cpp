#include "mv_platform/console.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv_platform {

bool usable_std_handle(int fd) {
    if (::fcntl(fd, F_GETFD) == -1) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode);
}

bool has_console() { return usable_std_handle(STDOUT_FILENO) || usable_std_handle(STDERR_FILENO); }

bool attach_console() { return has_console(); }

bool alloc_console() { return false; }

}  // namespace mv_platform
