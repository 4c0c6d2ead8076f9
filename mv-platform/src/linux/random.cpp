#include "mv_platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace mv_platform {

mv_base::Result<void> fill_random(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return mv_base::Error::from_errno(errno);
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace mv_platform
