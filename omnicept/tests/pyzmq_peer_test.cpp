// test-labels: peer
#include <gtest/gtest.h>
#include <zmq.h>

#include <chrono>

#include "mirava_testing/peers.hpp"
#include "omnicept/framing.hpp"
#include "omnicept/typed.hpp"
#include "protoc_tool.hpp"

// A pyzmq peer on loopback, with messages built by protoc's Python classes.

namespace omnicept {
namespace {

using namespace omnicept::testing;
using namespace std::chrono_literals;

// Owns a PAIR socket bound to a loopback port that the system picks. If the bind fails, endpoint
// stays empty, which the test checks before it starts the peer.
class Listener {
public:
    Listener() {
        m_context = zmq_ctx_new();
        socket = zmq_socket(m_context, ZMQ_PAIR);
        const int zero = 0;
        // With no linger, closing the socket drops unsent messages. Otherwise zmq_ctx_term could
        // wait forever for a peer that has already died.
        zmq_setsockopt(socket, ZMQ_LINGER, &zero, sizeof zero);
        if (zmq_bind(socket, "tcp://127.0.0.1:*") == 0) {
            char buf[256];
            size_t size = sizeof buf;
            // The wildcard port is known only after the bind, so the real address is read back
            // here for the peer to connect to.
            zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, buf, &size);
            endpoint = buf;
        }
    }
    ~Listener() {
        // The socket goes first, because zmq_ctx_term blocks while its context still has an open
        // one.
        zmq_close(socket);
        zmq_ctx_term(m_context);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void* socket = nullptr;
    std::string endpoint;

private:
    void* m_context = nullptr;
};

TEST(OmniceptPyzmqPeer, ExchangesSingleAndSplitFrames) {
    if (!have_protoc()) GTEST_SKIP() << "protoc is not installed";
    TempDir dir;
    // The generated Python classes land in the temporary directory, which the peer receives as an
    // argument, so dir must outlive the child process.
    ASSERT_TRUE(run_shell(protoc_command("--python_out='" + dir.path().string() + "'")));
    Listener listener;
    ASSERT_FALSE(listener.endpoint.empty());

    mirava_testing::Child peer(
        {"/usr/bin/python3", kDataDir + "/pyzmq_peer.py", dir.path().string(), listener.endpoint});
    ASSERT_TRUE(peer.started());

    // The peer is expected to send one message per framing, single first. The openness differs so
    // that the two cannot be confused, and 0.25 and 0.75 are exact in binary, which allows the
    // plain equality test below.
    for (auto [framing, openness] : {std::pair{Framing::SingleFrame, 0.25f}, std::pair{Framing::SplitFrames, 0.75f}}) {
        auto got = receive_message(listener.socket, 20s, framing);
        ASSERT_TRUE(got.ok()) << got.error().message;
        // An error and an empty result are separate outcomes: ok() with no value means that no
        // message came within the 20 seconds.
        ASSERT_TRUE(got->has_value()) << "the peer sent nothing";
        const RawMessage& m = **got;
        EXPECT_EQ(m.message_type, 9);
        EXPECT_EQ(m.sender, "runtime");
        EXPECT_EQ(m.destination, "client");
        EXPECT_EQ(m.sensor, (SensorInfo{"eye-0", "both", "Headset"}));
        auto typed = decode_typed(m);
        ASSERT_TRUE(typed.ok() && *typed);
        const EyeTracking* eye = (*typed)->get<EyeTracking>();
        ASSERT_TRUE(eye);
        EXPECT_EQ(eye->left_eye_openness, openness);
        EXPECT_EQ(eye->left_gaze, (Vec3{-0.5f, 0, 0}));
        EXPECT_EQ(eye->timestamp.system_time, 2'000'001);
        EXPECT_EQ(eye->sensor.location, "Headset");
    }

    Subscription eye;
    eye.message_type = 9;
    Subscription camera;
    camera.message_type = 37;
    RawMessage out;
    out.message_type = kSubscriptionList;
    out.sender = "mirava";
    out.body = encode_subscription_list({eye, camera});
    ASSERT_TRUE(send_message(listener.socket, out, Framing::SingleFrame).ok());
    // Each reply is read before the next send, which ties it to its framing. The line ends with
    // the subscribed types in the order they were listed, 9 then 37.
    EXPECT_EQ(peer.line(20s).value_or("(no line)"), "single 24 mirava 16 True 9,37");
    ASSERT_TRUE(send_message(listener.socket, out, Framing::SplitFrames).ok());
    EXPECT_EQ(peer.line(20s).value_or("(no line)"), "split 24 mirava 16 True 9,37");
    // After the second reply the script has to end by itself with status 0.
    EXPECT_EQ(peer.wait(), 0);
}

}  // namespace
}  // namespace omnicept
