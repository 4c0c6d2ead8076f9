// test-labels: peer
#include <string>
#include <thread>
#include <vector>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/udp_ports.hpp"
#include "mv_providers/steamlink_eyes.hpp"
#include "support/listener_run.hpp"
#include "support/provider_harness.hpp"

#include <gtest/gtest.h>

namespace mv_providers {
namespace {

using namespace std::chrono_literals;
using mirava_testing::ProviderHarness;

// Runs the Steam Link receiver in a harness and sends it datagrams from liblo's oscsend over
// loopback UDP. The steps share one run, whose stored channels carry over, so their order matters:
// later checks rely on the gaze point and lids set earlier. Sends whose effect is awaited are
// repeated inside wait_until until a matching sample shows up.
SteamlinkRun steamlink_loopback(uint16_t port) {
    return mirava_testing::loopback_listener_run<SteamlinkRun>(port, mirava_testing::kOscsendSilence);
}

// liblo's oscsend writes the messages as an OSC library in SteamVR would.
TEST(SteamlinkPeer, OscsendGazeAndEyelidsReachTheSamples) {
    const uint16_t port = mirava_testing::unused_udp_port();
    ProviderHarness h(mv_core::CapabilitySet::eye());
    mirava_testing::start_run(h, steamlink_loopback(port), steamlink_run);
    const auto send = [&](std::vector<std::string> args) { mirava_testing::oscsend_after_silence(port, std::move(args)); };
    // A toggle alone brings nothing.
    send({"/x/LeftEyeWidenToggle", "f", "1"});
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        send({"/x/EyeTrackedGazePoint", "fff", "0.17632698", "0", "-1"});
        return !x.eye_samples().empty();
    }));
    // 0.17632698 is the tangent of 10 degrees, so the gaze point lies 10 degrees to the side, and
    // over a range of 45 degrees that gives 0.2222.
    EXPECT_NEAR(h.eye_samples().back().sample.left.gaze_x, 10.0f / 45.0f, 1e-4);
    EXPECT_NEAR(h.eye_samples().back().sample.right.gaze_x, 10.0f / 45.0f, 1e-4);
    // A lower gaze form still counts, but the gaze point holds.
    size_t before = h.eye_samples().size();
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        send({"/x/CenterPitchYaw", "ff", "10", "-20"});
        return x.eye_samples().size() > before;
    }));
    EXPECT_NEAR(h.eye_samples().back().sample.left.gaze_x, 10.0f / 45.0f, 1e-4);
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        send({"/x/EyesClosedAmount", "f", "0.3"});
        // 0.3 closed is 0.7 open. The right eye has no lid value of its own yet, so it takes this
        // combined one.
        return x.eye_samples().back().sample.right.openness == 0.7f;
    }));
    // Integers and doubles are numbers; NaN is ignored.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        send({"/x/LeftEyeLid", "d", "0.9"});
        return x.eye_samples().back().sample.left.openness == 0.9f;
    }));
    before = h.eye_samples().size();
    send({"/x/LeftEyeLid", "f", "nan"});
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        // The right lid marks that the run has read on past the NaN: it was 0.7 until now.
        send({"/x/RightEyeLid", "i", "1"});
        return x.eye_samples().size() > before && x.eye_samples().back().sample.right.openness == 1.0f;
    }));
    EXPECT_EQ(h.eye_samples().back().sample.left.openness, 0.9f);
    EXPECT_TRUE(h.stop().result.ok());
}

}  // namespace
}  // namespace mv_providers
