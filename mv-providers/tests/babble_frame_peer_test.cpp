// test-labels: peer
// liblo's oscsend as the headset's tracking stream, and a Python socket as its
// BFR Link side: the count reaches the pong and the eyes reach the samples.
#include <string>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/udp_ports.hpp"
#include "mv_providers/babble/frame.hpp"
#include "support/listener_run.hpp"
#include "support/provider_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_providers {
namespace {

using namespace std::chrono_literals;
using mirava_testing::ProviderHarness;

// Two outside programs play the headset against one babble_frame_run. First oscsend repeats an
// eyelid value until a sample appears, then this script pings until a pong carries a count of at
// least one, and prints what it got. The order matters, because the script ignores pongs whose rx
// is still 0. Its 100 tries of 0.2 s each match the 20 s the test waits for the line.
constexpr const char* kHeadset = R"(
import json, socket, sys
port = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.settimeout(0.2)
for _ in range(100):
    s.sendto(json.dumps({"proto": "bfr-link", "v": 1, "type": "ping", "sid": "py", "seq": [1, "two"]}).encode(),
             ("127.0.0.1", port))
    try:
        reply = json.loads(s.recv(2048))
    except (socket.timeout, ValueError):
        continue
    if reply.get("type") == "pong" and reply["rx"] >= 1:
        print(json.dumps(reply["seq"]), reply["eye"], reply["face"])
        break
)";

TEST(BabbleFramePeer, OscsendIsCountedInThePythonHeadsetsPong) {
    const uint16_t port = mirava_testing::unused_udp_port();
    BabbleFrameRun run;
    run.listen = mv_platform::SocketEndpoint::v4({127, 0, 0, 1}, port);
    ProviderHarness h(mv_core::CapabilitySet::eye());
    mirava_testing::start_run(h, run, babble_frame_run);
    // A datagram sent before the run has bound its port is lost, so each poll sends another.
    // Several may arrive, which is why the script accepts any rx from 1 up.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        mirava_testing::Child osc({"oscsend", "127.0.0.1", std::to_string(port), "/LeftEyeLid", "f", "0.4"});
        osc.wait();
        return !x.eye_samples().empty();
    }));
    EXPECT_FLOAT_EQ(h.eye_samples().back().sample.left.openness, 0.4f);
    mirava_testing::Child headset({"/usr/bin/python3", "-c", kHeadset, std::to_string(port)});
    ASSERT_TRUE(headset.started());
    const auto line = headset.line(20s);
    ASSERT_TRUE(line) << "no pong with the count";
    // The mixed list shows that seq comes back as the JSON value it was. True and False are
    // Python's spelling; face is false because the run has the eye capability alone.
    EXPECT_EQ(*line, R"([1, "two"] True False)");
    EXPECT_TRUE(h.stop().result.ok());
}

}  // namespace
}  // namespace mv_providers
