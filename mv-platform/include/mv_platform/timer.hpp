#pragma once

// Short sleeps with 1 ms precision for the run of the program.

namespace mv_platform {

// Keeps the timer request for as long as it lives and gives it back when it
// goes. Linux: the calling thread's timer slack, which threads started later
// inherit, so raise it on the main thread before any other thread starts.
class [[nodiscard]] TimerResolutionGuard {
public:
    TimerResolutionGuard() = default;
    TimerResolutionGuard(TimerResolutionGuard&& other) noexcept;
    TimerResolutionGuard& operator=(TimerResolutionGuard&& other) noexcept;
    TimerResolutionGuard(const TimerResolutionGuard&) = delete;
    TimerResolutionGuard& operator=(const TimerResolutionGuard&) = delete;
    ~TimerResolutionGuard();

    // Whether the 1 ms request succeeded (and will be given back).
    bool raised() const { return m_previous_slack_ns >= 0; }

private:
    friend TimerResolutionGuard raise_timer_resolution();
    void restore() noexcept;
    long m_previous_slack_ns = -1;
};

// Opts the process out of power throttling where the platform has that;
// gives false, without a word, where it does not (Linux).
bool opt_out_power_throttling();

// Opts out of power throttling, then asks for a 1 ms timer: debug
// "timer resolution: 1 ms" on success, a warning on failure.
TimerResolutionGuard raise_timer_resolution();

}  // namespace mv_platform
