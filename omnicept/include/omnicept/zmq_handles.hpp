#pragma once

// Owning handles of a ZeroMQ context and its sockets. Each socket keeps its
// context alive, so the context is ended only after its last socket closes.

#include <zmq.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace omnicept {

// The largest message any socket of a connection accepts: the runtime may sit
// on another host, and without a bound one message header could make us
// allocate gigabytes.
inline constexpr int64_t kMaxMessageSize = 16 * 1024 * 1024;

using ZmqContext = std::shared_ptr<void>;

// A new context, or nothing (errno set) when ZeroMQ cannot make one.
inline ZmqContext make_zmq_context() {
    void* raw = zmq_ctx_new();
    if (!raw) return nullptr;
    return ZmqContext(raw, [](void* c) {
        while (zmq_ctx_term(c) != 0 && errno == EINTR) {
        }
    });
}

class ZmqSocket {
public:
    ZmqSocket() = default;
    // A socket of `type` with linger 0 and the message-size bound; empty
    // (errno set) when it cannot be created.
    static ZmqSocket create(const ZmqContext& context, int type) {
        ZmqSocket s;
        s.m_socket = zmq_socket(context.get(), type);
        if (!s.m_socket) return s;
        s.m_context = context;
        // Failures of either option leave a working socket; they are ignored.
        const int zero = 0;
        zmq_setsockopt(s.m_socket, ZMQ_LINGER, &zero, sizeof zero);
        zmq_setsockopt(s.m_socket, ZMQ_MAXMSGSIZE, &kMaxMessageSize, sizeof kMaxMessageSize);
        return s;
    }

    ZmqSocket(ZmqSocket&& other) noexcept
        : m_socket(std::exchange(other.m_socket, nullptr)), m_context(std::move(other.m_context)) {}
    ZmqSocket& operator=(ZmqSocket&& other) noexcept {
        if (this != &other) {
            close();
            m_socket = std::exchange(other.m_socket, nullptr);
            m_context = std::move(other.m_context);
        }
        return *this;
    }
    ZmqSocket(const ZmqSocket&) = delete;
    ZmqSocket& operator=(const ZmqSocket&) = delete;
    ~ZmqSocket() { close(); }

    void* get() const { return m_socket; }
    explicit operator bool() const { return m_socket != nullptr; }

    // Closes the socket (unsent messages are dropped) and lets go of the
    // context. Does nothing when already closed.
    void close() {
        if (m_socket) zmq_close(m_socket);
        m_socket = nullptr;
        m_context.reset();
    }

private:
    void* m_socket = nullptr;
    ZmqContext m_context;
};

}  // namespace omnicept
