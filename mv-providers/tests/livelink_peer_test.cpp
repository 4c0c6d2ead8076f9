// test-labels: peer
#include <string>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/udp_ports.hpp"
#include "mv_providers/livelink.hpp"
#include "support/listener_run.hpp"
#include "support/provider_harness.hpp"

#include <gtest/gtest.h>

namespace mv_providers {
namespace {

using namespace std::chrono_literals;

// Python's struct module writes the datagram, as the app would: a header,
// then 61 big-endian floats.
TEST(LiveLinkPeer, APythonSenderReachesTheLipSample) {
    const uint16_t port = mirava_testing::unused_udp_port();
    mirava_testing::ProviderHarness h(mv_core::CapabilitySet::both());
    LiveLinkRun run;
    run.listen = mv_platform::SocketEndpoint::v4({127, 0, 0, 1}, port);
    run.timing.receive_timeout = 5ms;
    mirava_testing::start_run(h, run, livelink_run);

    // socket(2,2) is an IPv4 datagram socket on Linux. Index 17 is the jaw and 55 the left eye's
    // yaw; the three bytes of b'HDR' make the datagram 247 bytes long.
    const std::string script =
        "import socket,struct,sys;v=[0.0]*61;v[17]=0.8;v[55]=0.25;"
        "socket.socket(2,2).sendto(b'HDR'+struct.pack('>61f',*v),('127.0.0.1',int(sys.argv[1])))";
    // The sender runs again on each try, because a datagram sent before the listener has bound its
    // port is lost.
    ASSERT_TRUE(h.wait_until([&](mirava_testing::ProviderHarness& x) {
        mirava_testing::Child python({"/usr/bin/python3", "-c", script, std::to_string(port)});
        if (python.started()) python.wait();
        return !x.lip_samples().empty();
    }));
    EXPECT_TRUE(h.stop().result.ok());
    EXPECT_NEAR(h.lip_samples().front().sample.expressions[mv_core::Expression::JawOpen.index()], 0.8f, 1e-6f);
    ASSERT_FALSE(h.eye_samples().empty());
    // 0.25 is exact in binary and gaze passes through unscaled, so equality holds here, while the
    // jaw's 0.8 is compared with a tolerance.
    EXPECT_EQ(h.eye_samples().front().sample.left.gaze_x, 0.25f);
}

}  // namespace
}  // namespace mv_providers
