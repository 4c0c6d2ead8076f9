/*
 * Does small HTTP exchanges over one TCP connection each, as client and as server. http_get
 * connects, sends a GET, collects bytes until the peer closes and hands them to
 * parse_http_response. On the server side read_http_request feeds received chunks to an
 * HttpRequestAssembler until it has seen the blank line, then takes method and target from the
 * first line; write_http_response sends the answer. Each exchange runs against a single deadline,
 * fixed when its function starts.
 */
#include "mv_consumers/oscquery/http.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "mv_base/log_text.hpp"
#include "mv_base/utf8.hpp"
#include "oscquery/whitespace.hpp"

namespace mv_consumers::oscquery {

using namespace mv_base;

namespace {

// Codes meaning that the peer has dropped the connection. read_http_request handles them like a
// normal close, so a request that had already arrived still gets parsed.
bool ends_request_like_end_of_data(int code) {
    return code == ECONNRESET || code == EPIPE || code == ESHUTDOWN;
}

std::string utf8_error_text(const Utf8Error& e) {
    return e.error_len ? fmt::format("invalid utf-8 sequence of {} bytes from index {}", *e.error_len, e.valid_up_to)
                       : fmt::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
}

}  // namespace

// --- Client ------------------------------------------------------------------

Result<HttpResponse> parse_http_response(std::string_view bytes) {
    const size_t end = bytes.size() < 4 ? std::string_view::npos : bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return Error::message("no HTTP header terminator");
    const std::string_view header = bytes.substr(0, end);
    if (const auto bad = validate_utf8(header))
        return Error::message(utf8_error_text(*bad)).context("HTTP header is not UTF-8");

    std::string_view line = header.substr(0, header.find('\n'));
    // The CR is dropped only when an LF was found. A header of a single line has none, because the
    // cut at `end` already left its CR out.
    if (line.size() < header.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto pieces = detail::split_white_space(line);
    unsigned long status = 0;
    // The bound of 65535 makes the cast to uint16_t below lossless. The reason phrase is optional:
    // "HTTP/1.1 204" has the two pieces needed.
    if (pieces.size() < 2 || !detail::parse_decimal(pieces[1], 65535, status))
        return Error::format("bad status line '{}'", log_text(line));
    return HttpResponse{static_cast<uint16_t>(status), std::string(bytes.substr(end + 4))};
}

Result<std::optional<std::string>> http_get(std::string_view path, const SocketAddress& address,
                                            std::chrono::milliseconds timeout) {
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    auto connected = TcpStream::connect(address, deadline);
    if (!connected) return connected.release_error().context(fmt::format("connect {}", address));
    TcpStream stream = connected.release_value();

    MV_TRY(stream.set_no_delay());

    // "Connection: close" matters to the loop below, which takes the server's close as the end of
    // the body and doesn't look at Content-Length.
    const std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nAccept: application/json\r\nConnection: close\r\n\r\n", path, address);
    MV_TRY(stream.send_all(request, deadline));

    std::string received;
    uint8_t buffer[16384];
    for (;;) {
        auto n = stream.receive(buffer, deadline);
        if (!n) return n.release_error().context(fmt::format("read {}{}", address, path));
        if (*n == 0) break;
        // Checked before appending, so `received` can't pass the limit, which counts the header as
        // well as the body.
        if (received.size() + *n > kMaxResponseBytes)
            return Error::message("response larger than 1 MiB").context(fmt::format("read {}{}", address, path));
        received.append(reinterpret_cast<const char*>(buffer), *n);
    }

    HttpResponse response = MV_TRY(parse_http_response(received));
    // A 404 is an answer, not a failure: the caller gets an empty optional, while other statuses
    // outside 200 to 299 become errors.
    if (response.status == 404) return std::optional<std::string>();
    if (response.status < 200 || response.status > 299)
        return Error::format("GET {}{}: HTTP {}", address, path, response.status);
    return std::optional<std::string>(utf8_lossy(response.body));
}

// --- Server ------------------------------------------------------------------

std::optional<HttpRequest> parse_request_line(std::string_view text) {
    std::string_view line = text;
    // Without an LF the whole text counts as the line, so "GET /" alone gives method "GET" and
    // target "/". The HTTP version isn't required.
    if (const size_t lf = text.find('\n'); lf != std::string_view::npos) {
        line = text.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    const auto pieces = detail::split_white_space(line);
    if (pieces.size() < 2) return std::nullopt;
    return HttpRequest{std::string(pieces[0]), std::string(pieces[1])};
}

void HttpRequestAssembler::add(std::string_view chunk) {
    if (!wants_more()) return;
    // The search resumes three bytes before the new chunk, the most of the four-byte terminator
    // that can already be there. With 100 bytes held it starts at 97, which avoids rescanning the
    // rest.
    const size_t before = m_bytes.size();
    m_bytes.append(chunk);
    // The terminator may straddle two receives.
    const size_t from = before < 3 ? 0 : before - 3;
    if (m_bytes.size() >= 4 && m_bytes.find("\r\n\r\n", from) != std::string::npos) m_done = true;
}

Result<HttpRequest> HttpRequestAssembler::finish() const {
    // Doesn't ask for the terminator: a request ended early by a close is accepted if its first
    // line has two pieces.
    auto request = parse_request_line(utf8_lossy(m_bytes));
    if (!request) return Error::message("malformed HTTP request");
    return std::move(*request);
}

Result<HttpRequest> read_http_request(TcpStream& stream, std::chrono::milliseconds timeout) {
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    HttpRequestAssembler assembler;
    uint8_t buffer[kRequestReceiveBytes];
    while (assembler.wants_more()) {
        auto n = stream.receive(buffer, deadline);
        if (!n) {
            if (ends_request_like_end_of_data(n.error().os_code())) break;
            return n.release_error();
        }
        if (*n == 0) break;
        assembler.add(std::string_view(reinterpret_cast<const char*>(buffer), *n));
    }
    return assembler.finish();
}

// `body_length` is in bytes and must match what follows the head, since the client may rely on it
// to find the end of the body.
std::string http_response_head(uint16_t status, std::string_view reason, size_t body_length) {
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nPragma: no-cache\r\n"
        "Connection: close\r\n\r\n",
        status, reason, body_length);
}

Result<void> write_http_response(TcpStream& stream, uint16_t status, std::string_view reason, std::string_view body,
                                 std::chrono::milliseconds timeout) {
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    std::string message = http_response_head(status, reason, body.size());
    message.append(body);
    return stream.send_all(message, deadline);
}

}  // namespace mv_consumers::oscquery
