// test-labels: peer tsan
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/udp_ports.hpp"

#include "mv_consumers/vrchat.hpp"

// Runs the VRChat consumer against a real oscdump process and checks the text it prints, so the
// messages are judged by liblo's decoder. oscdump_lines starts that process, runs the consumer on
// a second thread until enough lines or time have gone by, then cancels and joins it. The tests
// choose the snapshot and examine the collected lines afterwards.
extern char** environ;

namespace mv_consumers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::Contains;
using ::testing::HasSubstr;
using mirava_testing::Child;
using mirava_testing::without_time;


mv_core::TrackingSnapshot tracking() {
    mv_core::TrackingSnapshot s;
    s.eye_status = mv_core::ModuleStatus::active();
    s.lip_status = mv_core::ModuleStatus::active();
    s.expressions[mv_core::Expression::JawOpen.index()] = 0.5f;
    return s;
}

// What oscdump printed (times cut off) of a vrchat consumer sending
// `snapshot` to it, up to 400 lines or 3 s.
void oscdump_lines(const mv_core::TrackingSnapshot& snapshot, std::vector<std::string>& lines) {
    std::optional<Child> dump;
    // Also fills `dump`, whose output is read below; port 0 means that it did not start.
    const uint16_t port = mirava_testing::start_oscdump(dump);
    ASSERT_TRUE(port) << "oscdump (liblo-tools) is needed";
    const auto target = parse_socket_address(fmt::format("127.0.0.1:{}", port));
    ASSERT_TRUE(target);

    mv_core::ConsumerContext context{"vrchat", mv_base::Watch<mv_core::TrackingSnapshot>(snapshot), {},
                                     mv_core::SettingsWatch(mv_formats::TomlTable{})};
    // Full frames every 100 ms, so frames sent before oscdump listens are
    // followed by more soon.
    VrchatTiming timing;
    timing.full_period = 100ms;
    // The thread uses locals by reference, so it must be joined before they go. No ASSERT may
    // stand between here and the join, as its early return would destroy a running thread.
    std::thread run([&] {
        auto r = mv_core::run_consumer(std::make_unique<VrchatConsumer>(OscSender{}, *target, 100.0f, timing),
                                       context);
        EXPECT_TRUE(r.ok());
    });

    const auto deadline = Clock::now() + 3s;
    // The deadline is checked between reads of up to 100 ms each, so the loop can run slightly
    // past 3 s.
    while (Clock::now() < deadline && lines.size() < 400)
        if (auto l = dump->line(100ms)) lines.push_back(without_time(*l));
    context.stop_token.cancel();
    run.join();
}

TEST(VrchatPeer, OscdumpReceivesTheConsumersFrames) {
    std::vector<std::string> lines;
    // ASSERT needs a void function and leaves only that one, so the lines come back through a
    // parameter and this wrapper stops the test if the helper failed.
    ASSERT_NO_FATAL_FAILURE(oscdump_lines(tracking(), lines));

    ASSERT_FALSE(lines.empty()) << "oscdump printed nothing";
    EXPECT_THAT(lines, Contains("/avatar/parameters/FT/v2/JawOpen f 0.500000"));
    // OSC's true has a type tag but no argument bytes; oscdump shows it as "#T".
    EXPECT_THAT(lines, Contains("/avatar/parameters/FT/v2/EyeTrackingActive T #T"));
    EXPECT_THAT(lines, Contains(HasSubstr("/tracking/eye/LeftRightPitchYaw ffff ")));
    for (const auto& l : lines)
        EXPECT_TRUE(l.starts_with("/avatar/parameters/FT/v2/") || l.starts_with("/tracking/eye/")) << l;
}

TEST(VrchatPeer, HugeAndNonFiniteValuesReachOscdumpInsideTheirRange) {
    // What a Live Link sender at 3e38 gaze and an Omnicept runtime at NaN
    // openness made of fusion: the mean of two huge gazes is infinite.
    mv_core::TrackingSnapshot s = tracking();
    // Both x values fit a float, but their sum of 6e38 exceeds the maximum of about 3.4e38, so a
    // plain mean would be infinite. EyeX must still arrive as 1, and the left y of -3e38 as -1.
    s.left = {3e38f, -3e38f, std::numeric_limits<float>::quiet_NaN(), 3e38f};
    s.right = {3e38f, std::numeric_limits<float>::infinity(), 0.5f, 0.5f};
    s.expressions[mv_core::Expression::JawOpen.index()] = std::numeric_limits<float>::infinity();
    s.expressions[mv_core::Expression::MouthClosed.index()] = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::string> lines;
    ASSERT_NO_FATAL_FAILURE(oscdump_lines(s, lines));

    ASSERT_FALSE(lines.empty()) << "oscdump printed nothing";
    EXPECT_THAT(lines, Contains("/avatar/parameters/FT/v2/EyeLeftX f 1.000000"));
    EXPECT_THAT(lines, Contains("/avatar/parameters/FT/v2/EyeX f 1.000000"));
    EXPECT_THAT(lines, Contains("/avatar/parameters/FT/v2/EyeLeftY f -1.000000"));
    EXPECT_THAT(lines, Contains("/avatar/parameters/FT/v2/EyeRightY f 1.000000"));
    EXPECT_THAT(lines, Contains("/avatar/parameters/FT/v2/JawOpen f 1.000000"));
    // MouthClosed that is not a number takes JawOpen's value, held at 1.
    EXPECT_THAT(lines, Contains("/avatar/parameters/FT/v2/MouthClosed f 1.000000"));
    // An openness that is not a number arrives as 0, a closed eye.
    EXPECT_THAT(lines, Contains("/avatar/parameters/FT/v2/EyeOpenLeft f 0.000000"));
    // Covers the parameters not named above too: no line may show infinity, NaN or a large
    // exponent such as 3e+38.
    for (const auto& l : lines) {
        EXPECT_THAT(l, ::testing::Not(HasSubstr("inf"))) << l;
        EXPECT_THAT(l, ::testing::Not(HasSubstr("nan"))) << l;
        EXPECT_THAT(l, ::testing::Not(HasSubstr("e+"))) << l;
    }
}

}  // namespace
}  // namespace mv_consumers
