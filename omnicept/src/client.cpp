/*
 * Runs a client session: a builder thread connects, starts a receive thread and sends the
 * subscription list, and the receive thread then decodes messages and calls the listeners. The
 * Client handles share a ClientOwner, while the receive thread holds only the ClientCore, so the
 * thread cannot keep the owner alive and the last handle to go can close the session. A session
 * starts Paused, may become Running through start() and ends as Disconnected, which is final.
 * Listeners are copied out under a lock and called after its release, so they can register
 * callbacks or close the client.
 */
#include "omnicept/client.hpp"

#include <mutex>
#include <unordered_map>

namespace omnicept {

std::string_view client_state_name(ClientState state) {
    switch (state) {
    case ClientState::Paused: return "Paused";
    case ClientState::Running: return "Running";
    case ClientState::Disconnected: return "Disconnected";
    }
    // Reached only for a value outside the enumeration, such as one made by a cast.
    return "Disconnected";
}

std::string effective_client_name(const ProtocolConfig& config, const std::string& builder_name) {
    // A configured name equal to the built-in default counts as not configured, so builder_name
    // wins even if someone wrote that default on purpose.
    if (!config.client_name.empty() && config.client_name != ProtocolConfig{}.client_name) return config.client_name;
    return builder_name;
}

// Decides without side effects what the receive loop does next; std::monostate means nothing. Both
// control types are handled before the state check, so a stop or a subscription answer takes
// effect while the client is still Paused.
DispatchAction dispatch_step(const RawMessage& message, ClientState state) {
    if (message.message_type == kModuleControlSignal) {
        auto signal = decode_module_control(message.body);
        // A body that fails to decode is ignored like any signal other than stop, so one malformed
        // control message does not end the session.
        if (signal.ok() && *signal == kModuleStop) return DispatchShutdown{};
        return std::monostate{};
    }
    if (message.message_type == kSubscriptionResultList) {
        auto results = decode_subscription_results(message.body);
        if (!results.ok()) return std::monostate{};
        return DispatchResults{results.release_value()};
    }
    // Data that comes before start is read and dropped, never kept.
    if (state != ClientState::Running) return std::monostate{};
    // A decode error and a type the client does not decode end the same way: the message is
    // dropped and the session goes on.
    auto typed = decode_typed(message);
    if (!typed.ok() || !typed->has_value()) return std::monostate{};
    return DispatchTyped{std::move(**typed)};
}

namespace detail {

// State shared by the client handles and the receive thread. The thread's own reference keeps it
// alive until the loop has returned, even if the last handle goes away inside a listener.
struct ClientCore {
    std::shared_ptr<RuntimeConnection> connection;

    std::mutex state_listener_lock;
    std::shared_ptr<const StateListener> state_listener;

    // The registry lock: never held while a listener runs or another lock is taken.
    std::mutex registry_lock;
    // Listeners are held by shared_ptr so that one being called survives its replacement by
    // another thread.
    std::unordered_map<uint32_t, std::shared_ptr<const MessageListener>> listeners;
    std::shared_ptr<const ResultsListener> results_listener;
    // The newest answer that came while no results listener was set; the
    // subscription list goes out before the owner can set one.
    std::optional<std::vector<SubscriptionResult>> early_results;

    // Held by close() through the join, hence the receive thread must never block on it.
    std::mutex state_lock;  // serialises closing
    std::atomic<ClientState> state{ClientState::Paused};
    std::atomic<bool> receiving{true};
    std::atomic<uint64_t> messages_received{0};

    std::mutex thread_lock;
    mv_base::Thread receive_thread;
    // The default id matches no running thread, so on_receive_thread() is false until receive_loop
    // stores the real one.
    std::atomic<std::thread::id> receive_thread_id{};

    void notify_state(ClientState s) {
        std::shared_ptr<const StateListener> listener;
        {
            std::lock_guard lock(state_listener_lock);
            listener = state_listener;
        }
        if (listener && *listener) (*listener)(s);
    }

    bool on_receive_thread() const { return std::this_thread::get_id() == receive_thread_id.load(); }

    // Both sockets closed and the state final; state_lock is held.
    void finish_locked() {
        connection->close_send();
        connection->close_receive();
        // The exchange makes the Disconnected notice go out once. It also comes before the notice
        // because state_lock is still held and is not recursive: a state listener that calls
        // close() sees Disconnected and returns before it tries to lock.
        if (state.exchange(ClientState::Disconnected) != ClientState::Disconnected)
            notify_state(ClientState::Disconnected);
    }

    // On the receive thread, after a failed receive or the runtime's stop.
    void shutdown() {
        std::unique_lock lock(state_lock, std::try_to_lock);
        if (!lock.owns_lock()) return;  // a close is under way and finishes the job
        if (state.load() == ClientState::Disconnected) return;
        receiving = false;
        finish_locked();
    }

