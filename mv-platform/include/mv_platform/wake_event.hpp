#pragma once

// A descriptor one thread makes readable to wake another that waits on it
// beside others (`wait_ready`, poll): a signal from any thread, drained by
// the waiter. Signals before a drain count as one.

#include "mv_base/fd.hpp"
#include "mv_base/result.hpp"

namespace mv_platform {

class WakeEvent {
public:
    // Failures name the system's reason.
    static mv_base::Result<WakeEvent> open();

    // Makes the descriptor readable; from any thread, never blocks.
    void signal() const;
    // Makes it unreadable again; only the waiting thread drains.
    void drain() const;
    int fd() const { return m_fd.get(); }

private:
    explicit WakeEvent(mv_base::Fd fd) : m_fd(std::move(fd)) {}
    mv_base::Fd m_fd;
};

}  // namespace mv_platform
