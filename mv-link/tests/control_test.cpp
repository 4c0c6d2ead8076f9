// Control records over the buffer step and over a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "mv_link/control.hpp"
#include "mv_link/protocol.hpp"

namespace mv_link {
namespace {

// Builds a complete record with the real encoder. A refusal is noted as a test failure and gives
// back an empty vector.
std::vector<uint8_t> record(uint8_t kind, std::string_view payload) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(encode_control_record(kind, payload, out));
    return out;
}

// Lays the length out by hand, lowest byte first, then the kind: 65537 with kind 0 becomes 1, 0,
// 1, 0, 0. Since no payload is added, a test can announce a length it never sends.
std::vector<uint8_t> header(uint32_t length, uint8_t kind) {
    return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 24), kind};
}

// Two connected Unix sockets stand in for the connection. The code under test reads from m_end[0]
// while the test plays the peer on m_end[1], and m_buffer keeps unfinished bytes between reads.
class Pair : public ::testing::Test {
protected:
    void SetUp() override {
        int fd[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        m_end[0] = mv_platform::TcpStream::adopt(fd[0]);
        m_end[1] = mv_platform::TcpStream::adopt(fd[1]);
        // Without a time-out, the tests that expect NoRecord from an idle socket would block.
        ASSERT_TRUE(m_end[0].set_receive_timeout(std::chrono::milliseconds(50)));
    }
    void peer_writes(const std::vector<uint8_t>& bytes) {
        // The full count is checked because a short send would leave a different split than the
        // test means to set up.
        ASSERT_EQ(::send(m_end[1].fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void peer_closes() { m_end[1].close(); }
    auto read() { return read_control_record(m_end[0], m_buffer); }
    static std::string error_text(const std::variant<ControlRecord, NoRecord, ControlError>& r) {
        const auto* e = std::get_if<ControlError>(&r);
        return e ? e->text() : "no error";
    }

    // Adopting -1 gives both ends a value until SetUp replaces them with the real descriptors.
    mv_platform::TcpStream m_end[2] = {mv_platform::TcpStream::adopt(-1), mv_platform::TcpStream::adopt(-1)};
    std::vector<uint8_t> m_buffer;
};

TEST(ControlStep, LimitsAreCheckedOnTheHeaderAlone) {
    struct Case {
        uint32_t length;
        uint8_t kind;
        std::string outcome;
    };
    // Each limit is tried at its last accepted length and one above it. Kind 0 stops at 65536,
    // while kinds 1 and 9 stop at 16777216. The final length is the largest 32-bit value: adding
    // the 5 header bytes in 32 bits would wrap to 4 and look small.
    const Case cases[] = {
        {65536, 0, "need 65536"},
        {65537, 0, "control frame type 0 of 65537 bytes exceeds 65536"},
        {16777216, 1, "need 16777216"},
        {16777217, 1, "control frame type 1 of 16777217 bytes exceeds 16777216"},
        {4294967295u, 9, "control frame type 9 of 4294967295 bytes exceeds 16777216"},
    };
    for (const auto& c : cases) {
        auto buffer = header(c.length, c.kind);
        const auto before = buffer;
        auto step = take_control_record(buffer);
        std::string got;
        // The header is already whole, so the bytes still missing are exactly the payload length.
        // If a record came back instead, got would stay empty and the comparison would fail.
        if (auto* need = std::get_if<NeedBytes>(&step)) got = "need " + std::to_string(need->missing);
        else if (auto* e = std::get_if<ControlError>(&step)) got = e->text();
        EXPECT_EQ(got, c.outcome);
        EXPECT_EQ(buffer, before) << "the header stays until the record is complete";
    }
}

TEST(ControlStep, EmptyPayloadsByKind) {
    // Length zero is legal framing, but the empty text is no JSON value, so kind 0 fails in the
    // parser and not in the size check.
    auto json = header(0, 0);
    auto step = take_control_record(json);
    ASSERT_TRUE(std::holds_alternative<ControlError>(step));
    EXPECT_EQ(std::get<ControlError>(step).text(), "bad control message: EOF while parsing a value at line 1 column 0");
    EXPECT_TRUE(json.empty()) << "a bad message is consumed";
    auto binary = header(0, 1);
    // For kind 1 an empty payload is a valid record, as no parsing is involved.
    EXPECT_EQ(std::get<control::Binary>(std::get<ControlRecord>(take_control_record(binary))).payload.size(), 0u);
    auto other = header(0, 7);
    // A kind without a meaning of its own is still returned as a record, here with its kind byte
    // 7, so it does not end the connection.
    EXPECT_EQ(std::get<control::Other>(std::get<ControlRecord>(take_control_record(other))), (control::Other{7, 0}));
}

TEST(ControlEncode, RefusesOversizedPayloadsWithoutTouchingTheBuffer) {
    // Two bytes are put in first to show that a refusal leaves the buffer as it was and that a
    // success appends behind them.
    std::vector<uint8_t> out{1, 2};
    const std::string big(65537, 'x');
    const auto error = encode_control_record(0, big, out);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "control frame type 0 of 65537 bytes exceeds 65536");
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2}));
    // The same 65537 bytes pass as kind 1, whose limit is higher. The buffer then holds 2 + 5 +
    // 65537 = 65544 bytes.
    EXPECT_FALSE(encode_control_record(1, big, out));
    EXPECT_EQ(out.size(), 2 + 5 + big.size());
}

