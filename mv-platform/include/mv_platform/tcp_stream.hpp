#pragma once

// A connected TCP client socket with blocking reads and writes, for short
// exchanges such as probing what listens on a port.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mv_base/result.hpp"
#include "mv_platform/socket_endpoint.hpp"

namespace mv_platform {

class TcpStream {
public:
    // Connects within `timeout`; a refusal, an unreachable address or the
    // time-out is an error. A time-out of zero or less gets one try without
    // waiting.
    static mv_base::Result<TcpStream> connect(const SocketEndpoint& address, std::chrono::milliseconds timeout);

    TcpStream(TcpStream&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream();

    // Switches Nagle's algorithm off.
    mv_base::Result<void> set_no_delay();
    // Bounds each later read; zero means no bound.
    mv_base::Result<void> set_receive_timeout(std::chrono::milliseconds timeout);
    // Writes every byte or fails.
    mv_base::Result<void> write_all(std::span<const uint8_t> bytes);
    // Up to out.size() bytes; 0 when the peer has closed. A read that ends by
    // the receive time-out is an error of the system's "would block" kind.
    mv_base::Result<size_t> read_some(std::span<uint8_t> out);

    void close();
    bool is_open() const { return m_fd >= 0; }
    // The descriptor, for record readers that work on one; still owned here.
    int fd() const { return m_fd; }

private:
    explicit TcpStream(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

}  // namespace mv_platform
