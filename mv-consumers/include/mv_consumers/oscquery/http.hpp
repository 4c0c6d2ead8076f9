#pragma once

// The little HTTP that OSCQuery needs on the local machine: one GET per TCP
// connection, "Connection: close" on both sides, JSON bodies. Written here
// rather than taken from a library because both sides run inside the OSCQuery
// service's single polling thread and report fixed error texts.
//
// Every operation ends at one deadline counted from its start, not only per
// receive: a peer that trickles a byte at a time must not hold the service
// thread for longer than its time-out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mv_base/result.hpp"
#include "mv_consumers/vrchat.hpp"
#include "mv_platform/tcp_stream.hpp"

namespace mv_consumers::oscquery {

using Deadline = mv_platform::TcpStream::Deadline;

// The time-out the service passes to every request it reads and every GET.
inline constexpr std::chrono::milliseconds kHttpTimeout{2000};
// A response larger than this is refused; VRChat's documents are a few kB.
inline constexpr size_t kMaxResponseBytes = size_t{1} << 20;
// The server reads requests in receives of this size, and stops once it holds
// more than kMaxRequestBytes.
inline constexpr size_t kRequestReceiveBytes = 1024;
inline constexpr size_t kMaxRequestBytes = 16384;

// A connected TCP socket and a listener, the platform's: every receive and
// send by deadline waits at most until it, and writes never raise SIGPIPE.
using mv_platform::TcpListener;
using mv_platform::TcpStream;

// --- Client ----------------------------------------------------------------

struct HttpResponse {
    uint16_t status = 0;
    std::string body;  // the bytes after the header terminator
};

// Splits a whole response into its status code and body; headers are read
// past. Errors: "no HTTP header terminator", "HTTP header is not UTF-8" (the
// decoding error as cause), "bad status line '{}'".
mv_base::Result<HttpResponse> parse_http_response(std::string_view bytes);

// GETs `path` from `address` and reads until the server closes. A 2xx answer
// gives its body (invalid UTF-8 replaced by U+FFFD), a 404 gives nothing, any
// other status the error "GET {address}{path}: HTTP {status}". The whole
// exchange ends at `timeout` from the start; a response over 1 MiB is the
// error "read {address}{path}" over "response larger than 1 MiB".
mv_base::Result<std::optional<std::string>> http_get(std::string_view path, const SocketAddress& address,
                                                     std::chrono::milliseconds timeout);

// --- Server ----------------------------------------------------------------

struct HttpRequest {
    std::string method;
    std::string target;
    bool operator==(const HttpRequest&) const = default;
};

// The method and request target of the text's first line, or nothing when
// that line has fewer than two pieces.
std::optional<HttpRequest> parse_request_line(std::string_view text);

// Collects a request from its receives, as `read_http_request` does, without
// a socket: feed each received chunk to `add` while `wants_more` holds.
class HttpRequestAssembler {
public:
    bool wants_more() const { return !m_done && m_bytes.size() <= kMaxRequestBytes; }
    // Appends one receive; a blank line (CR LF CR LF) anywhere ends the request.
    void add(std::string_view chunk);
    // The request line of what was collected, or "malformed HTTP request".
    mv_base::Result<HttpRequest> finish() const;
    size_t size() const { return m_bytes.size(); }
    // Whether the request line is all there (a line end, or the request ended).
    bool has_line() const { return m_done || m_bytes.find('\n') != std::string::npos; }

private:
    std::string m_bytes;
    bool m_done = false;
};

// Reads one request: receives of at most 1024 bytes until a blank line, the
// client's end of data, or more than 16384 bytes. A connection reset or shut
// down ends the reading like the end of data. Ends at `timeout` from the
// start with ETIMEDOUT; other receive errors are returned as they are.
mv_base::Result<HttpRequest> read_http_request(TcpStream& stream, std::chrono::milliseconds timeout);

// The head every response carries.
std::string http_response_head(uint16_t status, std::string_view reason, size_t body_length);

// Writes the head and the body, ending at `timeout` from the start.
mv_base::Result<void> write_http_response(TcpStream& stream, uint16_t status, std::string_view reason,
                                          std::string_view body, std::chrono::milliseconds timeout = kHttpTimeout);

}  // namespace mv_consumers::oscquery
