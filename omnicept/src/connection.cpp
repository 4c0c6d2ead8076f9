/*
 * Opens a session with the Omnicept runtime over ZeroMQ and keeps the two data sockets that result
 * from it. connect_session may first probe the port, which can change the handshake socket's type.
 * Handshake then sends a request, waits for ACCEPT, connects both data sockets, acknowledges and
 * waits for FINALIZE. The RuntimeConnection it returns holds the context and the sockets, with one
 * lock per direction, so a thread blocked in receive doesn't hold up a sender. Cancellation works
 * by polling an optional stop token between short waits.
 */
#include "omnicept/connection.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>

#include <fmt/format.h>

#include "mv_base/log.hpp"
#include "mv_platform/random.hpp"
#include "mv_platform/socket_endpoint.hpp"
#include "omnicept/discovery.hpp"

namespace omnicept {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "omnicept::connection";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// Limit for one data socket. The two are connected in turn, so a single ACCEPT can take up to
// about two seconds, and the handshake deadline is looked at again only afterwards.
constexpr auto kDataConnectWait = 1s;
// With a stop token, blocking waits wake this often to look at it.
constexpr auto kStopCheck = 50ms;

ClientError transport(std::string message) { return {ClientErrorKind::Transport, std::move(message)}; }
ClientError protocol(std::string message) { return {ClientErrorKind::Protocol, std::move(message)}; }
// Cancellation shares the Transport kind with socket failures, so the message text is what tells
// them apart.
ClientError cancelled() { return transport("cancelled"); }

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// and bytes above 0x7F are negative where char is signed.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Wraps both signals the client sends, the request and the acknowledgement. The sender is the
// fixed handshake name, whereas RuntimeConnection::send uses the connection id.
RawMessage session_message(const ProtocolConfig& settings, const ProtoSessionControlSignal& signal) {
    RawMessage m;
    m.message_type = kSessionControlSignal;
    m.message_version = settings.message_version;
    m.message_version_ex = settings.message_version_ex;
    m.sender = std::string(kHandshakeSender);
    m.body = encode(signal);
    return m;
}

bool zmq_connect_ok(void* socket, const std::string& endpoint) { return zmq_connect(socket, endpoint.c_str()) == 0; }

// Waits for the monitor to report the connected event (number 1).
bool wait_connected(void* monitor, const mv_base::CancelToken* stop) {
    // Fixed once for the whole loop, so short slices and other wakeups don't extend the wait.
    const auto deadline = Clock::now() + kDataConnectWait;
    for (;;) {
        if (stop && stop->is_cancelled()) return false;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(left);
        // With a full second left and a stop token the poll lasts 50 ms; without a token it lasts
        // the whole second.
        if (stop) wait = std::min<std::chrono::milliseconds>(wait, kStopCheck);
        zmq_pollitem_t item{monitor, 0, ZMQ_POLLIN, 0};
        // A slice without an event goes back to the top, where the token and the deadline decide
        // whether to go on.
        if (zmq_poll(&item, 1, static_cast<long>(wait.count())) <= 0 || !(item.revents & ZMQ_POLLIN)) continue;
        zmq_msg_t event;
        zmq_msg_init(&event);
        if (zmq_msg_recv(&event, monitor, 0) < 0) {
            zmq_msg_close(&event);
            return false;
        }
        const auto* data = static_cast<const uint8_t*>(zmq_msg_data(&event));
        // The event number is in the first two bytes, read low byte first: 01 00 gives 1. The size
        // check comes first so that a shorter frame is not read past its end.
        const bool connected = zmq_msg_size(&event) >= 2 && (data[0] | data[1] << 8) == ZMQ_EVENT_CONNECTED;
        int more = 0;
        size_t size = sizeof more;
        // A monitor event has a second frame with the endpoint's address. It has to be drained, or
        // the next pass would take it for the start of another event.
        if (zmq_getsockopt(monitor, ZMQ_RCVMORE, &more, &size) == 0 && more) {
            zmq_msg_t rest;
            zmq_msg_init(&rest);
            zmq_msg_recv(&rest, monitor, 0);
            zmq_msg_close(&rest);
        }
        zmq_msg_close(&event);
        if (connected) return true;
    }
}

// The handshake from the request on; `endpoint` is the handshake endpoint.
class Handshake {
public:
    // Keeps references to the settings and the name and a plain pointer to the token, so all three
    // must outlive this object. connect_session meets this by running a temporary while its own
    // copy of the settings is alive.
    Handshake(const ProtocolConfig& settings, const std::string& client_name, const mv_base::CancelToken* stop)
        : m_settings(settings), m_client_name(client_name), m_stop(stop) {}

