// test-labels: peer
// The control channel against a headset-side peer written in Python.
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "mv_link/control.hpp"

namespace mv_link {
namespace {

using namespace std::chrono_literals;

// The path is joined at run time from the test data folder the build passes in as a macro, so the
// tests do not depend on the working directory.
const std::string kPeer = std::string(MIRAVA_TEST_DATA) + "/control_peer.py";

// Each test names a scenario, and start() launches the Python child with it and connects a stream
// to the port it prints. The tests then read through m_stream and m_buffer, so bytes of an
// unfinished record carry over from one call to the next.
class ControlPeer : public ::testing::Test {
protected:
    // Returns void because gtest's ASSERT macros leave the function with a plain return.
    void start(const std::string& scenario) {
        m_peer.emplace(std::vector<std::string>{"/usr/bin/python3", kPeer, scenario});
        ASSERT_TRUE(m_peer->started());
        // The child's first line is its port number. Waiting for it means the connect below has a
        // port to aim at.
        const auto port = m_peer->line(10s);
        ASSERT_TRUE(port) << "the peer did not start";
        const auto peer = mv_platform::SocketEndpoint::v4({127, 0, 0, 1}, static_cast<uint16_t>(std::stoi(*port)));
        auto connected = mv_platform::TcpStream::connect(peer, 10s);
        ASSERT_TRUE(connected) << connected.error().message();
        m_stream = connected.release_value();
        // The short time-out turns a quiet socket into NoRecord, which lets next() look at its
        // deadline between receives instead of blocking.
        ASSERT_TRUE(m_stream.set_receive_timeout(20ms));
    }
    // Reads until something other than "no record" comes.
    std::variant<ControlRecord, NoRecord, ControlError> next() {
        // Past the deadline the last NoRecord is returned as it is, so a silent peer fails the
        // caller's check instead of hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto r = read_control_record(m_stream, m_buffer);
            if (!std::holds_alternative<NoRecord>(r) || std::chrono::steady_clock::now() > deadline) return r;
        }
    }
    // A record and NoRecord both give "no error", so comparing with an expected error text also
    // fails readably when no error came.
    static std::string error_text(const std::variant<ControlRecord, NoRecord, ControlError>& r) {
        const auto* e = std::get_if<ControlError>(&r);
        return e ? e->text() : "no error";
    }

    std::optional<mirava_testing::Child> m_peer;
    // -1 is no descriptor. It only fills the member until start() moves the connected stream in.
    mv_platform::TcpStream m_stream = mv_platform::TcpStream::adopt(-1);
    std::vector<uint8_t> m_buffer;
};

TEST_F(ControlPeer, AMessageWrittenInTwoHalvesIsReadOnceWhole) {
    start("split");
    // The peer holds the second half back until we poke it.
    EXPECT_TRUE(std::holds_alternative<NoRecord>(read_control_record(m_stream, m_buffer)));
    // Reading again with only half a record present must neither lose the kept bytes nor report an
    // error.
    EXPECT_TRUE(std::holds_alternative<NoRecord>(read_control_record(m_stream, m_buffer)));
    ASSERT_EQ(::send(m_stream.fd(), "g", 1, MSG_NOSIGNAL), 1);
    auto r = next();
    ASSERT_TRUE(std::holds_alternative<ControlRecord>(r)) << error_text(r);
    // A record is a variant inside a variant: ControlRecord holds ToPc, which holds the message.
    // std::get throws on another alternative, which fails the test.
    const auto& configured = std::get<to_pc::Configured>(std::get<ToPc>(std::get<ControlRecord>(r)));
    ASSERT_EQ(configured.streams.size(), 1u);
    EXPECT_EQ(configured.streams[0].name, "face");
    EXPECT_EQ(configured.streams[0].width, 400u);
    EXPECT_EQ(configured.streams[0].height, 400u);
    EXPECT_EQ(configured.streams[0].fps, 60.0f);
}

TEST_F(ControlPeer, TwoRecordsInOneWriteComeFromTwoCalls) {
    start("together");
    auto first = next();
    ASSERT_TRUE(std::holds_alternative<ControlRecord>(first)) << error_text(first);
    EXPECT_EQ(std::get<to_pc::AuthOk>(std::get<ToPc>(std::get<ControlRecord>(first))).session_id, 7u);
    auto second = next();
    ASSERT_TRUE(std::holds_alternative<ControlRecord>(second)) << error_text(second);
    EXPECT_TRUE(std::holds_alternative<to_pc::Bye>(std::get<ToPc>(std::get<ControlRecord>(second))));
}

TEST_F(ControlPeer, TheLimitIsReportedAfterFiveBytes) {
    start("too_large");
    EXPECT_EQ(error_text(next()), "control frame type 0 of 65537 bytes exceeds 65536");
    // Five bytes are the four of the length and the one of the kind. The 65537 byte payload, one
    // over the limit, is refused before any of it is taken in.
    EXPECT_EQ(m_buffer.size(), 5u);
}

TEST_F(ControlPeer, ACloseInsideAHeaderIsAnUnexpectedEnd) {
    start("short_close");
    EXPECT_EQ(error_text(next()), "control I/O: unexpected end of file");
}

TEST_F(ControlPeer, ThePeerReadsWhatThePcWritesByteForByte) {
    start("check_writes");
    to_headset::Hello hello{"mv-link", 1, "desk", "0011223344556677", {}};
    hello.nonce_pc.fill(0xAB);
    // The writer returns an optional error, so a false result means the record went out.
    ASSERT_FALSE(write_control_record(m_stream, hello));
    // NaN and the empty optionals have no JSON number, so this record covers how such values are
    // written.
    ASSERT_FALSE(write_control_record(
        m_stream, to_headset::Stats{3, 1, 250, std::numeric_limits<float>::quiet_NaN(), std::nullopt, 12.5f, std::nullopt}));
    ASSERT_FALSE(write_control_record(
        m_stream, to_headset::Configure{{StreamRequest{.name = "eyes", .channel = 2, .codec = "", .quality = 0, .region = "", .max_fps = 0}}}));
    // The peer answers one line for each of the three records. A time-out gives an empty optional,
    // which does not equal "ok".
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m_peer->line(10s), "ok");
}

TEST_F(ControlPeer, APeerThatClosesWhileThePcWritesGivesAnIoError) {
    start("close_while_writing");
    // The close reaches us as end of data; writing on then fails with an
    // error value (EPIPE or a reset), never SIGPIPE.
    EXPECT_EQ(error_text(next()), "control connection closed");
    std::optional<ControlError> error;
    const std::string big(60000, 'x');
    // The kernel may accept a few writes before the close shows, hence up to 50 tries, about
    // 3,000,000 bytes in all. The text of 60000 leaves room for the JSON around it below 65536, so
    // the size limit cannot be what fails.
    for (int i = 0; i < 50 && !error; ++i) error = write_control_record(m_stream, to_headset::Bye{big});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ControlError::Kind::Io);
    EXPECT_TRUE(error->text() == "control I/O: Broken pipe" || error->text() == "control I/O: Connection reset by peer")
        << error->text();
}

}  // namespace
}  // namespace mv_link
