/*
 * Raises the timer resolution through a guard and reads the effect back from the kernel as the
 * thread's timer slack. The second test sends the debug log to a file in a temporary folder and
 * checks which timing records the guard leaves there.
 */
#include "mv_platform/timer.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mv_base/log.hpp"

namespace mv_platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// In nanoseconds, and for the calling thread only.
int slack() { return ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); }

TEST(TimerResolution, GuardRaisesToOneMillisecondAndRestores) {
    // A known start value, so the check after the block can tell a restore from a leftover.
    ASSERT_EQ(::prctl(PR_SET_TIMERSLACK, 50000UL, 0, 0, 0), 0);
    {
        TimerResolutionGuard guard = raise_timer_resolution();
        EXPECT_TRUE(guard.raised());
        EXPECT_EQ(slack(), 1000);

        TimerResolutionGuard moved = std::move(guard);
        // The move hands over the duty to restore, so only moved puts the old slack back at the
        // end of the block.
        EXPECT_FALSE(guard.raised());
        EXPECT_TRUE(moved.raised());
        EXPECT_EQ(slack(), 1000);
    }
    EXPECT_EQ(slack(), 50000);

    TimerResolutionGuard empty;
    EXPECT_FALSE(empty.raised());
}

TEST(TimerResolution, DebugRecordsNameTheTimingTargets) {
    char tmpl[] = "/tmp/mirava-timer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    mv_base::log::Settings s;
    s.filter = "debug";
    s.has_console = false;
    s.config_file = dir / "mirava.toml";
    ASSERT_EQ(mv_base::log::init(s), mv_base::log::Output::File);
    {
        TimerResolutionGuard guard = raise_timer_resolution();
    }
    // Logging is set up afresh before the file is read.
    mv_base::log::init(mv_base::log::Settings{});

    std::ifstream in(dir / "mirava.log");
    std::stringstream text;
    text << in.rdbuf();
    // The Windows power-throttling call has no Linux twin to report on.
    EXPECT_THAT(text.str(), Not(HasSubstr("SetProcessInformation")));
    EXPECT_THAT(text.str(), HasSubstr("DEBUG mirava::timing: timer resolution: 1 ms\n"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mv_platform
