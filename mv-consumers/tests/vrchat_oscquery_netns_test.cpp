// test-labels: peer tsan
// The `vrchat_oscquery` consumer end to end, inside a network namespace of
// its own: the fake VRChat announces oscdump's port as its OSC input, and
// the consumer finds it, reads its avatar and sends exactly that avatar's
// parameters, then follows an avatar change.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"
#include "mirava_testing/udp_ports.hpp"
#include "mv_consumers/consumer_settings.hpp"
#include "mv_consumers/vrchat_oscquery.hpp"
#include "oscquery_peer.hpp"

namespace mv_consumers {
namespace {

using namespace std::chrono_literals;
using mirava_testing::LogCapture;
using mv_core::ModuleStatus;
using mv_core::TrackingSnapshot;
using oscquery_peer::log_shows;
using oscquery_peer::Peer;

TrackingSnapshot tracking() {
    TrackingSnapshot s;
    s.eye_status = ModuleStatus::active();
    s.lip_status = ModuleStatus::active();
    s.left = {0.1f, 0.2f, 0.9f, 0.4f};
    s.right = {0.1f, 0.2f, 0.8f, 0.4f};
    s.expressions[mv_core::Expression::JawOpen.index()] = 0.5f;
    return s;
}

// The addresses oscdump prints within `window` (after the first line, which
// may take up to `first` to come).
std::set<std::string> addresses_seen(mirava_testing::Child& dump, std::chrono::milliseconds window,
                                     std::chrono::milliseconds first = 20s) {
    std::set<std::string> seen;
    auto line = dump.line(first);
    const auto deadline = std::chrono::steady_clock::now() + window;
    for (; line; line = dump.line(std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), 1ms)))) {
        const std::string text = mirava_testing::without_time(*line);
        seen.insert(text.substr(0, text.find(' ')));
        if (std::chrono::steady_clock::now() > deadline) break;
    }
    return seen;
}

TEST(VrchatOscQueryNetns, SendsTheWornAvatarsParametersToTheAnnouncedPortAndFollowsChanges) {
    if (!oscquery_peer::inside_test_namespace()) GTEST_SKIP() << "runs only inside scripts/netns-run";
    LogCapture log("info");
    std::optional<mirava_testing::Child> dump;
    const uint16_t port = mirava_testing::start_oscdump(dump);
    ASSERT_TRUE(port);
    Peer fake({"/usr/bin/python3", MIRAVA_TEST_DATA "/fake_vrchat.py", "--fixtures", MIRAVA_TEST_DATA "/fake_vrchat",
               "--name", "VRChat-Client-E2E000", "--osc-port", std::to_string(port)});
    ASSERT_TRUE(fake.line_starting("ready "));

    mv_core::ConsumerContext context{"vrc", mv_base::Watch<TrackingSnapshot>(tracking()), {},
                                     mv_core::SettingsWatch(mv_formats::TomlTable{})};
    auto consumer = std::make_unique<VrchatOscQueryConsumer>(build_oscquery_sender(VrchatOscQuerySettings{}), 100.0f);
    mv_base::Result<void> result;
    std::thread run([&, c = std::move(consumer)]() mutable { result = mv_core::run_consumer(std::move(c), context); });

    EXPECT_TRUE(log_shows(log, "vrchat: avatar avtr_1")) << log.text();
    EXPECT_TRUE(log_shows(log, fmt::format("vrchat_oscquery: sending to 127.0.0.1:{} (VRChat-Client-E2E000)", port)))
        << log.text();
    // The avatar drives gaze itself: lids only, no native gaze.
    EXPECT_EQ(addresses_seen(*dump, 1500ms),
              (std::set<std::string>{"/avatar/parameters/FT/v2/EyeLeftX", "/avatar/parameters/FT/v2/JawOpen",
                                     "/tracking/eye/EyesClosedAmount"}));

    // Another avatar: VRChat tells us over OSC; a re-read, then its layout.
    ASSERT_TRUE(fake.line_starting("found mirava-"));
    ASSERT_TRUE(fake.command("wear avtr_mouth"));
    EXPECT_TRUE(log_shows(log, "vrchat: avatar changed to avtr_mouth"));
    EXPECT_TRUE(log_shows(log, "vrchat: avatar avtr_mouth")) << log.text();
    (void)addresses_seen(*dump, 300ms, 300ms);  // frames of the old layout still on the way
    const auto after = addresses_seen(*dump, 1500ms);
    EXPECT_TRUE(after.contains("/avatar/parameters/FT/v2/MouthClosed"));
    EXPECT_FALSE(after.contains("/avatar/parameters/FT/v2/JawOpen"));

    context.stop_token.cancel();
    run.join();
    EXPECT_TRUE(result.ok());
}

}  // namespace
}  // namespace mv_consumers
