/*
 * Checks the runtime discovery probe at two levels: the pure parsers get hand-built ZeroMQ
 * handshake bytes, and probe_runtime then runs against live sockets on loopback. The helpers at
 * the top build a greeting, a property, a READY body and a command frame, and concat joins them
 * into the byte stream a peer would send. RawPeer plays such a stream back verbatim from its own
 * thread and counts what the client sends, so malformed and cut-off replies can be tried;
 * FakeRuntime supplies genuine libzmq sockets. Expected results are whole ProbeReport values, or
 * the sentences describe_probe makes of them.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_runtime.hpp"
#include "mirava_testing/support.hpp"
#include "mv_platform/name_lookup.hpp"
#include "omnicept/discovery.hpp"

namespace omnicept {
namespace {

using namespace omnicept::testing;
using namespace std::chrono_literals;

// Starts from all zeros, so the minor version, the padding after the mechanism and the tail need
// no code. The mechanism field is bytes 12 to 31; a longer name is cut at 20 bytes so that it
// can't spill into the fields behind it.
Bytes greeting(std::string_view mechanism, uint8_t major = 3, uint8_t signature_end = 0x7F) {
    Bytes g(kGreetingSize, 0);
    g[0] = 0xFF;
    g[9] = signature_end;
    g[10] = major;
    for (size_t i = 0; i < mechanism.size() && i < 20; ++i) g[12 + i] = static_cast<uint8_t>(mechanism[i]);
    return g;
}

// Layout is a one-byte name length, the name, a four-byte big-endian value length and the value. A
// 4990-byte value gets the length bytes 00 00 13 7E. Names must stay within 255 bytes, or the
// length byte would wrap.
Bytes property(std::string_view name, std::string_view value) {
    // The braces make a vector of one element, the length; parentheses would make that many zero
    // bytes.
    Bytes p{static_cast<uint8_t>(name.size())};
    p.insert(p.end(), name.begin(), name.end());
    const auto n = static_cast<uint32_t>(value.size());
    for (int shift : {24, 16, 8, 0}) p.push_back(static_cast<uint8_t>(n >> shift));
    p.insert(p.end(), value.begin(), value.end());
    return p;
}

// The leading 5 is the length of the command name. The properties follow with no count or end
// mark, so a test can append a damaged one to the result.
Bytes ready(std::initializer_list<Bytes> properties) {
    Bytes body{5, 'R', 'E', 'A', 'D', 'Y'};
    for (const Bytes& p : properties) body.insert(body.end(), p.begin(), p.end());
    return body;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A command frame with a short size, or with the long-size flag.
Bytes command_frame(const Bytes& body, bool long_size = false) {
    // Bit 0x04 marks a command and bit 0x02 an eight-byte size, so a long command carries both.
    Bytes f{static_cast<uint8_t>(long_size ? 0x06 : 0x04)};
    if (long_size) {
        // Most significant byte first. The size is widened to 64 bits because a shift by 56 is
        // undefined on a narrower type, and shift is signed so that the loop can end below zero.
        for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(uint64_t{body.size()} >> shift));
    } else {
        // One byte holds sizes up to 255; a larger body has to be sent with long_size.
        f.push_back(static_cast<uint8_t>(body.size()));
    }
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// ---- pure parsers ----

TEST(OmniceptProbeParsers, ClientGreetingIsTheNullGreeting) {
    EXPECT_EQ(Bytes(kNullGreeting.begin(), kNullGreeting.end()), greeting("NULL"));
    EXPECT_EQ(greeting_mechanism(kNullGreeting), "NULL");
}

TEST(OmniceptProbeParsers, Greetings) {
    // Fills the whole mechanism field, so the parser finds no zero byte and has to stop at the
    // field's end by itself.
    Bytes no_nul = greeting("");
    for (size_t i = 12; i < 32; ++i) no_nul[i] = 'A';
    // 0xFF can't occur in UTF-8; the row below expects it to come back as U+FFFD, the bytes EF BF
    // BD.
    Bytes bad_utf8 = greeting("X\xFF");
    const Bytes null = greeting("NULL");
    const std::vector<std::pair<Bytes, std::optional<std::string>>> rows = {
        {greeting("NULL"), "NULL"},
        {greeting("CURVE"), "CURVE"},
        {greeting("PLAIN", 4), "PLAIN"},                  // a later major version is fine
        {greeting("NULL", 3, 0x01), "NULL"},              // only bit 0 of byte 9 counts
        {greeting("NULL", 2), std::nullopt},              // major 2
        {greeting("NULL", 3, 0x7E), std::nullopt},        // bit 0 of byte 9 clear
        {concat({{0xFE}, Bytes(null.begin() + 1, null.end())}), std::nullopt},
        {Bytes(null.begin(), null.begin() + 63), std::nullopt},  // cut after 63
        {concat({greeting("NULL"), {0}}), std::nullopt},  // 65 bytes are not a greeting either
        {Bytes{}, std::nullopt},
        {no_nul, std::string(20, 'A')},
        {bad_utf8, "X\xEF\xBF\xBD"},
    };
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(greeting_mechanism(rows[i].first), rows[i].second) << "row " << i;
}

TEST(OmniceptProbeParsers, ReadyProperties) {
    Bytes cut = ready({property("Socket-Type", "ROUTER")});
    const Bytes runs_past = property("Identity", "abcdef");
    // The length field still promises six value bytes, but only "abcd" is left.
    cut.insert(cut.end(), runs_past.begin(), runs_past.end() - 2);
    Bytes name_past = ready({property("Socket-Type", "REP")});
    // Announces a 20-byte name and supplies two bytes of it.
    name_past.insert(name_past.end(), {20, 'S', 'o'});
    // An empty string means a READY without a usable Socket-Type, while nullopt means the body
    // isn't a READY at all.
    const std::vector<std::pair<Bytes, std::optional<std::string>>> rows = {
        {ready({property("Socket-Type", "ROUTER")}), "ROUTER"},
        {ready({property("Identity", ""), property("Socket-Type", "REP")}), "REP"},
        {ready({property("Socket-Type", "REP"), property("Socket-Type", "PAIR")}), "PAIR"},  // the last wins
        {ready({}), ""},
        {ready({property("socket-type", "ROUTER")}), ""},  // the name's case counts
        {ready({property("Socket-Type", "X\xC3")}), "X\xEF\xBF\xBD"},
        {cut, "ROUTER"},        // a value that runs past the body ends the list
        {name_past, "REP"},     // so does a name
        {Bytes{5, 'R', 'E', 'A', 'D'}, std::nullopt},
        {Bytes{5, 'E', 'R', 'R', 'O', 'R'}, std::nullopt},
        {Bytes{6, 'R', 'E', 'A', 'D', 'Y'}, std::nullopt},
        {Bytes{}, std::nullopt},
    };
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(ready_socket_type(rows[i].first), rows[i].second) << "row " << i;
}

TEST(OmniceptProbeParsers, FrameSizesAndTimeouts) {
    // Bit 0x02 of the flags byte alone decides between a one-byte and an eight-byte size.
    EXPECT_EQ(frame_size_length(0x04), 1u);
    EXPECT_EQ(frame_size_length(0x00), 1u);  // the command bit is ignored
    EXPECT_EQ(frame_size_length(0x06), 8u);
    EXPECT_EQ(frame_size_length(0x02), 8u);
    EXPECT_EQ(frame_size(Bytes{0x2A}), 42u);
    // Big-endian: 0x13 * 256 + 0x88 = 4864 + 136 = 5000. The next row sets the top byte, to show
    // that all 64 bits survive.
    EXPECT_EQ(frame_size(Bytes{0, 0, 0, 0, 0, 0, 0x13, 0x88}), 5000u);
    EXPECT_EQ(frame_size(Bytes{0xFF, 0, 0, 0, 0, 0, 0, 1}), 0xFF00000000000001u);

    // The total is split evenly over the addresses but never falls below 200 ms: 300 / 2 = 150 is
    // raised to 200, and 400 / 2 lands exactly on the floor.
    EXPECT_EQ(per_address_timeout(1s, 2), 500ms);
    EXPECT_EQ(per_address_timeout(300ms, 2), 200ms);
    EXPECT_EQ(per_address_timeout(400ms, 2), 200ms);
    EXPECT_EQ(per_address_timeout(1s, 1), 1000ms);
    EXPECT_EQ(per_address_timeout(0s, 1), 200ms);
}

TEST(OmniceptProbeParsers, ReportTexts) {
    // One report is filled in stage by stage, since the text depends on how far the probe got.
    // With the mechanism NULL and no socket type, the parenthesis is left out.
    ProbeReport r;
    r.address = "tcp://localhost:13352";
    EXPECT_EQ(describe_probe(r), "Nothing accepts connections at tcp://localhost:13352.");
    r.connected = true;
    EXPECT_EQ(describe_probe(r),
              "Something accepts connections at tcp://localhost:13352, but it didn't answer like a ZeroMQ runtime. "
              "Check that the port belongs to HP's runtime.");
    r.greeting = true;
    r.mechanism = "CURVE";
    EXPECT_EQ(describe_probe(r),
              "The runtime at tcp://localhost:13352 wants ZeroMQ CURVE security, which this SDK doesn't support.");
    r.mechanism = "NULL";
    EXPECT_EQ(describe_probe(r), "Found the Omnicept runtime at tcp://localhost:13352.");
    r.socket_type = "ROUTER";
    EXPECT_EQ(describe_probe(r), "Found the Omnicept runtime at tcp://localhost:13352 (ZeroMQ ROUTER socket).");
    r.socket_type = "A\nB";
    // The peer chooses the socket type, so its newline is replaced before it reaches the message.
    // The literal is split before "B" because the hex escape would otherwise take the B as another
    // digit.
    EXPECT_EQ(describe_probe(r), "Found the Omnicept runtime at tcp://localhost:13352 (ZeroMQ A\xEF\xBF\xBD" "B socket).");
}

// ---- against peers on loopback ----

// Accepts one TCP connection on 127.0.0.1, writes `reply` to it and holds it
// open until the client closes; records whether the client closed.
class RawPeer {
public:
    // The port stays 0 in the bind, so the kernel picks a free one and getsockname reads it back.
    // The thread starts last, when the listener and port are set. Clients can connect as soon as
    // the constructor returns, because the listen queue holds them until serve accepts.
    explicit RawPeer(Bytes reply) : m_reply(std::move(reply)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listener, 4);
        socklen_t len = sizeof a;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loops in serve, which wake every 10 ms, and the
    // listener is closed only after the join, so the thread never polls a closed descriptor.
    ~RawPeer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    // The thread holds a pointer to this object, so it must not be copied.
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    uint16_t port = 0;
    // Written by the serving thread while the test thread reads them, hence atomic.
    std::atomic<bool> client_closed{false};
    std::atomic<size_t> bytes_from_client{0};

private:
    void serve() {
        pollfd p{m_listener, POLLIN, 0};
        while (!m_stop && ::poll(&p, 1, 10) <= 0) {
        }
        if (m_stop) return;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // The reply goes out at once, without waiting for the client's greeting. MSG_NOSIGNAL
        // keeps a client that has already gone from killing the test process with SIGPIPE.
        if (!m_reply.empty()) (void)!::send(fd, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
        uint8_t buf[256];
        while (!m_stop) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 10) <= 0) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero is an orderly close; an error such as a connection reset counts as closed too.
            if (n <= 0) {
                client_closed = true;
                break;
            }
            bytes_from_client += static_cast<size_t>(n);
        }
        ::close(fd);
    }

    Bytes m_reply;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(OmniceptProbe, RawPeers) {
    struct Row {
        const char* what;
        Bytes reply;
        bool greeting;
        std::string mechanism;
        std::string socket_type;
    };
    const Bytes null = greeting("NULL");
    // The body is 6 + 16 + 4990 = 5012 bytes. It is well formed, yet its row expects no socket
    // type.
    Bytes five_thousand = ready({property("Socket-Type", std::string(4990, 'x'))});
    // The last three fields are what the report should hold. The CURVE peer sends a valid READY as
    // well, but its socket type must stay empty. The "short command" row promises 40 bytes and
    // sends six.
    const std::vector<Row> rows = {
        {"silent", {}, false, "", ""},
        {"garbage", Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0'}, false, "", ""},
        {"63 bytes", Bytes(null.begin(), null.begin() + 63), false, "", ""},
        {"major 2", greeting("NULL", 2), false, "", ""},
        {"CURVE", concat({greeting("CURVE"), command_frame(ready({property("Socket-Type", "ROUTER")}))}), true,
         "CURVE", ""},
        {"READY", concat({null, command_frame(ready({property("Socket-Type", "ROUTER")}))}), true, "NULL", "ROUTER"},
        {"long size", concat({null, command_frame(ready({property("Socket-Type", "REP")}), true)}), true, "NULL",
         "REP"},
        {"no Socket-Type", concat({null, command_frame(ready({}))}), true, "NULL", ""},
        {"5000-byte command", concat({null, command_frame(five_thousand, true)}), true, "NULL", ""},
        {"not READY", concat({null, command_frame(Bytes{5, 'E', 'R', 'R', 'O', 'R'})}), true, "NULL", ""},
        {"empty command", concat({null, Bytes{0x04, 0}}), true, "NULL", ""},
        {"short command", concat({null, Bytes{0x04, 40, 5, 'R', 'E', 'A', 'D', 'Y'}}), true, "NULL", ""},
        {"greeting only", null, true, "NULL", ""},
    };
    for (const Row& r : rows) {
        RawPeer peer(r.reply);
        const auto start = std::chrono::steady_clock::now();
        const ProbeReport got = probe_runtime("127.0.0.1", peer.port, 300ms);
        const std::string address = "tcp://127.0.0.1:" + std::to_string(peer.port);
        // Connected is true in every row, since even the silent peer accepts.
        EXPECT_EQ(got, (ProbeReport{address, true, r.greeting, r.mechanism, r.socket_type})) << r.what;
        // A wide bound that catches a hang, not a measure of the 300 ms timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << r.what;
        // The probe sent its greeting and nothing else, and closed the connection.
        EXPECT_TRUE(mirava_testing::eventually([&] { return peer.client_closed.load(); })) << r.what;
        // Read after the wait for client_closed: serve has left its loop by then, so the count is
        // final.
        EXPECT_EQ(peer.bytes_from_client, kGreetingSize) << r.what;
    }
}

TEST(OmniceptProbe, LibzmqSockets) {
    for (auto [type, name] : {std::pair{ZMQ_ROUTER, "ROUTER"}, std::pair{ZMQ_REP, "REP"}, std::pair{ZMQ_PAIR, "PAIR"}}) {
        // The handler returns no messages because the probe is expected to need only the
        // handshake, which libzmq itself performs.
        FakeRuntime fake([](const ProtoSessionControlSignal&, FakeRuntime&) { return std::vector<RawMessage>{}; },
                         type);
        const ProbeReport got = probe_runtime("127.0.0.1", fake.port, 2s);
        EXPECT_EQ(got, (ProbeReport{fake.endpoint, true, true, "NULL", name}));
        EXPECT_EQ(describe_probe(got),
                  "Found the Omnicept runtime at " + fake.endpoint + " (ZeroMQ " + name + " socket).");
    }
}

TEST(OmniceptProbe, ClosedPortAndFailedLookup) {
    uint16_t port = 0;
    {
        RawPeer peer({});
        port = peer.port;
    }  // closed again: nothing listens there now
    ProbeReport got = probe_runtime("127.0.0.1", port, 300ms);
    EXPECT_FALSE(got.connected);
    EXPECT_EQ(describe_probe(got), "Nothing accepts connections at tcp://127.0.0.1:" + std::to_string(port) + ".");

    // A name the lookup refuses without asking a name server.
    const std::string bad_name("local\0host", 10);
    // The name has a zero byte in the middle, so it is built with an explicit length of 10;
    // without it the string would end at "local".
    got = probe_runtime(bad_name, 13352, 300ms);
    EXPECT_EQ(got, (ProbeReport{"tcp://" + bad_name + ":13352", false, false, "", ""}));
}

TEST(OmniceptProbe, StopTokenEndsTheReads) {
    RawPeer peer({});  // silent
    mv_base::CancelToken stop;
    std::thread canceller([&] {
        // Waits for the probe's first bytes, so that the cancel arrives once the connection is up
        // and not during the connect.
        mirava_testing::eventually([&] { return peer.bytes_from_client.load() > 0; });
        stop.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    // The 60 s timeout is twice the 30 s bound checked below, so running out the timeout can't
    // pass for a cancel.
    const ProbeReport got = probe_runtime("127.0.0.1", peer.port, 60s, &stop);
    // Joined before stop and peer go out of scope, as the thread refers to both.
    canceller.join();
    EXPECT_TRUE(got.connected);
    EXPECT_FALSE(got.greeting);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace omnicept