    // Meant to be called once per object, because the end of it moves the connection id and the
    // data sockets out of the members. An early return leaves the sockets opened so far to the
    // members' destructors.
    ClientResult<std::shared_ptr<RuntimeConnection>> run() {
        m_context = make_zmq_context();
        if (!m_context) return transport(fmt::format("cannot create handshake socket: {}", zmq_strerror(errno)));
        m_socket = ZmqSocket::create(m_context, m_settings.handshake_socket);
        if (!m_socket) return transport(fmt::format("cannot create handshake socket: {}", zmq_strerror(errno)));
        const std::string endpoint = fmt::format("tcp://{}:{}", m_settings.host, m_settings.port);
        if (!zmq_connect_ok(m_socket.get(), endpoint))
            return transport(fmt::format("cannot connect to {}: {}", endpoint, zmq_strerror(errno)));

        ProtoSessionControlSignal request;
        request.signal = kSessionRequest;
        request.connection_name = m_client_name;
        request.handshake_versions = m_settings.handshake_versions;
        request.endpoint_abi_version = m_settings.endpoint_abi_version;
        MV_TRY(send_message(m_socket.get(), session_message(m_settings, request), m_settings.framing()));

        // One deadline covers the waits for ACCEPT and for FINALIZE together. It starts after the
        // request is sent, so neither the probe nor the socket setup uses it up.
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(m_settings.handshake_timeout);
        // Remembers that an ACCEPT was handled. It lets read_handshake_answer refuse an early
        // FINALIZE, and it picks the error for a timeout.
        bool accepted = false;
        for (;;) {
            if (m_stop && m_stop->is_cancelled()) return cancelled();
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                // Silence before any ACCEPT is a Transport error, since nothing may be listening;
                // silence after it is a Handshake error, since the runtime did answer.
                if (accepted)
                    return ClientError{ClientErrorKind::Handshake, "handshake timed out after the runtime responded"};
                return transport(fmt::format(
                    "no response from the Omnicept runtime at {} (is it running? if it is, check the provider's host and port)",
                    endpoint));
            }
            auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
            if (m_stop) wait = std::min<std::chrono::nanoseconds>(wait, kStopCheck);
            auto received = MV_TRY(receive_message(m_socket.get(), wait, m_settings.framing()));
            // Empty means that this slice ran out without a message; the token and the deadline
            // are then checked again.
            if (!received) continue;
            const HandshakeAnswer answer = MV_TRY(read_handshake_answer(*received, accepted, m_settings));
            // Errors have already returned by now, so an answer that isn't FINALIZE is an ACCEPT.
            // A repeated ACCEPT is handled again in full.
            if (answer.finalize) break;
            MV_TRY(handle_accept(answer.signal));
            accepted = true;
        }
        m_socket.close();
        return std::make_shared<RuntimeConnection>(m_settings, std::move(m_connection_id), m_context,
                                                   std::move(m_send), std::move(m_receive));
    }

private:
    // Answers an ACCEPT in a fixed order: settle the id, check the endpoints, connect both
    // sockets, and only then acknowledge. The runtime thus hears the acknowledgement after both
    // connection attempts have succeeded.
    ClientResult<void> handle_accept(const ProtoSessionControlSignal& accept) {
        // The runtime's id wins. Without one the client makes its own: the name "demo" gives
        // "demo_" and a 36-character UUID, 41 characters in all.
        m_connection_id = !accept.connection_id.empty() ? accept.connection_id
                                                         : m_client_name + "_" + MV_TRY(new_uuid_v4());
        const DataTargets targets = MV_TRY(accept_targets(accept, m_settings));

        // The new sockets stay local until both are connected, so a failure halfway doesn't leave
        // the members with one old and one new socket.
        ZmqSocket send = ZmqSocket::create(m_context, ZMQ_PAIR);
        if (!send) return transport(fmt::format("cannot create data socket: {}", zmq_strerror(errno)));
        ZmqSocket receive = ZmqSocket::create(m_context, ZMQ_PAIR);
        if (!receive) return transport(fmt::format("cannot create data socket: {}", zmq_strerror(errno)));
        // Pairs borrowed handles with borrowed strings; their owners are locals of this function
        // and live past the loop.
        for (auto [socket, target] : {std::pair{send.get(), &targets.send}, std::pair{receive.get(), &targets.receive}}) {
            const bool ok = connect_data_socket(m_context, socket, *target, m_stop);
            // Tested before the result, because a cancelled wait also returns false and would
            // otherwise be reported as an endpoint that could not be reached.
            if (m_stop && m_stop->is_cancelled()) return cancelled();
            if (!ok)
                return transport(fmt::format("could not connect to the runtime's data endpoint {}",
                                             without_control_characters(*target)));
        }
        // A later ACCEPT replaces the sockets of an earlier one.
        m_send = std::move(send);
        m_receive = std::move(receive);

        ProtoSessionControlSignal ack;
        ack.signal = kSessionAcknowledge;
        ack.connection_name = m_client_name;
        // Echoes the UUID from the ACCEPT being answered. The ABI version in the next line is a
        // fixed text, unlike the request's, which comes from the settings.
        ack.endpoint_uuid = accept.endpoint_uuid;
        ack.endpoint_abi_version = "0.0.0";
        return send_message(m_socket.get(), session_message(m_settings, ack), m_settings.framing());
    }

