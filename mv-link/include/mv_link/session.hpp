#pragma once

// The PC side of one control connection as a state machine without input or
// output of its own: the owner reads the socket and the clock, hands every
// headset message and time point in, and acts on the queued events (writes
// each `Send`, saves pairings, reports status).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_link/messages.hpp"
#include "mv_link/pairing.hpp"
#include "mv_link/records.hpp"

namespace mv_link {

using SessionClock = std::chrono::steady_clock;
using SessionTime = SessionClock::time_point;

enum class SessionState : uint8_t {
    New = 0,
    HelloSent = 1,
    AwaitingCode = 2,
    CodeSent = 3,
    AuthSent = 4,
    ConfigureSent = 5,
    Streaming = 6,
    Ended = 7,
};

const char* session_state_name(SessionState state);

namespace session_event {
struct Busy {};
struct NeedPairingCode {};
struct Paired {
    PairedHeadset headset;
};
struct PairingFailed {
    std::string reason;
};
struct AuthFailed {
    std::string reason;
};
struct Authenticated {
    uint32_t session_id = 0;
};
struct StreamsConfigured {
    std::vector<ConfiguredStream> streams;
    uint32_t session_id = 0;  // 0 when none is known
};
struct Status {
    mv_formats::JsonObject members;
};
struct Log {
    std::string level;
    std::string msg;
};
struct Closed {
    std::string reason;
};
struct TimedOut {};
struct Send {
    ToHeadset message;
};
struct HeadsetInfo {
    HeadsetHello hello;
};
struct Finished {};
}  // namespace session_event

// In declaration order; the index is the event's number.
using SessionEvent =
    std::variant<session_event::Busy, session_event::NeedPairingCode, session_event::Paired,
                 session_event::PairingFailed, session_event::AuthFailed, session_event::Authenticated,
                 session_event::StreamsConfigured, session_event::Status, session_event::Log, session_event::Closed,
                 session_event::TimedOut, session_event::Send, session_event::HeadsetInfo, session_event::Finished>;

// Fills its buffer from a cryptographic source or fails.
using RandomSource = std::function<mv_base::Result<void>(std::span<uint8_t>)>;

class LinkSession {
public:
    // Longest silence of the headset while the PC waits for it: in every
    // state but `AwaitingCode`, where the user is the one to act.
    static constexpr std::chrono::seconds kIdleTimeout{3};
    static constexpr std::chrono::seconds kHandshakeTimeout{120};

    // `random` fills the PC's nonce at start; the system's source by default.
    static LinkSession create(std::string name, std::string pc_id, std::vector<PairedHeadset> pairings,
                              std::vector<StreamRequest> requested, RandomSource random = {});

    // Draws the nonce and queues the PC's hello. Called once, right after
    // creation; fails only when the random source does, leaving the session
    // in `New`.
    mv_base::Result<void> start(SessionTime now);

    // One message the headset sent; every message, even one the state drops,
    // counts as a sign of life.
    void handle(ToPc message, SessionTime now);
    // The code the user typed, sent unchanged while a code is awaited.
    void submit_code(std::string code);
    // Another set of streams, once streaming has been set up; sent unfiltered.
    void configure(std::vector<StreamRequest> streams);
    // The PC ends the session.
    void bye(std::optional<std::string> reason);
    // The control connection failed or the headset closed it.
    void closed();
    void poll_timeouts(SessionTime now);
    // Every queued event, oldest first; the queue is left empty.
    std::vector<SessionEvent> take_events();
    // Whether events wait to be taken (a message to send among them, say).
    bool has_events() const { return !m_events.empty(); }

    // The owner's own sign of life from the headset (a UDP datagram of this
    // session), and its own messages (`stats`), delivered in queue order.
    // Both are ignored once the session has ended.
    void set_last_message_at(SessionTime at);
    void push_send(ToHeadset message);

    SessionState state() const { return m_state; }
    std::optional<uint32_t> session_id() const { return m_session_id; }
    const std::optional<HeadsetHello>& hello() const { return m_hello; }
    std::optional<SessionTime> last_message_at() const { return m_last_message_at; }
    const Bytes16& nonce_pc() const { return m_nonce_pc; }

private:
    LinkSession() = default;

    void finish(std::optional<SessionEvent> event);
    void auth(const Bytes32& token);
    void on_hello(HeadsetHello hello);
    std::vector<StreamRequest> offered_requests() const;
    void queue(SessionEvent event) { m_events.push_back(std::move(event)); }

    std::string m_name;
    std::string m_pc_id;
    std::vector<PairedHeadset> m_pairings;
    std::vector<StreamRequest> m_requested;
    RandomSource m_random;
    std::deque<SessionEvent> m_events;
    std::optional<HeadsetHello> m_hello;
    std::optional<uint32_t> m_session_id;
    std::optional<SessionTime> m_last_message_at;
    std::optional<SessionTime> m_handshake_started_at;
    // Since when the PC has waited for the headset without a word from it;
    // absent right after the code went out (the next poll starts the count).
    std::optional<SessionTime> m_silent_since;
    Bytes16 m_nonce_pc{};
    SessionState m_state = SessionState::New;
};

}  // namespace mv_link