    // Returns false when this call did the closing, and true when the client was already closed or
    // another thread is closing it.
    bool close() {
        if (state.load() == ClientState::Disconnected) return true;
        std::unique_lock lock(state_lock, std::defer_lock);
        if (on_receive_thread()) {
            // Another thread that holds the lock is waiting for this very
            // thread to end: waiting here would never end. That close
            // finishes the job.
            if (!lock.try_lock()) return true;
        } else {
            lock.lock();
        }
        // Checked again because another close may have finished while this one waited for the
        // lock.
        if (state.load() == ClientState::Disconnected) return true;
        // Must come before the join: the receive loop leaves only when it sees this flag, a failed
        // receive or a stop. The sockets are closed after the join, so the loop is not using them
        // at that time.
        receiving = false;
        ProtoModuleControlSignal stop;
        stop.signal = kModuleStop;
        (void)connection->send(kModuleControlSignal, encode(stop));
        mv_base::Thread thread;
        {
            std::lock_guard guard(thread_lock);
            // Moving the handle out lets the join run without thread_lock and leaves an empty
            // handle for the owner's destructor.
            thread = std::move(receive_thread);
        }
        // From the receive thread itself (a listener closing the client) the
        // handle is let go without waiting.
        thread.join();
        finish_locked();
        return false;
    }

    // Delivers an answer that arrived before a results listener was set. The receive loop calls
    // this on each turn, so the late listener runs on the receive thread like any other delivery,
    // not inside set_subscription_results_callback.
    void hand_over_early_results() {
        std::shared_ptr<const ResultsListener> listener;
        std::vector<SubscriptionResult> results;
        {
            std::lock_guard lock(registry_lock);
            if (!early_results || !results_listener) return;
            listener = results_listener;
            results = std::move(*early_results);
            early_results.reset();
        }
        if (*listener) (*listener)(results);
    }

    void on_results(std::vector<SubscriptionResult> results) {
        std::shared_ptr<const ResultsListener> listener;
        {
            std::lock_guard lock(registry_lock);
            if (!results_listener) {
                // Overwrites an earlier undelivered answer: if two arrive before a listener is
                // set, only the second is delivered.
                early_results = std::move(results);
                return;
            }
            listener = results_listener;
        }
        if (*listener) (*listener)(results);
    }

    void on_typed(const TypedValue& value) {
        std::shared_ptr<const MessageListener> listener;
        {
            std::lock_guard lock(registry_lock);
            auto it = listeners.find(static_cast<uint32_t>(value.message_type()));
            if (it == listeners.end()) return;
            listener = it->second;
        }
        // An empty listener can be registered under a type; it passes the lookup and is skipped
        // here.
        if (*listener) (*listener)(value);
    }
};

void receive_loop(const std::shared_ptr<ClientCore>& core) {
    core->receive_thread_id = std::this_thread::get_id();
    const auto timeout = core->connection->settings().poll_interval;
    try {
        // The flag is read once per turn, so a close from another thread waits for the current
        // receive or listener to finish.
        while (core->receiving.load()) {
            core->hand_over_early_results();
            auto received = core->connection->receive(timeout);
            if (!received.ok()) {
                core->shutdown();
                return;
            }
            // No message came in this turn. Going round again gives the loop the chance to see a
            // close or a newly set results listener.
            if (!received->has_value()) continue;
            // Counted before dispatch, so messages dropped while Paused, undecodable or without a
            // listener are included. Relaxed order is enough because the count guards no other
            // data.
            core->messages_received.fetch_add(1, std::memory_order_relaxed);
            DispatchAction action = dispatch_step(**received, core->state.load());
            if (std::holds_alternative<DispatchShutdown>(action)) {
                core->shutdown();
                return;
            }
            if (auto* results = std::get_if<DispatchResults>(&action)) core->on_results(std::move(results->results));
            if (auto* typed = std::get_if<DispatchTyped>(&action)) core->on_typed(typed->value);
        }
    } catch (...) {
        // A listener that throws ends the session as a failed receive would.
        core->shutdown();
    }
}

// Owned by the Client handles; the last one to go closes and joins.
struct ClientOwner {
    std::shared_ptr<ClientCore> core;

