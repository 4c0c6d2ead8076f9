#pragma once

// The one TCP socket pair of the program: a connected stream and a listener.
// Writes never raise SIGPIPE; a signal only restarts a call. A stream has
// three ways to move bytes, each for the caller it suits:
// - blocking (`read_some`, `write_all`), bounded by the receive time-out, for
//   a session thread of its own;
// - by deadline (`receive`, `send_all`), where one deadline bounds a whole
//   exchange, so a peer that trickles a byte at a time cannot hold the
//   thread for longer than its time-out;
// - without waiting (`try_read_some`, `try_write_some`), for a thread that
//   polls many sockets.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "mv_base/result.hpp"
#include "mv_platform/socket_endpoint.hpp"

namespace mv_platform {

class TcpStream {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Connects within `timeout`; a refusal, an unreachable address or the
    // time-out (ETIMEDOUT) is an error. A time-out of zero or less, or a
    // deadline already passed, gets one look without waiting.
    static mv_base::Result<TcpStream> connect(const SocketEndpoint& address, std::chrono::milliseconds timeout);
    static mv_base::Result<TcpStream> connect(const SocketEndpoint& address, Deadline deadline);
    // Takes over a connected stream socket (an accepted one, one end of a
    // socket pair).
    static TcpStream adopt(int fd) { return TcpStream(fd); }

    TcpStream(TcpStream&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream();

    // Switches Nagle's algorithm off.
    mv_base::Result<void> set_no_delay();
    // Bounds each later blocking read; zero means no bound.
    mv_base::Result<void> set_receive_timeout(std::chrono::milliseconds timeout);

    // Writes every byte or fails.
    mv_base::Result<void> write_all(std::span<const uint8_t> bytes);
    // Up to out.size() bytes; 0 when the peer has closed. A read that ends by
    // the receive time-out is an error of the system's "would block" kind.
    mv_base::Result<size_t> read_some(std::span<uint8_t> out);

    // As `read_some`, waiting at most until `deadline`; past it, ETIMEDOUT.
    mv_base::Result<size_t> receive(std::span<uint8_t> out, Deadline deadline);
    // Every byte by `deadline`, or ETIMEDOUT.
    mv_base::Result<void> send_all(std::span<const uint8_t> bytes, Deadline deadline);
    mv_base::Result<void> send_all(std::string_view bytes, Deadline deadline);

    // What is waiting, up to out.size() bytes: nothing when no byte is, 0 when
    // the peer has closed.
    mv_base::Result<std::optional<size_t>> try_read_some(std::span<uint8_t> out);
    // The bytes the socket took now; 0 when it has no room.
    mv_base::Result<size_t> try_write_some(std::span<const uint8_t> bytes);

    void close();
    bool is_open() const { return m_fd >= 0; }
    // The descriptor, to wait on; still owned here.
    int fd() const { return m_fd; }

private:
    explicit TcpStream(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

// A listening TCP socket that never blocks in `accept`; closed when dropped.
class TcpListener {
public:
    static mv_base::Result<TcpListener> bind(const SocketEndpoint& address);

    TcpListener(TcpListener&& other) noexcept : m_fd(other.m_fd), m_port(other.m_port) { other.m_fd = -1; }
    TcpListener& operator=(TcpListener&& other) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener();

    // The next waiting connection, or nothing when none is waiting. A
    // connection that went away while it waited is passed over.
    mv_base::Result<std::optional<TcpStream>> accept();
    uint16_t port() const { return m_port; }
    int fd() const { return m_fd; }

private:
    TcpListener(int fd, uint16_t port) : m_fd(fd), m_port(port) {}
    int m_fd = -1;
    uint16_t m_port = 0;
};

}  // namespace mv_platform
