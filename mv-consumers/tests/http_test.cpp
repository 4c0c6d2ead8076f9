// test-labels: unit tsan
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mv_consumers/oscquery/http.hpp"

namespace mv_consumers::oscquery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Turns an error into its fmt text, so a test can compare the whole message with one string.
std::string text(const mv_base::Error& e) { return fmt::format("{}", e); }

// The header ends at the first CRLF CRLF, and the second word of the status line must fit a
// uint16_t: 65535 passes, 70000 is an error. A leading plus sign and leading zeros are accepted,
// so +200 and 0200 both give 200. Content-Length is not enforced: a header that says 99 before a
// 7-byte body still parses.
TEST(ParseHttpResponse, StatusAndBodyOrTheExactError) {
    struct Case {
        std::string bytes;
        // Without a status the parse must fail, and body_or_error then holds the error text
        // instead of the body.
        std::optional<uint16_t> status;
        std::string body_or_error;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n{\"a\":1}", 200, "{\"a\":1}"},
        {"HTTP/1.0 404 Not Found\r\n\r\n", 404, ""},
        {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
        {"HTTP/1.1 +200 OK\r\n\r\nx", 200, "x"},
        {"HTTP/1.1\t 0200\r\n\r\n", 200, ""},
        {"X 65535\n\r\n\r\n", 65535, ""},
        // Only the first terminator ends the header.
        {"HTTP/1.1 200 OK\r\n\r\n\r\n\r\n", 200, "\r\n\r\n"},
        {"HTTP/1.1 70000 Big\r\n\r\n", std::nullopt, "bad status line 'HTTP/1.1 70000 Big'"},
        {"HTTP/1.1 OK fine\r\n\r\n", std::nullopt, "bad status line 'HTTP/1.1 OK fine'"},
        {"HTTP/1.1 -1\r\n\r\n", std::nullopt, "bad status line 'HTTP/1.1 -1'"},
        {"HTTP/1.1 +\r\n\r\n", std::nullopt, "bad status line 'HTTP/1.1 +'"},
        {"HTTP/1.1\r\n\r\n", std::nullopt, "bad status line 'HTTP/1.1'"},
        {"\r\n\r\n", std::nullopt, "bad status line ''"},
        {"HTTP/1.1 200 OK\r\n", std::nullopt, "no HTTP header terminator"},
        {"", std::nullopt, "no HTTP header terminator"},
        {"\r\n\r", std::nullopt, "no HTTP header terminator"},
        {"HTTP/1.1 200 \xff\r\n\r\n", std::nullopt,
         "HTTP header is not UTF-8: invalid utf-8 sequence of 1 bytes from index 13"},
        // The body need not be UTF-8; the client replaces bad bytes later.
        {"HTTP/1.1 200 OK\r\n\r\n\xff", 200, "\xff"},
    };
    for (const auto& c : cases) {
        auto r = parse_http_response(c.bytes);
        if (c.status) {
            // r must hold a value before the next lines dereference it, so a failure here leaves
            // the whole test and the later cases do not run.
            ASSERT_TRUE(r) << c.bytes << " -> " << text(r.error());
            EXPECT_EQ(r->status, *c.status) << c.bytes;
            EXPECT_EQ(r->body, c.body_or_error) << c.bytes;
        } else {
            ASSERT_FALSE(r) << c.bytes;
            EXPECT_EQ(text(r.error()), c.body_or_error) << c.bytes;
        }
    }
}

// Runs of whitespace separate the words, and tab and the no-break space U+00A0 count as
// whitespace. The line needs no line break at its end, but a target on the second line is not
// used, so "GET\r\n/a b" gives no request.
TEST(ParseRequestLine, MethodAndTargetOfTheFirstLine) {
    struct Case {
        std::string_view text;
        std::optional<HttpRequest> request;
    };
    const Case cases[] = {
        {"GET /avatar HTTP/1.1\r\nHost: x\r\n\r\n", HttpRequest{"GET", "/avatar"}},
        {"POST  /?HOST_INFO\r\n", HttpRequest{"POST", "/?HOST_INFO"}},
        {"GET /a", HttpRequest{"GET", "/a"}},
        {"GET\t/a\u00a0HTTP/1.1", HttpRequest{"GET", "/a"}},
        {"GET\r\n/a b\r\n", std::nullopt},
        {"GET\r\n", std::nullopt},
        {"", std::nullopt},
        {"\r\n\r\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_request_line(c.text), c.request) << c.text;
}

TEST(HttpRequestAssembler, StopsAtTheBlankLineEvenAcrossReceives) {
    HttpRequestAssembler a;
    // This receive ends after three of the four terminator bytes. The fourth opens the next one,
    // so the search has to cover the joined data and not each receive alone.
    a.add("GET /x HTTP/1.1\r\nHost: h\r\n\r");
    EXPECT_TRUE(a.wants_more());
    a.add("\nignored body");
    EXPECT_FALSE(a.wants_more());
    auto r = a.finish();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (HttpRequest{"GET", "/x"}));
}

TEST(HttpRequestAssembler, StopsAfterTheReceiveThatPassesTheCap) {
    HttpRequestAssembler a;
    const std::string chunk(1000, 'a');
    a.add("GET /big HTTP/1.1\r\nX: ");
    while (a.wants_more()) a.add(chunk);
    EXPECT_GT(a.size(), kMaxRequestBytes);
    // The last chunk was added while wants_more() was still true, so the total can pass the cap by
    // at most that one chunk of 1000 bytes.
    EXPECT_LE(a.size(), kMaxRequestBytes + chunk.size());
    auto r = a.finish();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->target, "/big");
}

TEST(WriteHttpResponse, HeadIsExact) {
    EXPECT_EQ(http_response_head(404, "Not Found", 2),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Pragma: no-cache\r\nConnection: close\r\n\r\n");
}

// A connected pair on loopback: the test plays the client.
struct Connection {
    // The order of the members matters, because connect_pair() fills the struct as an aggregate.
    // Keeping the listener here holds it open for as long as the pair.
    TcpListener listener;
    TcpStream client;
    TcpStream server;
};

Connection connect_pair() {
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The real port
    // is copied back into the address before the client connects.
    auto address = parse_socket_address("127.0.0.1:0");
    auto listener = TcpListener::bind(*address);
    EXPECT_TRUE(listener);
    address->port = listener->port();
    // One thread can connect first and accept later, since the kernel completes the handshake for
    // a listening socket. Checks here are EXPECT, as ASSERT cannot be used in a function that
    // returns a value.
    auto client = TcpStream::connect(*address, Clock::now() + 5s);
    EXPECT_TRUE(client);
    std::optional<TcpStream> accepted;
    const auto deadline = Clock::now() + 10s;
    // accept() can succeed without a stream, so it is repeated until one arrives or ten seconds
    // are over.
    while (!accepted && Clock::now() < deadline) {
        auto a = listener->accept();
        EXPECT_TRUE(a);
        if (a && *a) accepted.emplace(std::move(**a));
    }
    EXPECT_TRUE(accepted);
    return Connection{listener.release_value(), client.release_value(), std::move(*accepted)};
}

// The client sends 20000 bytes without a blank line and stays open, so neither a terminator nor
// the end of the data can finish the read. The request line at the front must still come back.
TEST(ReadHttpRequest, OversizeRequestWithoutBlankLineKeepsItsRequestLine) {
    Connection c = connect_pair();
    std::string request = "GET /avatar HTTP/1.1\r\nX: ";
    request.resize(20000, 'a');
    ASSERT_TRUE(c.client.send_all(request, Clock::now() + 5s));
    auto r = read_http_request(c.server, 5s);
    ASSERT_TRUE(r) << text(r.error());
    EXPECT_EQ(*r, (HttpRequest{"GET", "/avatar"}));
}

TEST(ReadHttpRequest, ClientThatClosesAtOnceIsMalformed) {
    Connection c = connect_pair();
    // Assigning a stream without a descriptor drops the old one, which closes the client's socket
    // before it has sent anything.
    c.client = TcpStream::adopt(-1);
    auto r = read_http_request(c.server, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(text(r.error()), "malformed HTTP request");
}

TEST(ReadHttpRequest, ResetEndsTheRequestLikeEndOfData) {
    Connection c = connect_pair();
    ASSERT_TRUE(c.client.send_all("GET /x HTTP/1.1\r\n", Clock::now() + 5s));
    // Closing with linger 0 sends a reset instead of an orderly end.
    const linger hard{1, 0};
    // The option needs the open descriptor, so it is set before the next line closes the socket.
    ASSERT_EQ(::setsockopt(c.client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    c.client = TcpStream::adopt(-1);
    auto r = read_http_request(c.server, 5s);
    ASSERT_TRUE(r) << text(r.error());
    EXPECT_EQ(*r, (HttpRequest{"GET", "/x"}));

    // Answering the vanished client is an error, not SIGPIPE.
    auto written = write_http_response(c.server, 200, "OK", std::string(1 << 20, 'x'), 5s);
    EXPECT_FALSE(written);
}

// The connection stays open and carries no data, so only the 200 ms limit can end the read.
TEST(ReadHttpRequest, SilentClientTimesOut) {
    Connection c = connect_pair();
    auto r = read_http_request(c.server, 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), ETIMEDOUT);
}

TEST(ReadHttpRequest, TricklingClientIsCutOffAtTheTotalDeadline) {
    Connection c = connect_pair();
    // The main thread sets this while the trickle thread reads it, so it has to be atomic.
    std::atomic<bool> stop{false};
    // One byte every 50 ms: no single receive waits long, only the whole read.
    std::thread trickle([&] {
        while (!stop) {
            if (!c.client.send_all("G", Clock::now() + 1s)) return;
            std::this_thread::sleep_for(50ms);
        }
    });
    // About six bytes arrive within the 300 ms. A limit that started again with each receive would
    // never expire here, as the gaps are only about 50 ms.
    const auto start = Clock::now();
    auto r = read_http_request(c.server, 300ms);
    const auto took = Clock::now() - start;
    stop = true;
    // The join comes before the assertions: a failing ASSERT returns, and destroying a thread that
    // is still joinable ends the process. The thread also uses c and stop by reference.
    trickle.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), ETIMEDOUT);
    // Just the lower bound is checked, so a slow machine cannot fail the test by taking longer.
    EXPECT_GE(took, 300ms);
}

}  // namespace
}  // namespace mv_consumers::oscquery
