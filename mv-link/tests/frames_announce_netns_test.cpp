// test-labels: peer
// Discovery's query and the fake headset's announce, on real sockets inside a
// network namespace of its own (scripts/netns-run).
#include <cstdlib>

#include "fake_headset_udp.hpp"
#include "mv_link/wire.hpp"

namespace mv_link {
namespace {

using namespace std::chrono_literals;

// Sends one query to the fake and waits for its announce, then compares the parsed fields with the
// options the fake was started with.
TEST(FramesAnnounce, AQueryGetsTheFakesAnnounce) {
    // Fails instead of skipping, so a run outside the namespace cannot pass unnoticed.
    if (std::getenv("MIRAVA_NETNS") == nullptr) GTEST_FAIL() << "run through scripts/netns-run";
    mirava_testing::Child fake({"/usr/bin/python3", kFake, "--name", "Frame on the desk", "--sid", "sid-42",
                                "--tcp-port", "7001", "--busy"});
    const uint16_t port = fake_port(fake);
    // fake_port gives 0 when the port line is absent or different, and no query could be sent
    // there.
    ASSERT_NE(port, 0) << "the fake did not start";
    Receiver rx;
    rx.send_to(port, encode({.sequence = 1, .kind = PacketKind::Query}));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<Announce> announce;
    // An empty receive only means the socket's 100 ms time-out passed, so the deadline is looked
    // at again. Datagrams that do not decode or are of another kind are passed over.
    while (!announce && std::chrono::steady_clock::now() < deadline) {
        const auto datagram = rx.receive();
        if (!datagram) continue;
        const auto decoded = decode_frame_header(*datagram);
        const auto* h = std::get_if<FrameHeader>(&decoded);
        if (!h || h->kind != PacketKind::Announce) continue;
        auto parsed = parse_announce(h->payload);
        ASSERT_TRUE(parsed) << mv_base::format_error_chain(parsed.error());
        announce = std::move(*parsed);
    }
    ASSERT_TRUE(announce) << "no announce";
    EXPECT_EQ(announce->name, "Frame on the desk");
    EXPECT_EQ(announce->sid, "sid-42");
    EXPECT_EQ(announce->port, 7001);
    EXPECT_TRUE(announce->busy);
    // The fake was given --busy but no option about pairing, so this flag has to come out false.
    EXPECT_FALSE(announce->paired);
}

}  // namespace
}  // namespace mv_link
