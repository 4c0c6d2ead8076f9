// test-labels: peer tsan
#include <poll.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"

#include "mv_consumers/oscquery/documents.hpp"
#include "mv_consumers/oscquery/http.hpp"

namespace mv_consumers::oscquery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;
using mirava_testing::Child;

// The parse result is used unchecked because a fixed IPv4 address with a 16-bit port is always
// well formed. Port 0 is meant for binding, where the system picks a free port.
SocketAddress loopback(uint16_t port) {
    auto a = parse_socket_address(fmt::format("127.0.0.1:{}", port));
    return *a;
}

// --- Our client against scripted peers ---------------------------------------------

// One scripted peer from tests/data/http_peer.py, listening on loopback.
class PythonPeer {
public:
    // The mode selects the script's behaviour. The script prints its port as its first line, so
    // once that line is read the address is known. If none arrives within 20 seconds the port
    // stays 0 and ready() is false, which tests must check before using the address.
    explicit PythonPeer(const std::string& mode)
        : m_child({"/usr/bin/python3", MIRAVA_TEST_DATA "/http_peer.py", mode}) {
        if (auto line = m_child.line(20s)) m_port = static_cast<uint16_t>(std::stoi(*line));
    }
    bool ready() const { return m_port != 0; }
    SocketAddress address() const { return loopback(m_port); }
    // The peer as host and port, in the form the client puts into its Host header and error texts.
    std::string prefix() const { return fmt::format("127.0.0.1:{}", m_port); }

private:
    Child m_child;
    uint16_t m_port = 0;
};

// A GET has three outcomes: a body, nothing for a 404, or an error for another bad status such as
// 500. The result is therefore an optional inside an expected-like value, and tests check the
// outer layer before reading the inner one.
TEST(HttpClientPeer, HttpServerAnswersGiveBodyNothingOrStatusError) {
    PythonPeer peer("documents");
    ASSERT_TRUE(peer.ready()) << "/usr/bin/python3 is needed";

    auto ok = http_get("/ok", peer.address(), 5s);
    ASSERT_TRUE(ok) << fmt::format("{}", ok.error());
    EXPECT_EQ(*ok, std::optional<std::string>("{\"NAME\":\"caf\xc3\xa9 \xef\xbf\xbd\"}"));

    auto empty = http_get("/empty", peer.address(), 5s);
    ASSERT_TRUE(empty) << fmt::format("{}", empty.error());
    // An empty body is still an answer, so it comes back as an empty string and not as nothing.
    EXPECT_EQ(*empty, std::optional<std::string>(""));

    // http.server answers "HTTP/1.0 404 Not Found".
    auto missing = http_get("/missing", peer.address(), 5s);
    ASSERT_TRUE(missing) << fmt::format("{}", missing.error());
    EXPECT_EQ(*missing, std::nullopt);

    auto broken = http_get("/avatar", peer.address(), 5s);
    ASSERT_FALSE(broken);
    EXPECT_EQ(fmt::format("{}", broken.error()), fmt::format("GET {}/avatar: HTTP 500", peer.prefix()));
}

TEST(HttpClientPeer, RequestIsWrittenAsSpecifiedText) {
    PythonPeer peer("echo");
    ASSERT_TRUE(peer.ready());
    auto echoed = http_get("/avatar/change", peer.address(), 5s);
    ASSERT_TRUE(echoed) << fmt::format("{}", echoed.error());
    // The peer returns the request it received as the body, which lets the test compare the sent
    // bytes in full, including header order and the blank line at the end.
    EXPECT_EQ(*echoed, fmt::format("GET /avatar/change HTTP/1.1\r\nHost: {}\r\nAccept: application/json\r\n"
                                   "Connection: close\r\n\r\n",
                                   peer.prefix()));
}

TEST(HttpClientPeer, WordAsStatusGivesTheWholeStatusLine) {
    PythonPeer peer("word");
    ASSERT_TRUE(peer.ready());
    auto got = http_get("/x", peer.address(), 5s);
    ASSERT_FALSE(got);
    // With no number to report, the error quotes the complete status line so the log shows what
    // the peer really said.
    EXPECT_EQ(fmt::format("{}", got.error()), "bad status line 'HTTP/1.1 OK fine'");
}

TEST(HttpClientPeer, TricklingPeerIsCutOffAtTheTotalDeadline) {
    PythonPeer peer("trickle");
    ASSERT_TRUE(peer.ready());
    // Every receive gets a byte within 100 ms; only the whole GET's deadline
    // ends it.
    const auto start = Clock::now();
    auto got = http_get("/x", peer.address(), 400ms);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got);
    // Running out of total time is reported like an ordinary read timeout; 110 is ETIMEDOUT on
    // Linux.
    EXPECT_EQ(fmt::format("{}", got.error()),
              fmt::format("read {}/x: Connection timed out (os error 110)", peer.prefix()));
    // The lower bound shows that the deadline was used up and not cut short. The upper one is
    // loose, so a slow or instrumented run still passes.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 10s);
}

