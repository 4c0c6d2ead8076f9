/*
 * Two in-process sockets and a pair of helpers that move whole multi-part messages through either
 * end as lists of byte frames. A frame list queued on one PAIR socket comes out of the other in
 * one receive call. Receiving blocks until a message arrives, unless the socket has a time-out
 * set, so send first when both ends share a thread.
 */
#pragma once

// A ZeroMQ context with a pair of connected sockets for tests, closed on
// every path.

#include <zmq.h>

#include <atomic>
#include <string>

#include "omnicept/messages.hpp"

namespace omnicept::testing {

class SocketPair {
public:
    explicit SocketPair(int type_a = ZMQ_PAIR, int type_b = ZMQ_PAIR) {
        static std::atomic<int> counter{0};
        m_context = zmq_ctx_new();
        a = zmq_socket(m_context, type_a);
        b = zmq_socket(m_context, type_b);
        const int zero = 0;
        // Without a zero linger, zmq_ctx_term in the destructor could wait for messages that were
        // never delivered.
        zmq_setsockopt(a, ZMQ_LINGER, &zero, sizeof zero);
        zmq_setsockopt(b, ZMQ_LINGER, &zero, sizeof zero);
        const std::string endpoint = "inproc://omnicept-test-" + std::to_string(counter++);
        zmq_bind(a, endpoint.c_str());
        zmq_connect(b, endpoint.c_str());
    }
    ~SocketPair() {
        zmq_close(a);
        zmq_close(b);
        zmq_ctx_term(m_context);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    void* a = nullptr;
    void* b = nullptr;

private:
    void* m_context = nullptr;
};

// Sends raw frames, all but the last with the send-more flag.
inline bool send_frames(void* socket, const std::vector<Bytes>& frames) {
    for (size_t i = 0; i < frames.size(); ++i) {
        // Three frames go out with ZMQ_SNDMORE, ZMQ_SNDMORE, 0; an empty list sends nothing and
        // returns true.
        const int flags = i + 1 < frames.size() ? ZMQ_SNDMORE : 0;
        if (zmq_send(socket, frames[i].data(), frames[i].size(), flags) < 0) return false;
    }
    return true;
}

// Every frame of one multi-part message.
inline std::vector<Bytes> receive_frames(void* socket) {
    std::vector<Bytes> frames;
    int more = 1;
    while (more) {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        if (zmq_msg_recv(&msg, socket, 0) < 0) {
            zmq_msg_close(&msg);
            break;
        }
        const auto* data = static_cast<const uint8_t*>(zmq_msg_data(&msg));
        // Copied out here because closing the message releases its buffer.
        frames.emplace_back(data, data + zmq_msg_size(&msg));
        zmq_msg_close(&msg);
        size_t size = sizeof more;
        zmq_getsockopt(socket, ZMQ_RCVMORE, &more, &size);
    }
    return frames;
}

}  // namespace omnicept::testing
