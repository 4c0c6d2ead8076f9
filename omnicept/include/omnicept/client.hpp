#pragma once

// The Omnicept client: one session with the runtime. A builder runs the
// handshake on a thread of its own; the client then sends its subscription
// list, reads on a receive thread and calls the listener registered for each
// decoded message, until it is closed or the runtime stops it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "mv_base/cancel.hpp"
#include "mv_base/thread.hpp"
#include "omnicept/client_error.hpp"
#include "omnicept/connection.hpp"
#include "omnicept/messages.hpp"
#include "omnicept/typed.hpp"

namespace omnicept {

enum class ClientState : uint8_t { Paused = 0, Running = 1, Disconnected = 2 };
std::string_view client_state_name(ClientState state);

using MessageListener = std::function<void(const TypedValue&)>;
using ResultsListener = std::function<void(const std::vector<SubscriptionResult>&)>;
using StateListener = std::function<void(ClientState)>;

// The module signal that stops a session, either way.
inline constexpr int32_t kModuleStop = 20;

// What the receive loop does with one received message; pure, so it can be
// tested and fuzzed without sockets.
struct DispatchShutdown {};
struct DispatchResults {
    std::vector<SubscriptionResult> results;
};
struct DispatchTyped {
    TypedValue value;
};
using DispatchAction = std::variant<std::monostate, DispatchShutdown, DispatchResults, DispatchTyped>;
DispatchAction dispatch_step(const RawMessage& message, ClientState state);

// The name the handshake uses: the configured one unless it is empty or the
// library default, then the builder's.
std::string effective_client_name(const ProtocolConfig& config, const std::string& builder_name);

namespace detail {
struct ClientCore;
struct ClientOwner;
struct ClientFactory;
}  // namespace detail

// A handle in shared ownership; the client closes when the last copy goes.
// Listeners must not hold a copy (the release would then fall on the receive
// thread): give them a plain reference where they need the client.
class Client {
public:
    // Replaces the listener of one message type; nothing once Disconnected.
    void register_callback(uint32_t message_type, MessageListener listener) const;
    // Replaces the results listener in any state. An answer that came before
    // any listener was set is handed to it from the receive thread.
    void set_subscription_results_callback(ResultsListener listener) const;
    // Paused → Running; the state listener hears Running once.
    void start() const;
    // True when already Disconnected; false when this call closed it.
    bool close() const;
    ClientState state() const;
    // Messages of any kind read from the runtime so far. ZeroMQ reconnects
    // quietly, so a runtime that went away (or restarted and forgot this
    // session) shows only as silence.
    uint64_t messages_received() const;

private:
    friend struct detail::ClientFactory;
    explicit Client(std::shared_ptr<detail::ClientOwner> owner) : m_owner(std::move(owner)) {}
    std::shared_ptr<detail::ClientOwner> m_owner;
};

class AsyncClientBuilder {
public:
    // Starts the build thread at once. `stop`, when given, must outlive the
    // build: a cancel ends the handshake early with Transport "cancelled".
    AsyncClientBuilder(ProtocolConfig config, std::string client_name, std::vector<Subscription> subscriptions,
                       StateListener state_listener = {}, std::optional<mv_base::CancelToken> stop = std::nullopt);
    ~AsyncClientBuilder();
    AsyncClientBuilder(const AsyncClientBuilder&) = delete;
    AsyncClientBuilder& operator=(const AsyncClientBuilder&) = delete;

    // Waits for the build thread. A second call gives InvalidArgument
    // "AsyncClientBuilder is no longer valid".
    ClientResult<Client> build();

private:
    struct Outcome;
    std::shared_ptr<Outcome> m_outcome;
    mv_base::Thread m_thread;
    bool m_pending = false;  // until `build` has taken the outcome
};

}  // namespace omnicept