TEST(HttpClientPeer, StreamingPeerIsCutOffAtOneMebibyte) {
    PythonPeer peer("stream");
    ASSERT_TRUE(peer.ready());
    // The 20-second limit is far longer than a local peer needs for 1 MiB, so the size limit ends
    // this read and not the clock.
    auto got = http_get("/avatar", peer.address(), 20s);
    ASSERT_FALSE(got);
    EXPECT_EQ(fmt::format("{}", got.error()), fmt::format("read {}/avatar: response larger than 1 MiB", peer.prefix()));
}

TEST(HttpClientPeer, SilentPeerTimesOut) {
    PythonPeer peer("silent");
    ASSERT_TRUE(peer.ready());
    auto got = http_get("/x", peer.address(), 300ms);
    ASSERT_FALSE(got);
    // The connection itself succeeds, so the error names the read step; a refused connection names
    // the connect step instead.
    EXPECT_EQ(fmt::format("{}", got.error()),
              fmt::format("read {}/x: Connection timed out (os error 110)", peer.prefix()));
}

TEST(HttpClientPeer, ClosedPortFailsToConnect) {
    // A port that was just listening and is closed again.
    uint16_t port = 0;
    {
        auto listener = TcpListener::bind(loopback(0));
        ASSERT_TRUE(listener);
        port = listener->port();
    }
    auto got = http_get("/x", loopback(port), 2s);
    ASSERT_FALSE(got);
    EXPECT_EQ(fmt::format("{}", got.error()),
              fmt::format("connect 127.0.0.1:{}: Connection refused (os error 111)", port));
}

// This layer sorts the client's failures. A timeout reaches the caller as an Os error, since the
// peer can't be talked to. A bad status or an oversized body means the peer is there but has
// nothing usable, so the result is empty and the reason is logged.
TEST(OscQueryGetPeer, ConnectionFailuresPassOtherFailuresBecomeNothing) {
    // Has to exist before the first request, and its filter lets debug records of the oscquery
    // module through.
    mirava_testing::LogCapture capture("info,mv_consumers::oscquery=debug");
    PythonPeer documents("documents");
    PythonPeer stream("stream");
    PythonPeer silent("silent");
    ASSERT_TRUE(documents.ready() && stream.ready() && silent.ready());

    auto broken = oscquery_get(documents.address(), "/avatar", 5s);
    ASSERT_TRUE(broken) << fmt::format("{}", broken.error());
    EXPECT_EQ(*broken, std::nullopt);

    auto missing = oscquery_get(documents.address(), "/missing", 5s);
    ASSERT_TRUE(missing) << fmt::format("{}", missing.error());
    EXPECT_EQ(*missing, std::nullopt);

    auto large = oscquery_get(stream.address(), "/avatar", 20s);
    ASSERT_TRUE(large) << fmt::format("{}", large.error());
    EXPECT_EQ(*large, std::nullopt);

    auto stalled = oscquery_get(silent.address(), "/avatar", 300ms);
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().has_kind(mv_base::ErrorKind::Os));

    const std::string logs = capture.text();
    EXPECT_THAT(logs, HasSubstr(fmt::format("vrchat: {0}/avatar: GET {0}/avatar: HTTP 500", documents.prefix())));
    EXPECT_THAT(logs, HasSubstr(fmt::format("vrchat: {0}/avatar: read {0}/avatar: response larger than 1 MiB",
                                            stream.prefix())));
    // A 404 is an ordinary answer for a node that doesn't exist, so it leaves no trace in the log,
    // unlike the 500 and the oversized body.
    EXPECT_THAT(logs, Not(HasSubstr("/missing")));
}

// --- curl against our server -----------------------------------------------------

