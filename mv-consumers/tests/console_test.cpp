// test-labels: unit tsan
#include "mv_consumers/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_consumers {
namespace {

using namespace std::chrono_literals;
using mv_core::Expression;
using mv_core::ModuleStatus;
using mv_core::TrackingSnapshot;
using Clock = std::chrono::steady_clock;

TrackingSnapshot both_active() {
    TrackingSnapshot s;
    s.eye_status = ModuleStatus::active();
    s.lip_status = ModuleStatus::active();
    return s;
}

TEST(ConsoleLine, ReadsAsTheStatusLine) {
    TrackingSnapshot example = both_active();
    // The line averages gaze and pupil over both eyes, (0.14 + 0.10) / 2 = +0.12 and (0.4 + 0.5) /
    // 2 = 0.45, but shows the openness of each eye on its own.
    example.left = {0.14f, -0.05f, 0.98f, 0.4f};
    example.right = {0.10f, -0.05f, 0.97f, 0.5f};
    example.expressions[Expression::JawOpen.index()] = 0.53f;
    example.expressions[Expression::MouthClosed.index()] = 0.1f;

    TrackingSnapshot eye_off = both_active();
    // An inactive eye module removes the whole gaze part from the line, while a degraded one, as
    // in the next snapshot, keeps it.
    eye_off.eye_status = ModuleStatus::inactive();
    eye_off.expressions[Expression::JawOpen.index()] = 0.31f;

    TrackingSnapshot quiet = both_active();
    quiet.eye_status = ModuleStatus::degraded("stale");
    quiet.lip_status = ModuleStatus::lost("gone");
    quiet.expressions[Expression::JawOpen.index()] = 0.05f;  // not above the threshold
    // NaN compares false with every threshold, so it must stay off the line like a value that is
    // too small.
    quiet.expressions[Expression::TongueOut.index()] = std::numeric_limits<float>::quiet_NaN();

    TrackingSnapshot signs;
    signs.lip_status = ModuleStatus::starting();
    // Shown although it is below 0.05: the size of the value counts, not its sign. The eye status
    // is left at its default, which prints as inactive.
    signs.expressions[Expression::EyeSquintRight.index()] = -0.2f;
    signs.expressions[Expression::NeckFlexLeft.index()] = 1.0f;

    struct Case {
        const TrackingSnapshot* snapshot;
        const char* line;
    };
    const Case cases[] = {
        {&example,
         "eye: active | lip: active | gaze (+0.12, -0.05) open 0.98/0.97 pupil 0.45 | JawOpen=0.53 MouthClosed=0.10"},
        {&eye_off, "eye: inactive | lip: active | JawOpen=0.31"},
        {&quiet, "eye: degraded (stale) | lip: lost (gone) | gaze (+0.00, +0.00) open 0.00/0.00 pupil 0.00"},
        {&signs, "eye: inactive | lip: starting | EyeSquintRight=-0.20 NeckFlexLeft=1.00"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_console_line(*c.snapshot, 0.05f), c.line);
}

TEST(ConsoleInterval, SplitsMillisecondsAndSaturatesOnTheClock) {
    EXPECT_EQ(ConsoleInterval::from_millis(1500), (ConsoleInterval{1, 500000000}));
    EXPECT_EQ(ConsoleInterval::from_millis(50).duration(), 50ms);
    // So many milliseconds do not fit the clock's count. The result must stop at the maximum,
    // since an overflow could turn the longest wait into a negative one.
    EXPECT_EQ(ConsoleInterval::from_millis(UINT64_MAX).duration(), Clock::duration::max());
}

// One end of a pipe that the consumer writes to, read by the test with
// bounded waits.
class ConsolePipe {
public:
    ConsolePipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        m_read = fds[0];
        m_write = fds[1];
    }
    ~ConsolePipe() {
        close_read();
        if (m_write >= 0) ::close(m_write);
    }

    int write_fd() const { return m_write; }
    void close_read() {
        if (m_read >= 0) ::close(m_read);
        // Marks the end as closed, so the destructor's own call does not close the descriptor a
        // second time.
        m_read = -1;
    }
    // Fills the pipe so that a writer finds no room.
    void fill() {
        ::fcntl(m_write, F_SETFL, O_NONBLOCK);
        // While the pipe is set not to block, a write to a full pipe fails instead of waiting,
        // which ends the loop. Clearing the flag afterwards gives the consumer a blocking
        // descriptor again.
        const std::string block(4096, 'x');
        while (::write(m_write, block.data(), block.size()) > 0) {
        }
        ::fcntl(m_write, F_SETFL, 0);
    }

    // The next whole line, or nothing within `timeout`.
    std::optional<std::string> line(Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // One read may bring several lines, so the buffer is searched before polling; what
            // follows the line break stays for the next call.
            if (auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                std::string l = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The time left is cut to whole milliseconds, so less than one counts as expired. This
            // also keeps a negative timeout, which means no limit, away from poll.
            if (left <= 0ms) return std::nullopt;
            pollfd p{m_read, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the deadline check above
            // decides whether to give up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[512];
            const ssize_t n = ::read(m_read, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int m_read = -1;
    int m_write = -1;
    std::string m_buffer;
};

class ConsoleRun : public ::testing::Test {
protected:
    void start(uint64_t interval_ms) {
        auto consumer = std::make_unique<ConsoleConsumer>(ConsoleInterval::from_millis(interval_ms), 0.05f,
                                                          pipe.write_fd());
        // The thread writes the result and the end time, and stop reads them only after the join,
        // so they need no lock. Taking the time inside the thread leaves the cost of joining out
        // of the measurement.
        m_thread = std::thread([this, c = std::move(consumer)]() mutable {
            m_result = mv_core::run_consumer(std::move(c), context);
            m_done = Clock::now();
        });
    }
    // Cancels and gives how long the run took to return.
    Clock::duration stop() {
        const auto t0 = Clock::now();
        context.stop_token.cancel();
        m_thread.join();
        EXPECT_TRUE(m_result.ok());
        return m_done - t0;
    }
    void TearDown() override {
        // A failed ASSERT leaves the test body with the thread still running, and destroying a
        // joinable std::thread would end the whole program.
        if (m_thread.joinable()) stop();
    }

    ConsolePipe pipe;
    mv_core::ConsumerContext context{"console", mv_base::Watch<TrackingSnapshot>(both_active()), {},
                                     mv_core::SettingsWatch(mv_formats::TomlTable{})};

private:
    std::thread m_thread;
    mv_base::Result<void> m_result;
    Clock::time_point m_done;
};

TEST_F(ConsoleRun, PrintsAtOnceThenOncePerIntervalAndStopsPromptly) {
    start(60);
    const auto t0 = Clock::now();
    ASSERT_EQ(pipe.line(2s), "eye: active | lip: active | gaze (+0.00, +0.00) open 0.00/0.00 pupil 0.00");
    EXPECT_LT(Clock::now() - t0, 200ms);
    ASSERT_TRUE(pipe.line(2s));
    // The clock starts after the second line has arrived, so a full interval of 60 ms should
    // follow; 40 ms allows for that line being read late.
    const auto t1 = Clock::now();
    ASSERT_TRUE(pipe.line(2s));
    EXPECT_GE(Clock::now() - t1, 40ms);
    EXPECT_LT(stop(), 100ms);
}

TEST_F(ConsoleRun, AShorterIntervalTakesEffectAtOnceAndBadSettingsAreIgnored) {
    start(60000);
    ASSERT_TRUE(pipe.line(2s));
    // Text is no valid interval, so the old one of 60 s stays in force and no line may come within
    // the next 400 ms.
    context.settings.send(mv_formats::TomlTable{{"interval_ms", mv_formats::TomlValue("soon")}});
    EXPECT_FALSE(pipe.line(400ms));
    const auto changed = Clock::now();
    context.settings.send(mv_formats::TomlTable{{"interval_ms", mv_formats::TomlValue(100)},
                                             {"threshold", mv_formats::TomlValue(0.5)}});
    auto snapshot = both_active();
    // The two values lie on either side of the new threshold of 0.5: 0.4 must vanish and 0.6 must
    // show, so the line proves that the new threshold is in use.
    snapshot.expressions[Expression::JawOpen.index()] = 0.4f;
    snapshot.expressions[Expression::TongueOut.index()] = 0.6f;
    context.snapshot.send(snapshot);
    const auto line = pipe.line(2s);
    ASSERT_TRUE(line);
    // The change is seen within a 250 ms slice, then the new interval runs.
    EXPECT_LT(Clock::now() - changed, 100ms + 250ms + 150ms);
    EXPECT_THAT(*line, ::testing::EndsWith(" | TongueOut=0.60"));
}

TEST_F(ConsoleRun, AClosedOutputNeitherEndsNorHangsTheRun) {
    // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process. Once
    // it is ignored, the write fails with EPIPE and the consumer has to cope with that.
    std::signal(SIGPIPE, SIG_IGN);
    pipe.close_read();
    start(50);
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(stop(), 100ms);
}

TEST_F(ConsoleRun, AFullOutputDoesNotKeepTheRunFromStopping) {
    pipe.fill();
    start(50);
    // Gives the run time to reach its first write and get stuck there before the cancel.
    std::this_thread::sleep_for(100ms);
    // The write waits in bounded slices and sees the cancel.
    EXPECT_LT(stop(), 400ms);
}

}  // namespace
}  // namespace mv_consumers
