/*
 * Runs the PC's side of a headset connection as a state machine that does no input or output
 * itself. Calls and incoming messages change the state and queue events; the owner drains them
 * with take_events and carries out the sends. After start, a hello leads either straight to
 * authentication with a stored token or through a pairing code, then to configuration and
 * streaming. Time comes in as an argument, so timeouts are noticed only when poll_timeouts is
 * called. Ended is final: no call leaves it.
 */
#include "mv_link/session.hpp"

#include <algorithm>
#include <type_traits>

#include "mv_link/protocol.hpp"
#include "mv_platform/random.hpp"

namespace mv_link {

namespace ev = session_event;

namespace {

// The reason text that turns an AuthFail or a Bye into a Busy event. The match is exact.
constexpr std::string_view kBusy = "busy";

// An empty protocol name is accepted as if it were the expected one. An older or equal version
// passes, while one above kProtocolVersion is refused.
bool protocol_accepted(const HeadsetHello& hello) {
    return (hello.proto == kProtocolName || hello.proto.empty()) && hello.v <= kProtocolVersion;
}

// Strictly past the limit; a `now` before the reference counts as no time.
bool expired(SessionTime now, SessionTime reference, SessionClock::duration limit) {
    // With a reference of 10 s and a limit of 5 s, 15 s has not expired yet, but any moment after
    // it has.
    return now > reference && now - reference > limit;
}

}  // namespace

// The names are string literals, so the pointer stays valid for the whole run. "?" covers a value
// outside the enumeration.
const char* session_state_name(SessionState state) {
    switch (state) {
    case SessionState::New: return "New";
    case SessionState::HelloSent: return "HelloSent";
    case SessionState::AwaitingCode: return "AwaitingCode";
    case SessionState::CodeSent: return "CodeSent";
    case SessionState::AuthSent: return "AuthSent";
    case SessionState::ConfigureSent: return "ConfigureSent";
    case SessionState::Streaming: return "Streaming";
    case SessionState::Ended: return "Ended";
    }
    return "?";
}

// An empty `random` falls back to the platform's generator, so m_random can be called without a
// check later. No message is queued until start().
LinkSession LinkSession::create(std::string name, std::string pc_id, std::vector<PairedHeadset> pairings,
                                std::vector<StreamRequest> requested, RandomSource random) {
    LinkSession s;
    s.m_name = std::move(name);
    s.m_pc_id = std::move(pc_id);
    s.m_pairings = std::move(pairings);
    s.m_requested = std::move(requested);
    s.m_random = random ? std::move(random) : RandomSource(mv_platform::fill_random);
    return s;
}

mv_base::Result<void> LinkSession::start(SessionTime now) {
    if (m_state != SessionState::New) return mv_base::ok();
    // Drawn before anything else changes: if it fails, the state is still New and start() can be
    // called again. Once started, further calls do nothing and report success.
    MV_TRY(m_random(m_nonce_pc));
    // Later messages do not move this one. m_silent_since, in contrast, restarts with each message
    // handled.
    m_handshake_started_at = now;
    m_last_message_at = now;
    m_silent_since = now;
    m_state = SessionState::HelloSent;
    queue(ev::Send{to_headset::Hello{std::string(kProtocolName), kProtocolVersion, m_name, m_pc_id, m_nonce_pc}});
    return mv_base::ok();
}

// Queues the optional explanation first and Finished after it. The check at the top keeps a second
// ending from queuing another pair. It uses queue() directly, as push_send() would drop events now
// that the state is Ended.
void LinkSession::finish(std::optional<SessionEvent> event) {
    if (m_state == SessionState::Ended) return;
    m_state = SessionState::Ended;
    if (event) queue(std::move(*event));
    queue(ev::Finished{});
}

// Serves both a stored token and one just received from pairing. The proof is keyed with the token
// and covers both nonces, so it cannot be made before a hello has brought the headset's nonce.
void LinkSession::auth(const Bytes32& token) {
    if (!m_hello) return;
    m_state = SessionState::AuthSent;
    queue(ev::Send{to_headset::Auth{link_session_proof(token, m_hello->nonce_hs, m_nonce_pc)}});
}

void LinkSession::on_hello(HeadsetHello hello) {
    // Queued before the checks, so the owner learns which headset answered even when it is busy or
    // incompatible.
    queue(ev::HeadsetInfo{hello});
    if (hello.busy) {
        finish(ev::Busy{});
        return;
    }
    if (!protocol_accepted(hello)) {
        queue(ev::Send{to_headset::Bye{"incompatible protocol"}});
        finish(ev::Closed{"incompatible protocol"});
        return;
    }
    // Has to be stored before auth() is called, which does nothing without it.
    m_hello = std::move(hello);
    // Skipping the code takes agreement from both ends: the headset names this PC, and a token is
    // stored under its sid. If either is missing, the user is asked for a code.
    if (m_hello->paired_to && *m_hello->paired_to == m_pc_id) {
        const auto entry = std::find_if(m_pairings.begin(), m_pairings.end(),
                                        [&](const PairedHeadset& p) { return p.sid == m_hello->sid; });
        if (entry != m_pairings.end()) {
            auth(entry->token);
            return;
        }
    }
    m_state = SessionState::AwaitingCode;
    queue(ev::NeedPairingCode{});
}

// Matches by name alone and keeps the order of m_requested. A request without a matching
// capability is left out, so the result can be empty.
std::vector<StreamRequest> LinkSession::offered_requests() const {
    std::vector<StreamRequest> offered;
    if (!m_hello) return offered;
    for (const auto& request : m_requested) {
        const bool found = std::any_of(m_hello->capabilities.begin(), m_hello->capabilities.end(),
                                       [&](const Capability& c) { return c.name == request.name; });
        if (found) offered.push_back(request);
    }
    return offered;
}

void LinkSession::handle(ToPc message, SessionTime now) {
    if (m_state == SessionState::Ended) return;
    // Both times move before the message is looked at, so even one that the current state ignores
    // counts as a sign of life.
    m_last_message_at = now;
    m_silent_since = now;
    std::visit(
        [&](auto&& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, to_pc::Hello>) {
                // A repeated hello is ignored, which keeps the stored nonce the same as the one
                // the proof was made from.
                if (m_state == SessionState::HelloSent) on_hello(std::move(m.hello));
            } else if constexpr (std::is_same_v<M, to_pc::PairOk>) {
                // A hello is always stored in CodeSent.
                if (m_state == SessionState::CodeSent && m_hello) {
                    // Paired goes out ahead of the Auth message. m_pairings is not extended, so
                    // keeping the token for later sessions is up to whoever takes this event.
                    queue(ev::Paired{PairedHeadset{m_hello->sid, m_hello->name, m.token}});
                    auth(m.token);
                }
            } else if constexpr (std::is_same_v<M, to_pc::PairFail>) {
                if (m_state == SessionState::AwaitingCode || m_state == SessionState::CodeSent) {
                    // Returning to this state is what lets submit_code() accept another attempt.
                    m_state = SessionState::AwaitingCode;
                    queue(ev::PairingFailed{std::move(m.reason)});
                }
            } else if constexpr (std::is_same_v<M, to_pc::AuthOk>) {
                if (m_state == SessionState::AuthSent) {
                    m_session_id = m.session_id;
                    m_state = SessionState::ConfigureSent;
                    queue(ev::Authenticated{m.session_id});
                    // Only requests matching a capability are sent here, whereas configure() sends
                    // its list as given.
                    queue(ev::Send{to_headset::Configure{offered_requests()}});
                }
            } else if constexpr (std::is_same_v<M, to_pc::AuthFail>) {
                if (m_state == SessionState::AuthSent) {
                    if (m.reason == kBusy) {
                        finish(ev::Busy{});
                    } else {
                        // The token was refused, so the session stays open and falls back to
                        // pairing by code. The stored hello is kept for the next proof.
                        m_state = SessionState::AwaitingCode;
                        queue(ev::AuthFailed{std::move(m.reason)});
                        queue(ev::NeedPairingCode{});
                    }
                }
            } else if constexpr (std::is_same_v<M, to_pc::Configured>) {
                if (m_state == SessionState::ConfigureSent) {
                    m_state = SessionState::Streaming;
                    queue(ev::StreamsConfigured{std::move(m.streams), m_session_id.value_or(0)});
                }
            } else if constexpr (std::is_same_v<M, to_pc::Status>) {
                queue(ev::Status{std::move(m.members)});
            } else if constexpr (std::is_same_v<M, to_pc::Log>) {
                queue(ev::Log{std::move(m.level), std::move(m.msg)});
            } else if constexpr (std::is_same_v<M, to_pc::Bye>) {
                if (m.reason && *m.reason == kBusy)
                    finish(ev::Busy{});
                else
                    finish(ev::Closed{m.reason ? std::move(*m.reason) : std::string("headset said bye")});
            }
        },
        message);
}

