/*
 * Prints a one-line tracking status to a file descriptor at a steady interval until the stop token
 * is cancelled. `run` waits in short slices so that it can take up new settings between lines,
 * then formats the current snapshot and passes the text to `write_all`. A slow reader loses a
 * line, whereas a failed write ends the output for the rest of the run, with the loop still
 * following settings and the token.
 */
#include "mv_consumers/console.hpp"

#include <cerrno>
#include <cmath>
#include <iterator>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "mv_consumers/consumer_settings.hpp"
#include "mv_base/log.hpp"
#include "mv_platform/fd_write.hpp"
#include "mv_platform/wait_ready.hpp"

namespace mv_consumers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "mv_consumers::console";
// Longest single wait, both between lines and for a full output, so new settings or a cancelled
// token are noticed within about this time.
constexpr auto kSlice = 250ms;
// A reader that takes nothing for this long (a stopped pager) costs us the
// line, not the thread.
constexpr auto kWriteBound = 1s;

using Clock = MonotonicClock;

// Compares against the room left before adding, because `t + d` would overflow for the maximum
// duration that `ConsoleInterval::duration` can give.
Instant saturating_add(Instant t, Clock::duration d) {
    if (d > Instant::max() - t) return Instant::max();
    return t + d;
}

enum class WriteOutcome { Written, Closed, Cancelled, Dropped };

// Writes the whole text, waiting in bounded slices while the output is full.
WriteOutcome write_all(int fd, std::string_view text, const CancelToken& token, int& error_code) {
    // One deadline covers the whole text and partial writes do not extend it. It is checked before
    // each wait, so a wait begun at 0.9 s can end at 1.15 s.
    const Instant deadline = Clock::now() + kWriteBound;
    while (!text.empty()) {
        if (token.is_cancelled()) return WriteOutcome::Cancelled;
        if (Clock::now() >= deadline) return WriteOutcome::Dropped;
        mv_platform::WatchedFd out{fd, true};
        const auto ready = mv_platform::wait_ready(std::span(&out, 1), std::chrono::milliseconds(kSlice));
        if (!ready) {
            error_code = ready.error().os_code();
            return WriteOutcome::Closed;
        }
        // Nothing became ready within the slice; go round to check the token and the deadline
        // again.
        if (*ready == 0) continue;
        const auto written = mv_platform::write_some(fd, text);
        if (!written) {
            error_code = written.error().os_code();
            return WriteOutcome::Closed;
        }
        // A write may take only part of the text, so the rest stays for the next round.
        text.remove_prefix(*written);
    }
    return WriteOutcome::Written;
}

}  // namespace

std::chrono::steady_clock::duration ConsoleInterval::duration() const {
    using D = std::chrono::steady_clock::duration;
    // With a nanosecond clock the maximum is 9223372036 whole seconds, so 9223372035 and above
    // saturate. The second held back leaves room for the nanosecond part in the sum below.
    constexpr uint64_t kMaxSeconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(D::max()).count()) - 1;
    if (seconds >= kMaxSeconds) return D::max();
    return std::chrono::duration_cast<D>(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
}

std::string format_console_line(const TrackingSnapshot& s, float threshold) {
    std::string line = fmt::format("eye: {} | lip: {}", s.eye_status, s.lip_status);
    auto out = std::back_inserter(line);
    // Gaze and pupil are the mean of both eyes, so gaze_x of 0.25 and 0.75 prints as +0.50;
    // openness stays separate, left before right.
    if (s.is_on(TrackingCapability::Eye)) {
        fmt::format_to(out, " | gaze ({:+.2f}, {:+.2f}) open {:.2f}/{:.2f} pupil {:.2f}",
                       (s.left.gaze_x + s.right.gaze_x) * 0.5f, (s.left.gaze_y + s.right.gaze_y) * 0.5f,
                       s.left.openness, s.right.openness, (s.left.pupil + s.right.pupil) * 0.5f);
    }
    bool first = true;
    for (const Expression e : Expression::ALL) {
        const float w = s.expressions[e.index()];
        // A weight that is not a number fails the comparison, so it never shows.
        if (!(std::fabs(w) > threshold)) continue;
        fmt::format_to(out, "{}{}={:.2f}", first ? " | " : " ", e.name(), w);
        first = false;
    }
    return line;
}

Result<void> ConsoleConsumer::run(ConsumerContext context) {
    Clock::duration interval = m_interval.duration();
    float threshold = m_threshold;
    // Due at once, so the first line does not wait for a full interval.
    Instant next_print = Clock::now();
    uint64_t settings_version = context.settings.version();
    bool output_open = true;
    TrackingSnapshot snapshot;
    std::string line;

    for (;;) {
        if (context.stop_token.is_cancelled()) return {};

        if (context.settings.version() != settings_version) {
            auto latest = context.settings.current();
            // The version comes from the same read as the table, so a later change is still seen
            // as new. It is stored before parsing, so a rejected table is warned about once and
            // the old values stay in force.
            settings_version = latest.version;
            auto settings = ConsoleSettings::from_toml(latest.value);
            if (!settings) {
                log::warn(kTarget, "console: ignoring new settings: {}", settings.error());
            } else {
                m_interval = ConsoleInterval::from_millis(settings->interval_ms);
                m_threshold = settings->threshold;
                interval = m_interval.duration();
                threshold = m_threshold;
                // A shorter interval takes effect now, but a longer one does not delay a line
                // already scheduled: with 5 s left, a new interval of 1 s prints in 1 s, and one
                // of 10 s still prints in 5 s.
                next_print = std::min(next_print, saturating_add(Clock::now(), interval));
            }
        }

        const Instant now = Clock::now();
        const Clock::duration left = next_print > now ? next_print - now : Clock::duration::zero();
        if (context.stop_token.wait_for(std::min<Clock::duration>(left, kSlice))) return {};
        // Only a slice has passed, not the interval; loop to look at the settings before waiting
        // on.
        if (Clock::now() < next_print) continue;

        if (output_open) {
            context.snapshot.current_into(snapshot);
            line = format_console_line(snapshot, threshold);
            line += '\n';
            int error_code = 0;
            switch (write_all(m_fd, line, context.stop_token, error_code)) {
            case WriteOutcome::Written:
            case WriteOutcome::Dropped: break;
            case WriteOutcome::Cancelled: return {};
            case WriteOutcome::Closed:
                // A closed pipe or stream stays closed; keep running quietly.
                output_open = false;
                log::warn(kTarget, "console: standard output cannot be written ({}); no more status lines",
                          Error::from_errno(error_code));
                break;
            }
        }
        // Counted from the end of the write, not from the previous due time, so a slow output is
        // not followed by a burst of late lines.
        next_print = saturating_add(Clock::now(), interval);
    }
}

}  // namespace mv_consumers
