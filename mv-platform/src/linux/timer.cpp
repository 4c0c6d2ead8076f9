/*
 * Lowers the calling thread's timer slack to 1000 ns and puts the old value back through a movable
 * guard. raise_timer_resolution() reads the old slack, sets the new one and leaves the old in the
 * guard, whose destructor restores it; -1 marks a guard with nothing to restore. Slack belongs to
 * a thread, so the guard has to end on the thread that made it.
 */
#include "mv_platform/timer.hpp"

#include <sys/prctl.h>

#include <utility>

#include "mv_base/log.hpp"

namespace mv_platform {

namespace {
constexpr unsigned long kSlackNs = 1000;
}

TimerResolutionGuard::TimerResolutionGuard(TimerResolutionGuard&& other) noexcept
    : m_previous_slack_ns(std::exchange(other.m_previous_slack_ns, -1)) {}

TimerResolutionGuard& TimerResolutionGuard::operator=(TimerResolutionGuard&& other) noexcept {
    if (this != &other) {
        // The slack held so far is put back first; overwriting it would lose it for good.
        restore();
        m_previous_slack_ns = std::exchange(other.m_previous_slack_ns, -1);
    }
    return *this;
}

TimerResolutionGuard::~TimerResolutionGuard() { restore(); }

void TimerResolutionGuard::restore() noexcept {
    if (m_previous_slack_ns < 0) return;
    ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(m_previous_slack_ns), 0, 0, 0);
    m_previous_slack_ns = -1;
}

// Linux has no per-process power throttling to opt out of; a note about a
// Windows call would only puzzle a Linux user.
bool opt_out_power_throttling() { return false; }

TimerResolutionGuard raise_timer_resolution() {
    opt_out_power_throttling();
    TimerResolutionGuard guard;
    const int previous = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (previous >= 0 && ::prctl(PR_SET_TIMERSLACK, kSlackNs, 0, 0, 0) == 0) {
        guard.m_previous_slack_ns = previous;
        mv_base::log::debug("mirava::timing", "timer resolution: 1 ms");
    } else {
        mv_base::log::warn("mirava::timing",
                           "could not raise the timer resolution; short sleeps will take about 16 ms");
    }
    return guard;
}

}  // namespace mv_platform
