#pragma once

// The session handshake with the Omnicept runtime and the connection it
// yields: a handshake socket on the runtime's port asks for a session, the
// runtime names two data endpoints, and the client connects one PAIR socket
// for sending and one for receiving.

#include <zmq.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mv_base/cancel.hpp"
#include "mv_platform/net_interfaces.hpp"
#include "omnicept/client_error.hpp"
#include "omnicept/framing.hpp"
#include "omnicept/messages.hpp"
#include "omnicept/zmq_handles.hpp"

namespace omnicept {

// Session signal codes.
inline constexpr int32_t kSessionRequest = 10;
inline constexpr int32_t kSessionAccept = 20;
inline constexpr int32_t kSessionReject = 30;
inline constexpr int32_t kSessionAcknowledge = 40;
inline constexpr int32_t kSessionFinalize = 50;

inline constexpr std::string_view kHandshakeSender = "ClientSessionRequest";

struct ProtocolConfig {
    std::string host = "localhost";
    uint16_t port = 13352;
    std::vector<uint32_t> handshake_versions{1};
    std::string endpoint_abi_version = "1.1.0";
    std::string message_version_ex = "1.0.0";
    uint32_t message_version = 0;
    std::string client_name = "omnicept-sdk";
    std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(5);
    std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(50);
    bool probe_first = true;
    int handshake_socket = ZMQ_REQ;  // a ZeroMQ socket type; the probe may change it
    bool split_frames = false;
    bool swap_data_endpoints = false;

    Framing framing() const { return split_frames ? Framing::SplitFrames : Framing::SingleFrame; }
};

// "REQ", "DEALER", "PAIR", …; "socket type N" for others.
std::string socket_type_name(int type);

// The handshake socket type for a runtime whose READY named `peer_type`.
int adapt_handshake_socket(int configured, std::string_view peer_type);

// The decimal form of each number, in order.
std::vector<std::string> u32s_to_decimal_strings(const std::vector<uint32_t>& numbers);
// "(none)" for an empty list, else "1,2,10".
std::string versions_text(const std::vector<uint32_t>& versions);

// A version-4 UUID from the given random bytes: 36 lower-case characters.
std::string format_uuid_v4(std::array<uint8_t, 16> random);
// A version-4 UUID from the system's random source; a failure of that source
// is a Transport error "could not retrieve random bytes for uuid: …".
ClientResult<std::string> new_uuid_v4();

// Control characters (C0, DEL, C1) replaced by U+FFFD, so a peer's text
// cannot break a log line or the window's layout.
std::string without_control_characters(std::string_view text);

// The error text of a rejection (signal 30), with hints for the settings
// that usually cause it.
std::string rejection_text(const ProtoSessionControlSignal& rejection, const ProtocolConfig& settings);

// One answer of the runtime during the handshake, read without side effects.
struct HandshakeAnswer {
    bool finalize = false;  // FINALIZE after an ACCEPT; otherwise an ACCEPT
    ProtoSessionControlSignal signal;
};
// The answer a received message gives, or the error that ends the handshake.
ClientResult<HandshakeAnswer> read_handshake_answer(const RawMessage& message, bool accepted,
                                                    const ProtocolConfig& settings);

// Where the data sockets of an ACCEPT connect.
struct DataTargets {
    std::string send;
    std::string receive;
};
// Both endpoints must be present, "tcp://" and on this machine: a loopback
// address, "localhost", one of `own_addresses`, or the host the settings
// name. Whoever answers the handshake must not send the PC's connects to
// some other host on the network.
ClientResult<DataTargets> accept_targets(const ProtoSessionControlSignal& accept, const ProtocolConfig& settings,
                                         std::span<const mv_platform::InterfaceAddress> own_addresses);
// The same with the machine's addresses as the system lists them now.
ClientResult<DataTargets> accept_targets(const ProtoSessionControlSignal& accept, const ProtocolConfig& settings);

class RuntimeConnection {
public:
    RuntimeConnection(ProtocolConfig settings, std::string connection_id, ZmqContext context, ZmqSocket send,
                      ZmqSocket receive);
    RuntimeConnection(const RuntimeConnection&) = delete;
    RuntimeConnection& operator=(const RuntimeConnection&) = delete;
    ~RuntimeConnection();

    const ProtocolConfig& settings() const { return m_settings; }
    const std::string& connection_id() const { return m_connection_id; }

    // Any thread. Fails with Connection "connection is closed" after close_send.
    ClientResult<void> send(int32_t message_type, ByteView body);
    // Any thread, one at a time; nothing on a time-out or once closed. The
    // socket's lock is held for the whole poll.
    ClientResult<std::optional<RawMessage>> receive(std::chrono::nanoseconds timeout);
    // Close one data socket; closing again does nothing.
    void close_send();
    void close_receive();

private:
    ProtocolConfig m_settings;
    std::string m_connection_id;
    ZmqContext m_context;
    std::mutex m_send_lock;
    ZmqSocket m_send;
    std::mutex m_receive_lock;
    ZmqSocket m_receive;
};

// Connects `socket` to `endpoint` and waits up to 1 s for ZeroMQ to report it
// connected; the monitor it uses is stopped and closed before the return.
bool connect_data_socket(const ZmqContext& context, void* socket, const std::string& endpoint,
                         const mv_base::CancelToken* stop = nullptr);

// The whole handshake. Blocks until it succeeds, fails, or `stop` fires
// (Transport "cancelled").
ClientResult<std::shared_ptr<RuntimeConnection>> connect_session(const ProtocolConfig& settings,
                                                                 const std::string& client_name,
                                                                 const mv_base::CancelToken* stop = nullptr);

}  // namespace omnicept