// One code can be outstanding at a time: a second call is dropped until a failure brings the state
// back to AwaitingCode.
void LinkSession::submit_code(std::string code) {
    if (m_state != SessionState::AwaitingCode) return;
    m_state = SessionState::CodeSent;
    // The headset's silence counts from the next poll: the time the user took
    // to type was not the headset's to answer in.
    m_silent_since.reset();
    queue(ev::Send{to_headset::Pair{std::move(code)}});
}

void LinkSession::configure(std::vector<StreamRequest> streams) {
    if (m_state != SessionState::ConfigureSent && m_state != SessionState::Streaming) return;
    m_state = SessionState::ConfigureSent;
    queue(ev::Send{to_headset::Configure{std::move(streams)}});
}

void LinkSession::bye(std::optional<std::string> reason) {
    if (m_state == SessionState::Ended) return;
    // Queued ahead of finish(), so the goodbye comes before Finished in the event order.
    queue(ev::Send{to_headset::Bye{std::move(reason)}});
    finish(std::nullopt);
}

// Meant for a connection that is already gone, so no Bye is queued.
void LinkSession::closed() {
    if (m_state == SessionState::Ended) return;
    m_state = SessionState::Ended;
    queue(ev::Closed{"connection closed"});
}

void LinkSession::poll_timeouts(SessionTime now) {
    if (m_state == SessionState::New || m_state == SessionState::Ended) return;
    if (m_state != SessionState::Streaming && m_handshake_started_at &&
        expired(now, *m_handshake_started_at, kHandshakeTimeout)) {
        finish(ev::Closed{"handshake timeout"});
        return;
    }
    // While the user reads the code off the headset, the headset owes no
    // answer. In every other state the PC waits for the headset, and a peer
    // that accepted the connection and then says nothing is let go at the
    // idle limit rather than holding the session for the whole handshake.
    if (m_state == SessionState::AwaitingCode || !m_silent_since) {
        // Moves the reference forward on each poll while a code is awaited. After submit_code()
        // has cleared it, the first poll sets it: a code sent at 60 s and a poll at 61 s make the
        // silence count from 61 s.
        m_silent_since = now;
        return;
    }
    if (expired(now, *m_silent_since, kIdleTimeout)) {
        queue(ev::Send{to_headset::Bye{"timeout"}});
        finish(std::nullopt);
        // Comes last, after Bye and Finished, and is queued although the state is already Ended.
        queue(ev::TimedOut{});
    }
}

// Moves the events out and clears the queue, so each event is handed over once, in the order
// queued.
std::vector<SessionEvent> LinkSession::take_events() {
    std::vector<SessionEvent> out(std::make_move_iterator(m_events.begin()), std::make_move_iterator(m_events.end()));
    m_events.clear();
    return out;
}

// Restarts the silence count at `at`, but leaves the start of the handshake as it was.
void LinkSession::set_last_message_at(SessionTime at) {
    if (m_state == SessionState::Ended) return;
    m_last_message_at = at;
    m_silent_since = at;
}

void LinkSession::push_send(ToHeadset message) {
    if (m_state != SessionState::Ended) queue(ev::Send{std::move(message)});
}

}  // namespace mv_link
