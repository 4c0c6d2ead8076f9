#include "mv_consumers/oscquery/http.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mv_base/log_text.hpp"
#include "mv_base/utf8.hpp"
#include "oscquery/whitespace.hpp"
#include "raw_address.hpp"

namespace mv_consumers::oscquery {

using namespace mv_base;

namespace {

using mv_consumers::detail::RawAddress;
using mv_consumers::detail::to_raw;

// Milliseconds left until the deadline for poll, rounded up so a wait never
// ends just short of it; 0 once it has passed.
int poll_wait_ms(Deadline deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until the socket is ready for `events`; ETIMEDOUT once the deadline
// passes. A signal only restarts the wait.
Result<void> wait_ready(int fd, short events, Deadline deadline) {
    for (;;) {
        const int wait = poll_wait_ms(deadline);
        if (wait == 0) return Error::from_errno(ETIMEDOUT);
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, wait);
        if (n > 0) return ok();
        if (n < 0 && errno != EINTR) return Error::from_errno(errno);
    }
}

bool ends_request_like_end_of_data(int code) {
    return code == ECONNRESET || code == EPIPE || code == ESHUTDOWN;
}

std::string utf8_error_text(const Utf8Error& e) {
    return e.error_len ? fmt::format("invalid utf-8 sequence of {} bytes from index {}", *e.error_len, e.valid_up_to)
                       : fmt::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
}

}  // namespace

// --- Sockets -----------------------------------------------------------------

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

TcpStream::~TcpStream() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<TcpStream> TcpStream::connect(const SocketAddress& address, Deadline deadline) {
    const RawAddress raw = to_raw(address);
    const int fd = ::socket(raw.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error::from_errno(errno);
    TcpStream stream(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&raw.storage), raw.length) == 0) return stream;
    if (errno != EINPROGRESS && errno != EINTR) return Error::from_errno(errno);
    MV_TRY(wait_ready(fd, POLLOUT, deadline));
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return Error::from_errno(errno);
    if (so_error != 0) return Error::from_errno(so_error);
    return stream;
}

Result<size_t> TcpStream::receive(char* buffer, size_t size, Deadline deadline) {
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, size, MSG_DONTWAIT);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::from_errno(errno);
        MV_TRY(wait_ready(m_fd, POLLIN, deadline));
    }
}

Result<void> TcpStream::send_all(std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::from_errno(errno);
        MV_TRY(wait_ready(m_fd, POLLOUT, deadline));
    }
    return ok();
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_port = other.m_port;
    }
    return *this;
}

TcpListener::~TcpListener() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<TcpListener> TcpListener::bind(const SocketAddress& address) {
    RawAddress raw = to_raw(address);
    const int fd = ::socket(raw.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error::from_errno(errno);
    TcpListener listener(fd, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&raw.storage), raw.length) != 0) return Error::from_errno(errno);
    if (::listen(fd, SOMAXCONN) != 0) return Error::from_errno(errno);
    socklen_t len = sizeof raw.storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&raw.storage), &len) != 0) return Error::from_errno(errno);
    listener.m_port = raw.storage.ss_family == AF_INET
                          ? ntohs(reinterpret_cast<const sockaddr_in*>(&raw.storage)->sin_port)
                          : ntohs(reinterpret_cast<const sockaddr_in6*>(&raw.storage)->sin6_port);
    return listener;
}

Result<std::optional<TcpStream>> TcpListener::accept() {
    for (;;) {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return std::optional<TcpStream>(TcpStream::adopt(fd));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<TcpStream>();
        // A connection that went away while waiting is not the listener's failure.
        if (errno == ECONNABORTED || errno == EPROTO) continue;
        return Error::from_errno(errno);
    }
}

// --- Client ------------------------------------------------------------------

Result<HttpResponse> parse_http_response(std::string_view bytes) {
    const size_t end = bytes.size() < 4 ? std::string_view::npos : bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return Error::message("no HTTP header terminator");
    const std::string_view header = bytes.substr(0, end);
    if (const auto bad = validate_utf8(header))
        return Error::message(utf8_error_text(*bad)).context("HTTP header is not UTF-8");

    std::string_view line = header.substr(0, header.find('\n'));
    if (line.size() < header.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto pieces = detail::split_white_space(line);
    unsigned long status = 0;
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

    const int on = 1;
    if (::setsockopt(stream.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return Error::from_errno(errno);

    const std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nAccept: application/json\r\nConnection: close\r\n\r\n", path, address);
    MV_TRY(stream.send_all(request, deadline));

    std::string received;
    char buffer[16384];
    for (;;) {
        auto n = stream.receive(buffer, sizeof buffer, deadline);
        if (!n) return n.release_error().context(fmt::format("read {}{}", address, path));
        if (*n == 0) break;
        if (received.size() + *n > kMaxResponseBytes)
            return Error::message("response larger than 1 MiB").context(fmt::format("read {}{}", address, path));
        received.append(buffer, *n);
    }

    HttpResponse response = MV_TRY(parse_http_response(received));
    if (response.status == 404) return std::optional<std::string>();
    if (response.status < 200 || response.status > 299)
        return Error::format("GET {}{}: HTTP {}", address, path, response.status);
    return std::optional<std::string>(utf8_lossy(response.body));
}

// --- Server ------------------------------------------------------------------

std::optional<HttpRequest> parse_request_line(std::string_view text) {
    std::string_view line = text;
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
    const size_t before = m_bytes.size();
    m_bytes.append(chunk);
    // The terminator may straddle two receives.
    const size_t from = before < 3 ? 0 : before - 3;
    if (m_bytes.size() >= 4 && m_bytes.find("\r\n\r\n", from) != std::string::npos) m_done = true;
}

Result<HttpRequest> HttpRequestAssembler::finish() const {
    auto request = parse_request_line(utf8_lossy(m_bytes));
    if (!request) return Error::message("malformed HTTP request");
    return std::move(*request);
}

Result<HttpRequest> read_http_request(TcpStream& stream, std::chrono::milliseconds timeout) {
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    HttpRequestAssembler assembler;
    char buffer[kRequestReceiveBytes];
    while (assembler.wants_more()) {
        auto n = stream.receive(buffer, sizeof buffer, deadline);
        if (!n) {
            if (ends_request_like_end_of_data(n.error().os_code())) break;
            return n.release_error();
        }
        if (*n == 0) break;
        assembler.add(std::string_view(buffer, *n));
    }
    return assembler.finish();
}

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