TEST_F(Pair, ANonWaitingReadTakesOnlyWhatHasArrived) {
    // No receive time-out at all: a read that waited would never return.
    timeval forever{0, 0};
    ::setsockopt(m_end[0].fd(), SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
    // The last argument, false, asks for a read that does not wait. On an empty socket it has to
    // return at once.
    EXPECT_TRUE(std::holds_alternative<NoRecord>(read_control_record(m_end[0], m_buffer, false)));
    // Half a record stays in the buffer for the next read; the rest completes it.
    const std::string json = R"({"type":"auth_ok","session_id":7})";
    auto bytes = header(static_cast<uint32_t>(json.size()), 0);
    bytes.insert(bytes.end(), json.begin(), json.end());
    // Ten bytes are the whole header and the first 5 of the 33 payload bytes, so the length is
    // known but the record is incomplete.
    peer_writes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10));
    EXPECT_TRUE(std::holds_alternative<NoRecord>(read_control_record(m_end[0], m_buffer, false)));
    peer_writes(std::vector<uint8_t>(bytes.begin() + 10, bytes.end()));
    const auto got = read_control_record(m_end[0], m_buffer, false);
    ASSERT_TRUE(std::holds_alternative<ControlRecord>(got)) << error_text(got);
}

TEST_F(Pair, RecordsThatArriveTogetherComeOutOneByOne) {
    auto both = record(0, R"({"type":"auth_ok","session_id":7})");
    const auto bye = record(0, R"({"type":"bye"})");
    both.insert(both.end(), bye.begin(), bye.end());
    // One send carries both records, so the first read can pull in bytes that belong to the
    // second.
    peer_writes(both);
    auto first = read();
    ASSERT_TRUE(std::holds_alternative<ControlRecord>(first)) << error_text(first);
    EXPECT_EQ(std::get<to_pc::AuthOk>(std::get<ToPc>(std::get<ControlRecord>(first))).session_id, 7u);
    // The second is already in the buffer: it comes without a receive, so
    // closing the peer first does not change it.
    peer_closes();
    auto second = read();
    ASSERT_TRUE(std::holds_alternative<ControlRecord>(second)) << error_text(second);
    EXPECT_TRUE(std::holds_alternative<to_pc::Bye>(std::get<ToPc>(std::get<ControlRecord>(second))));
    // The buffer is empty by now, so the end of the stream falls between records and counts as an
    // ordinary close, not as an unexpected end.
    EXPECT_EQ(error_text(read()), "control connection closed");
}

