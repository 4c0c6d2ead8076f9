/*
 * TCP connections and a listener over plain sockets, each object owning one descriptor and closing
 * it when destroyed or assigned over. A stream connects without blocking, so that a deadline can
 * apply, and is then switched to blocking mode. write_all() and read_some() block in the kernel,
 * while receive() and send_all() loop over the try_ forms and wait_ready() until their deadline.
 * Interrupted calls are repeated and no send raises SIGPIPE.
 */
#include "mv_platform/tcp_stream.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "socket_raw.hpp"

namespace mv_platform {

using mv_base::Error;
using mv_base::Result;

namespace {

bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

}  // namespace

Result<TcpStream> TcpStream::connect(const SocketEndpoint& address, std::chrono::milliseconds timeout) {
    return connect(address, std::chrono::steady_clock::now() + timeout);
}

Result<TcpStream> TcpStream::connect(const SocketEndpoint& address, Deadline deadline) {
    const detail::RawAddress raw = detail::to_raw(address);
    const int fd = ::socket(raw.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return Error::from_errno(errno);
    // Owns the descriptor from here, so the error returns below close it.
    TcpStream stream(fd);

    if (::connect(fd, raw.get(), raw.length) != 0) {
        // After either code the connection attempt carries on in the background; calling connect
        // again would not restart it.
        if (errno != EINPROGRESS && errno != EINTR) return Error::from_errno(errno);
        MV_TRY(detail::wait_ready(fd, POLLOUT, deadline));
        // Becoming writable only means that the attempt has ended. SO_ERROR holds how: 0 for
        // connected, otherwise the errno of the failure.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return Error::from_errno(errno);
        if (error != 0) return Error::from_errno(error);
    }
    // Blocking reads and writes from here on, bounded by the socket's
    // time-outs; the other forms pass MSG_DONTWAIT themselves.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::from_errno(errno);
    return stream;
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        // Leaves the source empty, so its destructor does not close the descriptor that moved
        // here.
        other.m_fd = -1;
    }
    return *this;
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() {
    if (m_fd >= 0) ::close(m_fd);
    // The marker makes a second close harmless, which matters as the number may soon belong to
    // another file.
    m_fd = -1;
}

Result<void> TcpStream::set_no_delay() { return detail::set_option(m_fd, IPPROTO_TCP, TCP_NODELAY, 1); }

Result<void> TcpStream::set_receive_timeout(std::chrono::milliseconds timeout) {
    // A zero time-out means no limit to the kernel, so zero and negative values both wait forever.
    const long long ms = timeout.count() < 0 ? 0 : timeout.count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    // 1500 ms becomes 1 s and 500000 µs; the microseconds must stay below one million.
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    return detail::set_option(m_fd, SOL_SOCKET, SO_RCVTIMEO, tv);
}

// On an error the number of bytes already sent is not reported, so the stream cannot be resumed at
// a known place.
Result<void> TcpStream::write_all(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

// Returns 0 when the peer has finished sending. A receive time-out that runs out comes back as an
// EAGAIN error.
Result<size_t> TcpStream::read_some(std::span<uint8_t> out) {
    for (;;) {
        const ssize_t n = ::recv(m_fd, out.data(), out.size(), 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Error::from_errno(errno);
    }
}

Result<size_t> TcpStream::receive(std::span<uint8_t> out, Deadline deadline) {
    for (;;) {
        // Tried before waiting, so data already there is returned even when the deadline has
        // passed.
        const auto n = MV_TRY(try_read_some(out));
        if (n) return *n;
        MV_TRY(detail::wait_ready(m_fd, POLLIN, deadline));
    }
}

Result<void> TcpStream::send_all(std::span<const uint8_t> bytes, Deadline deadline) {
    while (!bytes.empty()) {
        const size_t n = MV_TRY(try_write_some(bytes));
        bytes = bytes.subspan(n);
        // Waits only when the socket took nothing, so the deadline is checked just when sending
        // stalls.
        if (n == 0) MV_TRY(detail::wait_ready(m_fd, POLLOUT, deadline));
    }
    return {};
}

Result<void> TcpStream::send_all(std::string_view bytes, Deadline deadline) {
    return send_all(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), deadline);
}

// An empty optional means nothing has arrived yet; a count of 0 means the peer has closed its
// side.
Result<std::optional<size_t>> TcpStream::try_read_some(std::span<uint8_t> out) {
    for (;;) {
        const ssize_t n = ::recv(m_fd, out.data(), out.size(), MSG_DONTWAIT);
        if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
        if (errno == EINTR) continue;
        if (would_block(errno)) return std::optional<size_t>();
        return Error::from_errno(errno);
    }
}

Result<size_t> TcpStream::try_write_some(std::span<const uint8_t> bytes) {
    for (;;) {
        const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        // Zero means the send buffer is full, not an error; send_all() waits on it.
        if (would_block(errno)) return size_t{0};
        return Error::from_errno(errno);
    }
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        // The old socket is closed first, or its descriptor would leak.
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.m_fd;
        m_port = other.m_port;
        other.m_fd = -1;
    }
    return *this;
}

TcpListener::~TcpListener() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<TcpListener> TcpListener::bind(const SocketEndpoint& address) {
    const detail::RawAddress raw = detail::to_raw(address);
    // Non-blocking, so that accept() can answer that nobody is waiting.
    const int fd = ::socket(raw.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error::from_errno(errno);
    TcpListener listener(fd, 0);
    if (::bind(fd, raw.get(), raw.length) != 0) return Error::from_errno(errno);
    if (::listen(fd, SOMAXCONN) != 0) return Error::from_errno(errno);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // Asked back from the kernel because binding to port 0 lets it choose a free one.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return Error::from_errno(errno);
    listener.m_port = detail::from_raw(bound).port;
    return listener;
}

Result<std::optional<TcpStream>> TcpListener::accept() {
    for (;;) {
        // On Linux the new socket does not inherit the listener's non-blocking mode, so it blocks,
        // as a connected stream does.
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return std::optional<TcpStream>(TcpStream::adopt(fd));
        if (errno == EINTR) continue;
        if (would_block(errno)) return std::optional<TcpStream>();
        // That one connection died while queued; the listener is still good, so take the next.
        if (errno == ECONNABORTED || errno == EPROTO) continue;
        return Error::from_errno(errno);
    }
}

}  // namespace mv_platform
