// test-labels: peer
#include <string>
#include <thread>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/udp_ports.hpp"
#include "mv_providers/babble/baballonia.hpp"
#include "support/listener_run.hpp"
#include "support/provider_harness.hpp"

#include <gtest/gtest.h>

namespace mv_providers {
namespace {

using namespace std::chrono_literals;
using mirava_testing::ProviderHarness;

// Sends real OSC traffic from oscsend and from a Python script to baballonia_run over loopback,
// and checks which eye and lip samples come out. The first test covers the argument types one
// message at a time, the second a bundle inside a bundle. The sends sit inside the waits and are
// repeated, because a datagram that arrives before the run has bound its port is lost.
BaballoniaRun loopback(uint16_t port) {
    return mirava_testing::loopback_listener_run<BaballoniaRun>(port, mirava_testing::kOscsendSilence);
}

// liblo's oscsend writes the messages, as Baballonia's own OSC library would.
TEST(BaballoniaPeer, OscsendValuesReachTheSamples) {
    const uint16_t port = mirava_testing::unused_udp_port();
    ProviderHarness h(mv_core::CapabilitySet::both());
    mirava_testing::start_run(h, loopback(port), baballonia_run);
    const auto send = [&](std::vector<std::string> args) { mirava_testing::oscsend_after_silence(port, std::move(args)); };
    // A string first argument is no value: it alone brings no Active.
    send({"/JawOpen", "s", "x"});
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        send({"/avatar/parameters/JawOpen", "f", "0.5"});
        return !x.lip_samples().empty();
    }));
    // The first sample is checked, not the latest: had the string message produced one, it would
    // stand here with another value.
    EXPECT_EQ(h.lip_samples().front().sample.expressions[mv_core::Expression::JawOpen.index()], 0.5f);
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        send({"/LeftEyeLid", "f", "0.3"});
        return !x.eye_samples().empty();
    }));
    EXPECT_EQ(h.eye_samples().back().sample.left.openness, 0.3f);
    // Doubles and integers are numbers too.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        // 0.25 is exact both as a double and as a float, so plain equality works. It also differs
        // from the 0.5 sent before, so an old sample cannot end the wait.
        send({"/JawOpen", "d", "0.25"});
        return x.lip_samples().back().sample.expressions[mv_core::Expression::JawOpen.index()] == 0.25f;
    }));
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        send({"/JawOpen", "i", "1"});
        return x.lip_samples().back().sample.expressions[mv_core::Expression::JawOpen.index()] == 1.0f;
    }));
    EXPECT_TRUE(h.stop().result.ok());
}

// A Python sender writes a bundle holding a message and a nested bundle of two.
TEST(BaballoniaPeer, APythonNestedBundleIsReadWhole) {
    const uint16_t port = mirava_testing::unused_udp_port();
    ProviderHarness h(mv_core::CapabilitySet::both());
    mirava_testing::start_run(h, loopback(port), baballonia_run);
    // s ends a string with a zero and pads it to a multiple of four: the 8 characters of /JawOpen
    // become 9, then 12 bytes. m adds one big-endian float. b writes the bundle head, an 8-byte
    // time tag, and each element after its 4-byte size. On Linux, socket(2,2) is an IPv4 datagram
    // socket.
    const std::string script =
        "import socket,struct,sys\n"
        "def s(t):\n b=t.encode()+b'\\0'\n return b+b'\\0'*(-len(b)%4)\n"
        "def m(a,v): return s(a)+s(',f')+struct.pack('>f',v)\n"
        "def b(*e): return s('#bundle')+struct.pack('>Q',1)+b''.join(struct.pack('>i',len(x))+x for x in e)\n"
        "d=b(m('/JawOpen',0.1),b(m('/MouthLeft',0.5),m('/LeftEyeX',0.25)))\n"
        "socket.socket(2,2).sendto(d,('127.0.0.1',int(sys.argv[1])))\n";
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        mirava_testing::Child python({"/usr/bin/python3", "-c", script, std::to_string(port)});
        // The script sends one datagram and exits, so each poll starts a new process and waits for
        // it.
        if (python.started()) python.wait();
        return !x.lip_samples().empty() && !x.eye_samples().empty();
    }));
    EXPECT_TRUE(h.stop().result.ok());
    // The value from the outer bundle and the one from the nested bundle must be in the same first
    // sample, so the datagram has to be read to its end before a sample is made. /MouthLeft is
    // looked up under MouthLowerLeft.
    const auto lip = h.lip_samples().front().sample.expressions;
    EXPECT_EQ(lip[mv_core::Expression::JawOpen.index()], 0.1f);
    EXPECT_EQ(lip[mv_core::Expression::MouthLowerLeft.index()], 0.5f);
    EXPECT_EQ(h.eye_samples().front().sample.left.gaze_x, 0.25f);
}

}  // namespace
}  // namespace mv_providers
