#include "mv_platform/wake_event.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace mv_platform {

mv_base::Result<WakeEvent> WakeEvent::open() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return mv_base::Error::from_errno(errno);
    return WakeEvent(mv_base::Fd(fd));
}

void WakeEvent::signal() const {
    const uint64_t one = 1;
    // Fails only when the counter is full, and then the waiter is awake anyway.
    (void)!::write(m_fd.get(), &one, sizeof one);
}

void WakeEvent::drain() const {
    uint64_t count = 0;
    // Non-blocking: nothing to read is already drained.
    (void)!::read(m_fd.get(), &count, sizeof count);
}

}  // namespace mv_platform