// Our OSCQuery HTTP server on 127.0.0.1, one connection at a time, as the
// service loop serves it.
class OurServer {
public:
    OurServer() {
        auto listener = TcpListener::bind(loopback(0));
        if (!listener) return;
        m_listener.emplace(listener.release_value());
        // The thread starts last, once the listener is in place and every member is initialised,
        // because serve() uses them at once. If binding failed there is no thread and port() stays
        // 0.
        m_thread = std::thread([this] { serve(); });
    }
    // The thread uses the members, so it must have ended before they are destroyed. It notices the
    // flag within one 20 ms poll, or after the connection it is serving, which gets a limit of 2
    // seconds.
    ~OurServer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    uint16_t port() const { return m_listener ? m_listener->port() : 0; }
    int host_info_requests() const { return m_host_info_requests; }

private:
    void serve() {
        const HostInfo info = build_host_info("mirava-abc123", 50000);
        while (!m_stop) {
            // Waiting in short polls instead of a blocking accept lets the loop look at the stop
            // flag even when no client ever connects.
            pollfd p{m_listener->fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            auto accepted = m_listener->accept();
            if (!accepted || !*accepted) continue;
            // Only a result of true is counted, which stands for an answered HOST_INFO request;
            // false and nothing both leave the counter alone.
            if (serve_oscquery_connection(**accepted, info, 2s) == std::optional<bool>(true))
                ++m_host_info_requests;
        }
    }

    std::optional<TcpListener> m_listener;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    // Written by the server thread and read by the test thread, hence atomic.
    std::atomic<int> m_host_info_requests{0};
};

// curl's standard output; the arguments are fixed texts and a port number.
std::string curl(const std::string& args) {
    // The command goes through a shell, so callers must put single quotes around URLs containing ?
    // or &. The exit status isn't examined: a failed curl shows up as output that doesn't match.
    const std::string command = "curl -s --max-time 20 " + args;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Must agree with the name and port that serve() passes to build_host_info. The comparison is by
// exact text, so key order and spacing count too.
constexpr std::string_view kHostInfo =
    R"({"NAME":"mirava-abc123","OSC_IP":"127.0.0.1","OSC_PORT":50000,"OSC_TRANSPORT":"UDP",)"
    R"("EXTENSIONS":{"ACCESS":true,"CLIPMODE":false,"RANGE":true,"TYPE":true,"VALUE":true}})";
constexpr std::string_view kChange = R"({"FULL_PATH":"/avatar/change","ACCESS":2,"TYPE":"s"})";

TEST(HttpServerPeer, CurlGetsTheServedDocuments) {
    OurServer server;
    ASSERT_NE(server.port(), 0);
    const std::string base = fmt::format("http://127.0.0.1:{}", server.port());

    struct Case {
        std::string args;
        std::string body;
    };
    // A trailing slash and the POST method make no difference. HOST_INFO is recognised on any path
    // and beside other query words, while ?VALUE still returns the whole node. Paths are
    // case-sensitive, so /Avatar gets the empty object. Two of the cases ask for HOST_INFO, which
    // is the count expected at the end.
    const Case cases[] = {
        {base + "/avatar/change", std::string(kChange)},
        {base + "/avatar/change/", std::string(kChange)},
        {"-X POST " + base + "/avatar/change", std::string(kChange)},
        {"'" + base + "/?HOST_INFO'", std::string(kHostInfo)},
        {"'" + base + "/x?HOST_INFO&y'", std::string(kHostInfo)},
        {"'" + base + "/avatar?VALUE'",
         R"({"FULL_PATH":"/avatar","ACCESS":0,"CONTENTS":{"change":)" + std::string(kChange) + "}}"},
        {base + "/",
         R"({"FULL_PATH":"/","ACCESS":0,"CONTENTS":{"avatar":{"FULL_PATH":"/avatar","ACCESS":0,"CONTENTS":{"change":)" +
             std::string(kChange) + "}}}}"},
        {base + "/Avatar", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(curl(c.args), c.body) << c.args;
    // The server counts a request after answering it.
    EXPECT_TRUE(mirava_testing::eventually([&] { return server.host_info_requests() == 2; }));
}

TEST(HttpServerPeer, CurlSeesTheExactHead) {
    OurServer server;
    ASSERT_NE(server.port(), 0);
    // With -i curl prints the response head before the body, so status line, header order and line
    // endings are compared as well.
    EXPECT_EQ(curl(fmt::format("-i http://127.0.0.1:{}/avatar/change", server.port())),
              fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                          "Pragma: no-cache\r\nConnection: close\r\n\r\n{}",
                          kChange.size(), kChange));
    // An unknown path still carries a JSON body, the two characters {}, which is why its length is
    // 2.
    EXPECT_EQ(curl(fmt::format("-i http://127.0.0.1:{}/Avatar", server.port())),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Pragma: no-cache\r\nConnection: close\r\n\r\n{}");
}

TEST(HttpServerPeer, OurClientReadsOurServer) {
    OurServer server;
    ASSERT_NE(server.port(), 0);
    auto info = oscquery_get(loopback(server.port()), "/?HOST_INFO", 5s);
    // The first test rules out a connection error, the second an empty result; both must hold
    // before the double dereference below.
    ASSERT_TRUE(info && *info);
    EXPECT_EQ(read_host_info(**info), (RemoteHostInfo{"mirava-abc123", std::array<uint8_t, 4>{127, 0, 0, 1}, 50000}));
    auto node = oscquery_get(loopback(server.port()), "/avatar/change", 5s);
    ASSERT_TRUE(node && *node);
    auto parsed = parse_oscquery_node(**node, "/avatar/change");
    ASSERT_TRUE(parsed);
    // Parsing the node and writing it again must give the served text byte for byte, so reader and
    // writer agree on fields and their order.
    EXPECT_EQ(write_node_json(*parsed), kChange);
}

}  // namespace
}  // namespace mv_consumers::oscquery