    const ProtocolConfig& m_settings;
    const std::string& m_client_name;
    const mv_base::CancelToken* m_stop;
    ZmqContext m_context;
    // Declared after the context, so they close first on a failure.
    ZmqSocket m_socket;
    // Both data sockets are empty until an ACCEPT has been handled. run() can't hand them over
    // empty, since a FINALIZE before that is an error.
    ZmqSocket m_send;
    ZmqSocket m_receive;
    std::string m_connection_id;
};

}  // namespace

// A type without a case is shown by its number: 99 gives "socket type 99".
std::string socket_type_name(int type) {
    switch (type) {
    case ZMQ_PAIR: return "PAIR";
    case ZMQ_PUB: return "PUB";
    case ZMQ_SUB: return "SUB";
    case ZMQ_REQ: return "REQ";
    case ZMQ_REP: return "REP";
    case ZMQ_DEALER: return "DEALER";
    case ZMQ_ROUTER: return "ROUTER";
    case ZMQ_PULL: return "PULL";
    case ZMQ_PUSH: return "PUSH";
    }
    return fmt::format("socket type {}", type);
}

// Chooses a client socket type that can talk to the one the peer announced. A PAIR socket only
// works with another PAIR, so a configured PAIR facing a ROUTER becomes DEALER, while other
// configured types are kept there. A peer type not named here leaves the configuration as it is.
int adapt_handshake_socket(int configured, std::string_view peer_type) {
    if (peer_type == "ROUTER") return configured == ZMQ_PAIR ? ZMQ_DEALER : configured;
    if (peer_type == "PAIR") return ZMQ_PAIR;
    if (peer_type == "REP") return ZMQ_REQ;
    return configured;
}

std::vector<std::string> u32s_to_decimal_strings(const std::vector<uint32_t>& numbers) {
    std::vector<std::string> out;
    out.reserve(numbers.size());
    for (uint32_t n : numbers) out.push_back(std::to_string(n));
    return out;
}

// {1, 2} becomes "1,2". The empty case gets its own text so that the sentence around it doesn't
// end in a gap.
std::string versions_text(const std::vector<uint32_t>& versions) {
    if (versions.empty()) return "(none)";
    return fmt::format("{}", fmt::join(u32s_to_decimal_strings(versions), ","));
}