    ~ClientOwner() {
        // This returns at once when the receive thread has already shut the session down, and then
        // nobody has taken the thread handle. The second take below joins it in that case; after a
        // full close the handle is empty.
        core->close();
        mv_base::Thread thread;
        {
            std::lock_guard guard(core->thread_lock);
            thread = std::move(core->receive_thread);
        }
        thread.join();
    }
};

struct ClientFactory {
    static Client make(std::shared_ptr<ClientOwner> owner) { return Client(std::move(owner)); }
};

}  // namespace detail

// Replaces an earlier listener for the same type, and does nothing once the client is
// disconnected.
void Client::register_callback(uint32_t message_type, MessageListener listener) const {
    auto& core = *m_owner->core;
    if (core.state.load() == ClientState::Disconnected) return;
    auto shared = std::make_shared<const MessageListener>(std::move(listener));
    std::lock_guard lock(core.registry_lock);
    core.listeners[message_type] = std::move(shared);
}

void Client::set_subscription_results_callback(ResultsListener listener) const {
    auto& core = *m_owner->core;
    auto shared = std::make_shared<const ResultsListener>(std::move(listener));
    std::lock_guard lock(core.registry_lock);
    // An empty listener still counts as set, so answers that arrive afterwards are discarded and
    // not kept in early_results.
    core.results_listener = std::move(shared);
}

void Client::start() const {
    auto& core = *m_owner->core;
    ClientState expected = ClientState::Paused;
    // Only Paused changes to Running. A second start, or one after the session ended, changes
    // nothing and sends no notice, so a disconnected client cannot be revived.
    if (core.state.compare_exchange_strong(expected, ClientState::Running)) core.notify_state(ClientState::Running);
}

bool Client::close() const { return m_owner->core->close(); }

ClientState Client::state() const { return m_owner->core->state.load(); }

uint64_t Client::messages_received() const {
    return m_owner->core->messages_received.load(std::memory_order_relaxed);
}

// Written by the builder thread and read by build() only after the join, which is why it needs no
// lock.
struct AsyncClientBuilder::Outcome {
    std::optional<ClientResult<Client>> result;
    bool panicked = false;
};

namespace {

ClientResult<Client> build_client(const ProtocolConfig& config, const std::string& builder_name,
                                  const std::vector<Subscription>& subscriptions, StateListener state_listener,
                                  const std::optional<mv_base::CancelToken>& stop) {
    const std::string name = effective_client_name(config, builder_name);
    auto connection = connect_session(config, name, stop ? &*stop : nullptr);
    if (!connection.ok()) return connection.release_error();

    auto core = std::make_shared<detail::ClientCore>();
    core->connection = connection.release_value();
    // Set before the receive thread exists, so an immediate disconnect is still reported.
    if (state_listener) core->state_listener = std::make_shared<const StateListener>(std::move(state_listener));
    auto owner = std::make_shared<detail::ClientOwner>();
    owner->core = core;
    {
        std::lock_guard guard(core->thread_lock);
        // The client's threads are not named.
        auto started = mv_base::spawn_thread("", [core] { detail::receive_loop(core); });
        // The guard is released before owner is destroyed, so the owner's close(), which takes
        // thread_lock itself, can run on this path and close the connection.
        if (!started) return ClientError{ClientErrorKind::Connection, "failed to spawn thread"};
        core->receive_thread = std::move(started).value();
    }
    Client client = detail::ClientFactory::make(std::move(owner));
    // The receive thread is already running and may have ended the session by now. A failed send
    // is ignored and the client is still returned.
    if (core->state.load() != ClientState::Disconnected)
        (void)core->connection->send(kSubscriptionList, encode_subscription_list(subscriptions));
    return client;
}

}  // namespace

AsyncClientBuilder::AsyncClientBuilder(ProtocolConfig config, std::string client_name,
                                       std::vector<Subscription> subscriptions, StateListener state_listener,
                                       std::optional<mv_base::CancelToken> stop)
    : m_outcome(std::make_shared<Outcome>()) {
    auto started = mv_base::spawn_thread(
        "", [outcome = m_outcome, config = std::move(config), name = std::move(client_name),
             subscriptions = std::move(subscriptions), listener = std::move(state_listener),
             stop = std::move(stop)]() mutable {
            try {
                outcome->result.emplace(build_client(config, name, subscriptions, std::move(listener), stop));
            } catch (...) {
                // Keeps the exception inside the thread; build() turns the flag into a Connection
                // error.
                outcome->panicked = true;
            }
        });
    if (started)
        m_thread = std::move(started).value();
    else
        m_outcome->result.emplace(ClientError{ClientErrorKind::Connection, "failed to spawn thread"});
    // Set even when no thread could be started, so that build() reports the stored spawn error
    // instead of calling the builder invalid.
    m_pending = true;
}

AsyncClientBuilder::~AsyncClientBuilder() = default;

// Waits for the builder thread and gives out its result once; a second call gets InvalidArgument.
ClientResult<Client> AsyncClientBuilder::build() {
    if (!m_pending) return ClientError{ClientErrorKind::InvalidArgument, "AsyncClientBuilder is no longer valid"};
    m_pending = false;
    m_thread.join();
    if (m_outcome->panicked || !m_outcome->result)
        return ClientError{ClientErrorKind::Connection, "build thread panicked"};
    ClientResult<Client> result = std::move(*m_outcome->result);
    // Drops the moved-from result, so the builder keeps nothing of the client it has given away.
    m_outcome->result.reset();
    return result;
}

}  // namespace omnicept
