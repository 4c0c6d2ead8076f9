// test-labels: peer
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
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mv_formats/osc_decode.hpp"
#include "mv_formats/osc_write.hpp"
#include "mirava_testing/peers.hpp"

extern char** environ;

namespace mv_formats {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using mirava_testing::Child;
using mirava_testing::without_time;

// Owns one file descriptor and closes it on destruction; -1 stands for none. Declaring the moves
// removes the copies, so two objects can't close the same descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    // Swapping leaves this object's earlier descriptor in the source, which closes it when it is
    // destroyed in turn.
    Fd& operator=(Fd&& o) noexcept {
        std::swap(m_fd, o.m_fd);
        return *this;
    }
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// A UDP socket on 127.0.0.1 with a port the system chose.
struct UdpSocket {
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec, so a spawned tool can't
    // hold the port open.
    Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    uint16_t port = 0;

    // Binds with a zero port, which asks the kernel for a free one, then reads the choice back
    // with getsockname. A failed bind is recorded without stopping, since a fatal gtest assertion
    // can't be used in a constructor.
    UdpSocket() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }

    // Ports are kept in host byte order and converted here. The fatal assertion leaves only this
    // function; the calling test runs on.
    void send_to(uint16_t to, std::span<const uint8_t> bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        ASSERT_EQ(::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Waits for one datagram. Timeouts and socket errors both give nullopt, while an empty
    // datagram gives an empty vector.
    std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds timeout) const {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        // Larger than any UDP payload over IPv4, so recv can't cut a datagram short.
        std::vector<uint8_t> buf(65536);
        const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
};


// Compares two independent readers of the same packets: oscdump, which gets them over UDP, and our
// decoder. Both outputs are turned into text lines and compared by position, so the order of
// messages counts too.
TEST(OscPeer, OscdumpPrintsTheMessagesOfOurBundles) {
    UdpSocket sender;
    uint16_t port = 0;
    {
        UdpSocket probe;  // a port that was free a moment ago
        port = probe.port;
    }
    // With -L oscdump flushes each line even into a pipe; otherwise the timed reads below could
    // expire while the text sat in its buffer.
    Child dump({"oscdump", "-L", std::to_string(port)});
    ASSERT_TRUE(dump.started()) << "oscdump (liblo-tools) is needed";

    // oscdump listens once it has printed a probe sent to it.
    static const char kProbe[] = "/probe";
    std::optional<std::string> first;
    // A datagram sent before oscdump has bound its port is lost, so the probe is repeated, waiting
    // up to 100 ms each time, about 5 s in total.
    for (int attempt = 0; attempt < 50 && !first; ++attempt) {
        OscPacketBuffers probe;
        encode_bundle_message(probe, kProbe, std::span<const OscOutArg>{});
        sender.send_to(port, probe.buffers[0]);
        first = dump.line(100ms);
    }
    ASSERT_TRUE(first) << "oscdump never printed the probe";
    // A message without arguments still prints the blank before its empty tag list.
    EXPECT_EQ(without_time(*first), "/probe ");
    // Several probes may have been queued before the first was printed. They are drained until 50
    // ms pass quietly, or they would shift the lines compared below.
    while (dump.line(50ms)) {
    }

    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) names.push_back(fmt::format("/avatar/parameters/FT/v2/Param{:02}", i));
    // 102 is no multiple of 4, so the blob needs two bytes of padding on the wire.
    std::vector<uint8_t> blob(102);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 3);

    OscPacketBuffers packets;
    OscChangeSlots slots;
    OscBundleWriter w(packets, slots, OscFrameKind::Forced);
    std::vector<std::string> expected;
    for (int i = 0; i < 60; ++i) {
        // Steps of 1/8 from -2 to 5.375 are exact in binary and in six decimals, so the text
        // comparison has no rounding: i = 5 gives -1.375000.
        const float v = static_cast<float>(i) / 8.0f - 2.0f;
        w.push_message(names[i], {OscOutArg::from_float(v)});
        expected.push_back(fmt::format("{} f {:.6f}", names[i], v));
    }
    w.push_message("/avatar/parameters/FT/v2/EyeTrackingActive", {OscOutArg::from_bool(true)});
    expected.push_back("/avatar/parameters/FT/v2/EyeTrackingActive T #T");
    w.push_message("/avatar/parameters/FT/v2/LipTrackingActive", {OscOutArg::from_bool(false)});
    expected.push_back("/avatar/parameters/FT/v2/LipTrackingActive F #F");
    w.push_message("/tracking/eye/LeftRightPitchYaw", {OscOutArg::from_float(-0.0f), OscOutArg::from_float(45.0f),
                                                       OscOutArg::from_float(-45.0f), OscOutArg::from_float(0.5f)});
    expected.push_back("/tracking/eye/LeftRightPitchYaw ffff -0.000000 45.000000 -45.000000 0.500000");
    // The blob line is left out of `expected` because the two readers show it differently; that is
    // why the counts below add one.
    w.push_message("/tracking/face/v1", {OscOutArg::from_blob(blob)});
    auto packets_out = w.finish();
    // Each of the 60 float elements takes 4 + 36 + 4 + 4 = 48 bytes, 2880 in all, well over one
    // packet.
    ASSERT_GT(packets_out.size(), 1u) << "the frame should need more than one bundle";