std::string format_uuid_v4(std::array<uint8_t, 16> b) {
    // The high half of byte 6 is the UUID version, 4: 0xAB becomes 0x4B.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 are the variant, binary 10: 0xFF becomes 0xBF.
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        // Hyphens before these bytes give the 8-4-4-4-12 grouping: 32 digits and 4 hyphens fill
        // the reserved 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

// Callers treat a failure differently: handle_accept gives up, while connect_data_socket goes on
// without a monitor.
ClientResult<std::string> new_uuid_v4() {
    std::array<uint8_t, 16> random{};
    if (auto filled = mv_platform::fill_random(random); !filled)
        return transport(fmt::format("could not retrieve random bytes for uuid: {}", filled.error().message()));
    return format_uuid_v4(random);
}

// Used on text from the peer before it goes into errors and logs, where a newline or an escape
// sequence could forge or garble lines. It works on bytes but knows the two-byte UTF-8 form of
// U+0080 to U+009F: C2 85 is replaced, while C2 A9 and C3 A9 are kept. A replacement takes three
// bytes, so the result can be longer than the input.
std::string without_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out += kReplacement;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += kReplacement;  // U+0080 to U+009F
            // Skips the second byte as well, so the pair gives one replacement character and no
            // stray continuation byte.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Builds the user's message for a REJECT and adds a hint chosen by the wording of the reason. The
// handshake version is looked for first, so a reason that mentions both topics gets that hint
// alone; a reason with neither gets none.
std::string rejection_text(const ProtoSessionControlSignal& r, const ProtocolConfig& s) {
    const std::string reason =
        r.reason_for_rejection.empty() ? "(no reason given)" : without_control_characters(r.reason_for_rejection);
    // No closing full stop: the text ends up inside longer lines ("…; restarting
    // in 1s").
    std::string out = fmt::format("runtime rejected the connection: {}", reason);
    // The search runs on a lowercase copy, so "Handshake Version" matches too, while the message
    // shows the reason in its original case.
    const std::string l = lower(reason);
    // Versions are not among mirava's settings: say what each side wants and
    // what the user can change (the runtime), not a library field.
    if (l.find("handshake version") != std::string::npos) {
        out += fmt::format(". mirava offers handshake versions: {}", versions_text(s.handshake_versions));
        // If mirava offers 1 and the runtime lists 2 and 3, the text reads "mirava offers
        // handshake versions: 1; the runtime wants: 2,3."
        if (!r.handshake_versions.empty())
            out += fmt::format("; the runtime wants: {}.", versions_text(r.handshake_versions));
        else
            out += "; the runtime lists the versions it supports in %ProgramData%\\HP\\HP Omnicept\\omnicept.log "
                   "(\"supported handshake version(s): ...\").";
        // The doubled braces are fmt's escape and print as {1}; single ones would be taken for an
        // argument.
        out += fmt::format(
            " mirava has no setting for this: use an HP Omnicept runtime that accepts what HP's tray app sends "
            "(handshakeVersions {{1}} and header messageVersionEx \"1.0.0\"; mirava sent messageVersionEx \"{}\" "
            "and messageVersion {})",
            s.message_version_ex, s.message_version);
    } else if (l.find("abi") != std::string::npos) {
        out += fmt::format(
            ". mirava offers ABI version \"{}\" and has no setting for it: use an HP Omnicept runtime that "
            "accepts it",
            s.endpoint_abi_version);
    }
    return out;
}

// Lets through just the two answers that move the handshake on, ACCEPT and, once `accepted` is
// true, FINALIZE. The rest becomes an error whose kind tells the stage: Protocol for a wrong
// message or order, Serialization for a body that can't be decoded, Handshake for a REJECT. It
// keeps no state itself; the caller passes `accepted` in.
ClientResult<HandshakeAnswer> read_handshake_answer(const RawMessage& message, bool accepted,
                                                    const ProtocolConfig& settings) {
    if (message.message_type != kSessionControlSignal)
        return protocol(
            fmt::format("unexpected message type {} during handshake", message_type_name(message.message_type)));
    auto decoded = decode<ProtoSessionControlSignal>(message.body);
    if (!decoded)
        return ClientError{ClientErrorKind::Serialization,
                           fmt::format("could not parse SessionControlSignal: {}", decoded.error().message())};
    HandshakeAnswer answer;
    answer.signal = std::move(*decoded);
    switch (answer.signal.signal) {
    case kSessionAccept: return answer;
    case kSessionReject: return ClientError{ClientErrorKind::Handshake, rejection_text(answer.signal, settings)};
    case kSessionFinalize:
        if (!accepted) return protocol("FINALIZE received before ACCEPT");
        answer.finalize = true;
        return answer;
    }
    const int32_t code = answer.signal.signal;
    // Codes other than 0, the request and the acknowledgement are shown as 0, so the number in the
    // message isn't necessarily the one received.
    const int32_t shown = (code == 0 || code == kSessionRequest || code == kSessionAcknowledge) ? code : 0;
    return protocol(fmt::format("unexpected session signal {} during handshake", shown));
}

namespace {

// The host part of "tcp://host:port" or "tcp://[v6]:port".
std::string_view tcp_host(std::string_view uri) {
    uri.remove_prefix(6);
    // "[::1]:5000" gives "::1". Without the closing bracket the host is empty, which
    // on_this_machine refuses.
    if (uri.starts_with('[')) {
        const size_t close = uri.find(']');
        return close == std::string_view::npos ? std::string_view{} : uri.substr(1, close - 1);
    }
    const size_t colon = uri.rfind(':');
    return colon == std::string_view::npos ? uri : uri.substr(0, colon);
}

// Also true for the configured host, which may be another machine: the handshake went there, so
// its data endpoints may be there too. Names are compared as exact text and not resolved.
bool on_this_machine(std::string_view host, const ProtocolConfig& settings,
                     std::span<const mv_platform::InterfaceAddress> own) {
    if (host.empty()) return false;
    if (host == "localhost" || host == settings.host) return true;
    const auto literal = mv_platform::parse_ip_literal(host);
    if (!literal) {
        // Any other name could resolve to any host.
        return false;
    }
    const std::array<uint8_t, 16>& bytes = literal->address;
    if (literal->family == mv_platform::SocketEndpoint::Family::V4) {
        if (bytes[0] == 127) return true;
        return std::any_of(own.begin(), own.end(), [&](const mv_platform::InterfaceAddress& a) {
            // Gives null for entries of the other address family, which are passed over. The four
            // octets are compared with the first four bytes of the literal's 16-byte array.
            const auto* v4 = std::get_if<mv_platform::Ipv4InterfaceAddress>(&a.address);
            return v4 && std::equal(v4->address.octets.begin(), v4->address.octets.end(), bytes.begin());
        });
    }
    static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (bytes == kLoopback6) return true;
    return std::any_of(own.begin(), own.end(), [&](const mv_platform::InterfaceAddress& a) {
        const auto* v6 = std::get_if<mv_platform::Ipv6InterfaceAddress>(&a.address);
        return v6 && v6->address == bytes;
    });
}

}  // namespace

ClientResult<DataTargets> accept_targets(const ProtoSessionControlSignal& accept, const ProtocolConfig& settings) {
    auto listed = mv_platform::list_interface_addresses();
    std::vector<mv_platform::InterfaceAddress> own;
    // If the interfaces can't be listed the list stays empty. Loopback, "localhost" and the
    // configured host still pass then, but this machine's other addresses are refused.
    if (listed) own = std::move(listed.value());
    return accept_targets(accept, settings, own);
}

// Takes the interface addresses as an argument, so the result depends on nothing but its inputs.
// Both URIs must pass every check before a target is returned.
ClientResult<DataTargets> accept_targets(const ProtoSessionControlSignal& accept, const ProtocolConfig& settings,
                                         std::span<const mv_platform::InterfaceAddress> own_addresses) {
    if (accept.endpoint_in_uri.empty() || accept.endpoint_out_uri.empty())
        return protocol("ACCEPT did not include data endpoints");
    // Only TCP: a peer must not steer us to local ipc:// paths or to our own
    // inproc:// monitor endpoints.
    for (const std::string* uri : {&accept.endpoint_out_uri, &accept.endpoint_in_uri}) {
        if (!uri->starts_with("tcp://"))
            return protocol(fmt::format("ACCEPT named a data endpoint that isn't tcp://: {}",
                                        without_control_characters(*uri)));
        if (!on_this_machine(tcp_host(*uri), settings, own_addresses))
            return protocol(fmt::format("ACCEPT named a data endpoint on another host: {}",
                                        without_control_characters(*uri)));
    }
    DataTargets t{accept.endpoint_out_uri, accept.endpoint_in_uri};
    // Without the swap the client sends to the runtime's "out" URI and receives from its "in" URI.
    if (settings.swap_data_endpoints) std::swap(t.send, t.receive);
    return t;
}

// Takes over sockets that are already connected; nothing in this class connects them again.
RuntimeConnection::RuntimeConnection(ProtocolConfig settings, std::string connection_id, ZmqContext context,
                                     ZmqSocket send, ZmqSocket receive)
    : m_settings(std::move(settings)),
      m_connection_id(std::move(connection_id)),
      m_context(std::move(context)),
      m_send(std::move(send)),
      m_receive(std::move(receive)) {}

RuntimeConnection::~RuntimeConnection() {
    close_send();
    close_receive();
    // m_context goes last: the context ends once every socket has let go of it.
}

// Holds the send lock for the whole call, because a ZeroMQ socket must not be used by two threads
// at once. After close_send it returns a Connection error.
ClientResult<void> RuntimeConnection::send(int32_t message_type, ByteView body) {
    std::lock_guard lock(m_send_lock);
    if (!m_send) return ClientError{ClientErrorKind::Connection, "connection is closed"};
    RawMessage m;
    m.message_type = message_type;
    m.message_version = m_settings.message_version;
    m.message_version_ex = m_settings.message_version_ex;
    m.sender = m_connection_id;
    m.body.assign(body.begin(), body.end());
    return send_message(m_send.get(), m, m_settings.framing());
}

// Holds the receive lock while it waits. On a closed socket it returns an empty optional at once,
// the same result as a timeout, so a caller that loops needs another way to notice the close.
ClientResult<std::optional<RawMessage>> RuntimeConnection::receive(std::chrono::nanoseconds timeout) {
    std::lock_guard lock(m_receive_lock);
    if (!m_receive) return std::optional<RawMessage>{};
    return receive_message(m_receive.get(), timeout, m_settings.framing());
}

void RuntimeConnection::close_send() {
    std::lock_guard lock(m_send_lock);
    m_send.close();
}

// Has to wait for a receive in progress, so it can block for as long as that call's timeout.
void RuntimeConnection::close_receive() {
    std::lock_guard lock(m_receive_lock);
    m_receive.close();
}

// Connects a data socket and uses a ZeroMQ monitor to see whether the connection really came up.
// The monitor has to run before the connect, or the event could be missed. On the unwatched paths
// true means merely that ZeroMQ took the endpoint.
bool connect_data_socket(const ZmqContext& context, void* socket, const std::string& endpoint,
                         const mv_base::CancelToken* stop) {
    // Without a unique monitor name the connect goes on unwatched, as when
    // the monitor cannot be made.
    const auto monitor_id = new_uuid_v4();
    if (!monitor_id) return zmq_connect_ok(socket, endpoint);
    // inproc names are shared within a context, and one handshake watches at least two sockets in
    // it, hence a fresh UUID for each.
    const std::string monitor_endpoint = "inproc://omnicept-connect-" + *monitor_id;
    if (zmq_socket_monitor(socket, monitor_endpoint.c_str(), ZMQ_EVENT_CONNECTED) != 0)
        return zmq_connect_ok(socket, endpoint);
    ZmqSocket monitor = ZmqSocket::create(context, ZMQ_PAIR);
    bool connected = false;
    if (!monitor) {
        connected = zmq_connect_ok(socket, endpoint);
    } else if (zmq_connect_ok(monitor.get(), monitor_endpoint) && zmq_connect_ok(socket, endpoint)) {
        // A socket that is not connected within the wait counts as failed, even
        // though ZeroMQ would go on trying in the background.
        connected = wait_connected(monitor.get(), stop);
    }
    // Stops the monitoring that was started above, whether or not the connect worked, before the
    // reading end is closed.
    zmq_socket_monitor(socket, nullptr, 0);
    monitor.close();
    return connected;
}

// Entry point: checks the name, probes if asked to, then runs the handshake. The token may be
// null, in which case the waits aren't cut into slices.
ClientResult<std::shared_ptr<RuntimeConnection>> connect_session(const ProtocolConfig& given,
                                                                 const std::string& client_name,
                                                                 const mv_base::CancelToken* stop) {
    if (client_name.empty()) return ClientError{ClientErrorKind::InvalidArgument, "clientName must not be empty"};
    // A copy of its own, since the probe may change the socket type and the caller's settings must
    // stay as they are.
    ProtocolConfig settings = given;
    if (settings.probe_first) {
        // A handshake timeout of 5 s gives the probe 1 s; one of 300 ms gives it 300 ms.
        const auto total = std::min<std::chrono::nanoseconds>(settings.handshake_timeout, 1s);
        const ProbeReport report = probe_runtime(settings.host, settings.port, total, stop);
        // Comes before the report is used: a cancelled probe may look as if nothing accepted the
        // connection.
        if (stop && stop->is_cancelled()) return cancelled();
        if (mv_base::log::enabled(kLogTarget, mv_base::log::Level::Debug))
            mv_base::log::debug(kLogTarget, "discovery: {}", describe_probe(report));
        // Only a failed TCP connect ends the attempt here. A peer with an unexpected greeting
        // still gets the handshake, with the configured socket type.
        if (!report.connected) return transport(describe_probe(report));
        if (report.greeting && report.mechanism == "NULL" && !report.socket_type.empty())
            settings.handshake_socket = adapt_handshake_socket(settings.handshake_socket, report.socket_type);
    }
    return Handshake(settings, client_name, stop).run();
}

}  // namespace omnicept
