#include "mv_platform/tcp_stream.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "socket_raw.hpp"

namespace mv_platform {
namespace {

int poll_ms(std::chrono::steady_clock::duration left) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (ms <= 0) return 0;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

mv_base::Result<TcpStream> TcpStream::connect(const SocketEndpoint& address, std::chrono::milliseconds timeout) {
    const detail::RawAddress raw = detail::to_raw(address);
    const int fd = ::socket(raw.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return mv_base::Error::from_errno(errno);
    TcpStream stream(fd);

    if (::connect(fd, raw.get(), raw.length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return mv_base::Error::from_errno(errno);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            pollfd p{fd, POLLOUT, 0};
            const int rc = ::poll(&p, 1, poll_ms(deadline - std::chrono::steady_clock::now()));
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) return mv_base::Error::from_errno(errno);
            if (rc == 0) return mv_base::Error::from_errno(ETIMEDOUT);
            break;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return mv_base::Error::from_errno(errno);
        if (error != 0) return mv_base::Error::from_errno(error);
    }
    // Reads and writes block from here on; their bounds are the socket's time-outs.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return mv_base::Error::from_errno(errno);
    return stream;
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

mv_base::Result<void> TcpStream::set_no_delay() {
    const int one = 1;
    if (::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return mv_base::Error::from_errno(errno);
    return {};
}

mv_base::Result<void> TcpStream::set_receive_timeout(std::chrono::milliseconds timeout) {
    const long long ms = timeout.count() < 0 ? 0 : timeout.count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return mv_base::Error::from_errno(errno);
    return {};
}

mv_base::Result<void> TcpStream::write_all(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL: a peer that has gone away is an error here, not SIGPIPE.
        const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return mv_base::Error::from_errno(errno);
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

mv_base::Result<size_t> TcpStream::read_some(std::span<uint8_t> out) {
    for (;;) {
        const ssize_t n = ::recv(m_fd, out.data(), out.size(), 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return mv_base::Error::from_errno(errno);
    }
}

}  // namespace mv_platform
