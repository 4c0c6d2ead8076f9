/*
 * Plays the server side of the handshake inside the test process. A background thread polls the
 * handshake socket, strips routing frames and framing from each request, decodes the session
 * signal, records it and sends back what the script returns. The data sockets are only bound here;
 * the client learns their addresses from an ACCEPT, and the test drives the other ends itself. The
 * recorded signals are shared by the two threads under one mutex. The destructor ends the thread
 * before it touches a socket.
 */
#pragma once

// An in-process Omnicept runtime for tests: a libzmq handshake socket (ROUTER
// by default) and two bound PAIR data sockets on loopback, answering each
// handshake message with what a script returns.

#include <zmq.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "omnicept/connection.hpp"
#include "omnicept/framing.hpp"

namespace omnicept::testing {

inline std::string bound_endpoint(void* socket, const char* endpoint) {
    if (zmq_bind(socket, endpoint) != 0) return {};
    char buf[256];
    size_t size = sizeof buf;
    zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, buf, &size);
    return buf;
}

inline uint16_t port_of(const std::string& endpoint) {
    return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

inline RawMessage session_signal_message(const ProtoSessionControlSignal& signal) {
    RawMessage m;
    m.message_type = kSessionControlSignal;
    m.sender = "runtime";
    m.body = encode(signal);
    return m;
}

inline RawMessage signal_message(int32_t code) {
    ProtoSessionControlSignal s;
    s.signal = code;
    return session_signal_message(s);
}

class FakeRuntime {
public:
    // Called on the fake's thread with each decoded session signal the client
    // sent; returns the messages to answer with (none for silence).
    using Script = std::function<std::vector<RawMessage>(const ProtoSessionControlSignal& got, FakeRuntime& fake)>;

    explicit FakeRuntime(Script script, int handshake_type = ZMQ_ROUTER, Framing framing = Framing::SingleFrame)
        : m_script(std::move(script)), m_type(handshake_type), m_framing(framing) {
        m_context = zmq_ctx_new();
        m_handshake = make_socket(handshake_type);
        data_in = make_data_socket(m_to_client);
        data_out = make_data_socket(m_from_client);
        endpoint = bound_endpoint(m_handshake, "tcp://127.0.0.1:*");
        port = endpoint.empty() ? 0 : port_of(endpoint);
        // Started last, because serve() uses the handshake socket and the script at once.
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeRuntime() {
        // serve() reads the flag between polls, so an idle thread ends within about 10 ms. The
        // join must precede the closes, since a ZeroMQ socket may not be used by two threads at
        // once, and zmq_ctx_term comes last because it blocks until the context's sockets are
        // closed.
        m_stop = true;
        m_thread.join();
        zmq_close(m_handshake);
        zmq_close(m_to_client);
        zmq_close(m_from_client);
        zmq_ctx_term(m_context);
    }
    FakeRuntime(const FakeRuntime&) = delete;
    FakeRuntime& operator=(const FakeRuntime&) = delete;

    // An ACCEPT naming this fake's data sockets.
    ProtoSessionControlSignal accept(std::string connection_id = "conn-1") const {
        ProtoSessionControlSignal s;
        s.signal = kSessionAccept;
        s.connection_id = std::move(connection_id);
        s.endpoint_uuid = "endpoint-uuid-1";
        // In and out are seen from the client, so the address of m_to_client goes out as the in
        // URI.
        s.endpoint_in_uri = data_in;
        s.endpoint_out_uri = data_out;
        s.endpoint_abi_version = "1.1.0";
        return s;
    }

    // Returns a copy, since the fake's thread may append while the test reads. A signal is
    // recorded before its answer goes out, so a client that has an answer will find its request
    // here.
    std::vector<ProtoSessionControlSignal> received() const {
        std::lock_guard lock(m_lock);
        return m_received;
    }
    // Entry i belongs to entry i of received(), and it carries the body as well as the header
    // fields.
    std::vector<RawMessage> received_headers() const {
        std::lock_guard lock(m_lock);
        return m_headers;
    }

    // The runtime's side of the data sockets (only while the test holds the
    // fake still: the fake's thread does not touch them).
    void* to_client() const { return m_to_client; }
    void* from_client() const { return m_from_client; }

    std::string endpoint;  // the handshake socket's
    uint16_t port = 0;
    std::string data_in;   // the client receives from here
    std::string data_out;  // the client sends here

private:
    void* make_socket(int type) {
        void* s = zmq_socket(m_context, type);
        // With zero linger, closing drops unsent messages; otherwise zmq_ctx_term could wait for a
        // peer that never reads them.
        const int zero = 0;
        zmq_setsockopt(s, ZMQ_LINGER, &zero, sizeof zero);
        return s;
    }
    std::string make_data_socket(void*& socket) {
        socket = make_socket(ZMQ_PAIR);
        return bound_endpoint(socket, "tcp://127.0.0.1:*");
    }

    void serve() {
        while (!m_stop) {
            zmq_pollitem_t item{m_handshake, 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, 10) <= 0) continue;
            // A ROUTER sees the peer's identity (and a REQ's empty delimiter)
            // before the payload; answers go back behind the same envelope.
            std::vector<std::string> frames;
            for (int more = 1; more;) {
                zmq_msg_t msg;
                zmq_msg_init(&msg);
                if (zmq_msg_recv(&msg, m_handshake, 0) < 0) {
                    zmq_msg_close(&msg);
                    return;
                }
                frames.emplace_back(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
                zmq_msg_close(&msg);
                size_t size = sizeof more;
                zmq_getsockopt(m_handshake, ZMQ_RCVMORE, &more, &size);
            }
            // The payload is counted from the back. A REQ talking to a ROUTER in single mode
            // yields identity, empty frame and payload, so 3 - 1 = 2 frames form the envelope; a
            // PAIR yields no envelope.
            const size_t payload_frames = m_framing == Framing::SplitFrames ? 2 : 1;
            // With fewer frames, the end of the envelope range would lie before its start.
            if (frames.size() < payload_frames) continue;
            const std::vector<std::string> envelope(frames.begin(), frames.end() - static_cast<long>(payload_frames));
            RawMessage got;
            if (m_framing == Framing::SplitFrames) {
                auto header = decode_header(as_bytes(frames[frames.size() - 2]));
                // What does not decode is dropped unanswered, so the client sees silence.
                if (!header) continue;
                got = *header;
                const std::string& body = frames.back();
                got.body.assign(body.begin(), body.end());
            } else {
                auto parts = split_frame(as_bytes(frames.back()));
                if (!parts) continue;
                auto header = decode_header(parts->header);
                if (!header) continue;
                got = *header;
                got.body.assign(parts->body.begin(), parts->body.end());
            }
            auto signal = decode<ProtoSessionControlSignal>(got.body);
            if (!signal) continue;
            {
                // The lock is released before the script runs, so a script may call
                // fake.received() without deadlocking.
                std::lock_guard lock(m_lock);
                m_received.push_back(*signal);
                m_headers.push_back(got);
            }
            for (const RawMessage& reply : m_script(*signal, *this)) {
                // Each reply is a multipart message of its own and needs the whole envelope again.
                for (const std::string& part : envelope) zmq_send(m_handshake, part.data(), part.size(), ZMQ_SNDMORE);
                (void)send_message(m_handshake, reply, m_framing);
            }
        }
    }

    Script m_script;
    int m_type;
    Framing m_framing;
    void* m_context = nullptr;
    void* m_handshake = nullptr;
    void* m_to_client = nullptr;
    void* m_from_client = nullptr;
    mutable std::mutex m_lock;
    std::vector<ProtoSessionControlSignal> m_received;
    std::vector<RawMessage> m_headers;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Accepts every request and finalizes after the acknowledgement.
inline FakeRuntime::Script accepting_script(std::string connection_id = "conn-1") {
    // The id is captured by value because the script outlives this call.
    return [connection_id](const ProtoSessionControlSignal& got, FakeRuntime& fake) -> std::vector<RawMessage> {
        if (got.signal == kSessionRequest) return {session_signal_message(fake.accept(connection_id))};
        if (got.signal == kSessionAcknowledge) return {signal_message(kSessionFinalize)};
        return {};
    };
}

}  // namespace omnicept::testing