TEST_F(Pair, ASplitRecordComesWhenItsLastByteArrives) {
    const auto whole = record(0, R"({"streams":[],"type":"configured"})");
    // Three bytes stop inside the length itself, so not even the size of the record is known yet.
    peer_writes({whole.begin(), whole.begin() + 3});
    EXPECT_TRUE(std::holds_alternative<NoRecord>(read()));
    // Everything but the last byte arrives, which catches a reader that is off by one when it
    // decides a record is complete.
    peer_writes({whole.begin() + 3, whole.end() - 1});
    EXPECT_TRUE(std::holds_alternative<NoRecord>(read()));
    peer_writes({whole.end() - 1, whole.end()});
    auto r = read();
    ASSERT_TRUE(std::holds_alternative<ControlRecord>(r)) << error_text(r);
    EXPECT_TRUE(std::holds_alternative<to_pc::Configured>(std::get<ToPc>(std::get<ControlRecord>(r))));
}

TEST_F(Pair, ABadMessageDoesNotDerailTheConnection) {
    // The JSON is well formed but session_id is a string where a number is expected. The failure
    // is in the message, not in the framing.
    auto bytes = record(0, R"({"type":"auth_ok","session_id":"7"})");
    const auto good = record(0, R"({"type":"log","level":"info","msg":"hi"})");
    bytes.insert(bytes.end(), good.begin(), good.end());
    peer_writes(bytes);
    EXPECT_EQ(error_text(read()), "bad control message: invalid type: string \"7\", expected u32");
    // The length in the header still told where the bad record ended, so the next read starts
    // exactly at the good one.
    auto r = read();
    ASSERT_TRUE(std::holds_alternative<ControlRecord>(r)) << error_text(r);
    EXPECT_EQ(std::get<to_pc::Log>(std::get<ToPc>(std::get<ControlRecord>(r))).msg, "hi");
}

TEST_F(Pair, EndOfConnectionInsideARecordIsAnIoError) {
    // Only 3 of the 4 length bytes are sent. The close that follows then falls inside a record and
    // must be told apart from one between records.
    peer_writes({5, 0, 0});
    EXPECT_TRUE(std::holds_alternative<NoRecord>(read()));
    peer_closes();
    EXPECT_EQ(error_text(read()), "control I/O: unexpected end of file");
}

TEST_F(Pair, TooLargeIsReportedBeforeAnyPayloadArrives) {
    // Only the header goes out. A reader that waited for the payload would give NoRecord here
    // instead of the error.
    peer_writes(header(65537, 0));
    EXPECT_EQ(error_text(read()), "control frame type 0 of 65537 bytes exceeds 65536");
}

TEST_F(Pair, WritingToAPeerThatWentAwayIsAnIoErrorNotASignal) {
    peer_closes();
    // One write is enough on a Unix socket pair, because the closed end is known at once. That
    // also makes the error text a fixed one.
    const auto error = write_control_record(m_end[0], to_headset::Bye{});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ControlError::Kind::Io);
    EXPECT_EQ(error->text(), "control I/O: Broken pipe");
}

TEST_F(Pair, WrittenRecordsAreOneHeaderAndTheJson) {
    // The roles are swapped: the end that usually plays the peer writes a record, and the other
    // end takes the raw bytes past the record reader.
    ASSERT_FALSE(write_control_record(m_end[1], to_headset::Pair{"123456"}));
    char buf[64];
    // The record is 5 + 31 = 36 bytes, so 64 leaves room for surplus bytes to show up in the
    // count.
    const ssize_t n = ::recv(m_end[0].fd(), buf, sizeof buf, 0);
    const std::string json = R"({"type":"pair","code":"123456"})";
    ASSERT_EQ(n, static_cast<ssize_t>(5 + json.size()));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), header(static_cast<uint32_t>(json.size()), 0));
    EXPECT_EQ(std::string(buf + 5, json.size()), json);
}

}  // namespace
}  // namespace mv_link