    std::vector<std::string> ours;
    for (const auto& p : packets_out) {
        auto d = decode_osc_packet(p);
        ASSERT_TRUE(d.ok());
        for (const auto& e : d.value().packet.bundle().content) {
            const auto& m = e.message();
            std::string text = m.address;
            // Rebuilds oscdump's value text from the decoded types. A blob adds nothing to the
            // line and is compared byte by byte instead.
            for (const auto& a : m.args) {
                if (auto* f = std::get_if<float>(&a.value)) text += fmt::format(" {:.6f}", *f);
                if (auto* b = std::get_if<bool>(&a.value)) text += *b ? " #T" : " #F";
                if (auto* b = std::get_if<OscBlob>(&a.value)) {
                    EXPECT_EQ(*b, blob);
                }
            }
            ours.push_back(text);
        }
        sender.send_to(port, p);
    }

    std::vector<std::string> printed;
    // Stops at the full count, or after 5 s without a line, so a lost message fails the size check
    // rather than hanging the test.
    while (printed.size() < expected.size() + 1) {
        auto l = dump.line(5s);
        if (!l) break;
        printed.push_back(without_time(*l));
    }
    ASSERT_EQ(printed.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(printed[i], expected[i]);
    // oscdump prints only a blob's length; its bytes are checked through our decoder.
    EXPECT_EQ(printed.back(), "/tracking/face/v1 b [102 byte blob]");

    // Our decoder reads the same messages oscdump printed.
    ASSERT_EQ(ours.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        std::string want = expected[i];
        // oscdump adds the type tags after the address; ours carries them in the values.
        const auto blank = want.find(' ');
        // The text between the two blanks is the tag list, which is cut out: "/a f 1.000000" would
        // become "/a 1.000000".
        const auto second = want.find(' ', blank + 1);
        EXPECT_EQ(ours[i], want.substr(0, blank) + want.substr(second));
    }
}

// Checks decoding against bytes our own writer had no part in.
TEST(OscPeer, MessagesFromOscsendDecodeToTheirValues) {
    UdpSocket receiver;
    Child send({"oscsend", "localhost", std::to_string(receiver.port), "/sample/address", "iTfshdcmNIFs", "1", "3.14",
                "hello", "99", "2.5", "x", "01020304", "wörld"});
    ASSERT_TRUE(send.started()) << "oscsend (liblo-tools) is needed";
    auto datagram = receiver.receive(5000ms);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(send.wait(), 0);

    auto d = decode_osc_packet(*datagram);
    ASSERT_TRUE(d.ok()) << to_string(d.error());
    // Nothing may be left over after the message: the decoder has to consume the whole datagram.
    EXPECT_TRUE(d.value().rest.empty());
    ASSERT_TRUE(d.value().packet.is_message());
    const auto& m = d.value().packet.message();
    EXPECT_EQ(m.address, "/sample/address");
    // The C++ type of each literal picks the variant alternative, so 3.14f and 2.5 also check that
    // float and double stay distinct.
    const std::vector<OscArg> expected = {
        {int32_t{1}},       {true},        {3.14f},   {std::string("hello")}, {int64_t{99}}, {2.5},
        {OscChar{U'x'}},    {OscMidi{1, 2, 3, 4}}, {OscNil{}}, {OscInfinitum{}}, {false},
        {std::string("wörld")},
    };
    EXPECT_EQ(m.args, expected);
}

// One unsupported tag fails the whole packet instead of yielding a partial message. The exact
// error text is part of the expectation.
TEST(OscPeer, AnOscsendSymbolIsRefusedAsAnUnimplementedTag) {
    UdpSocket receiver;
    Child send({"oscsend", "localhost", std::to_string(receiver.port), "/s", "S", "sym"});
    ASSERT_TRUE(send.started());
    auto datagram = receiver.receive(5000ms);
    ASSERT_TRUE(datagram);
    auto d = decode_osc_packet(*datagram);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind, OscDecodeError::Kind::InvalidArgument);
    EXPECT_EQ(d.error().text, "Type tag \"S\" is not implemented!");
}

}  // namespace
}  // namespace mv_formats
