#pragma once

// The `console` consumer: one status line of the fused tracking on standard
// output per interval.

#include <chrono>
#include <cstdint>
#include <string>

#include "mv_core/module.hpp"
#include "mv_core/tracking.hpp"

namespace mv_consumers {

// "eye: {} | lip: {}", the averaged eye values while the eyes are usable,
// then every expression whose |weight| is above `threshold` ("JawOpen=0.53").
std::string format_console_line(const mv_core::TrackingSnapshot& snapshot, float threshold);

// The print interval as the consumer keeps it.
struct ConsoleInterval {
    uint64_t seconds = 1;
    uint32_t nanoseconds = 0;

    static ConsoleInterval from_millis(uint64_t interval_ms) {
        return {interval_ms / 1000, static_cast<uint32_t>((interval_ms % 1000) * 1000000)};
    }
    // As a clock duration, saturating where the clock's range ends.
    std::chrono::steady_clock::duration duration() const;
    bool operator==(const ConsoleInterval&) const = default;
};

class ConsoleConsumer final : public mv_core::Consumer {
public:
    // `output_fd` is where lines go: standard output, or a test's pipe.
    ConsoleConsumer(ConsoleInterval interval, float threshold, int output_fd = 1)
        : m_interval(interval), m_threshold(threshold), m_fd(output_fd) {}

    std::string name() const override { return "console"; }
    // Never fails: an output that cannot be written (a closed pipe) is noted
    // once and the consumer keeps running until it is stopped.
    mv_base::Result<void> run(mv_core::ConsumerContext context) override;

    ConsoleInterval interval() const { return m_interval; }
    float threshold() const { return m_threshold; }

private:
    ConsoleInterval m_interval;
    float m_threshold;
    int m_fd;
};

}  // namespace mv_consumers
