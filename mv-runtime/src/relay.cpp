#include "mirava/relay.hpp"

#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace mirava {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

namespace {

// The relay sleeps until an event arrives or the stop token is cancelled
// (which interrupts the wait): an empty queue never wakes it.
constexpr auto kNoTimeout = std::chrono::nanoseconds::max();
constexpr std::string_view kPairingPrefix = "pairing:";

}  // namespace

void StateTable::set(std::string_view key, ModuleState state) {
    std::lock_guard lock(m_lock);
    m_states.insert_or_assign(std::string(key), std::move(state));
    m_since.insert_or_assign(std::string(key), MonotonicClock::now());
    if (auto it = m_owners.find(key); it != m_owners.end()) m_owners.erase(it);
}

void StateTable::claim(std::string_view key, uint64_t epoch, ModuleState state) {
    std::lock_guard lock(m_lock);
    m_states.insert_or_assign(std::string(key), std::move(state));
    m_since.insert_or_assign(std::string(key), MonotonicClock::now());
    m_owners.insert_or_assign(std::string(key), epoch);
}

bool StateTable::set_if_owner(std::string_view key, uint64_t epoch, ModuleState state) {
    std::lock_guard lock(m_lock);
    auto owner = m_owners.find(key);
    if (owner == m_owners.end() || owner->second != epoch) return false;
    m_states.insert_or_assign(std::string(key), std::move(state));
    m_since.insert_or_assign(std::string(key), MonotonicClock::now());
    return true;
}

bool StateTable::is_owner(std::string_view key, uint64_t epoch) const {
    std::lock_guard lock(m_lock);
    auto owner = m_owners.find(key);
    return owner != m_owners.end() && owner->second == epoch;
}

void StateTable::forget(std::string_view key) {
    std::lock_guard lock(m_lock);
    if (auto it = m_states.find(key); it != m_states.end()) m_states.erase(it);
    if (auto it = m_owners.find(key); it != m_owners.end()) m_owners.erase(it);
    if (auto it = m_since.find(key); it != m_since.end()) m_since.erase(it);
}

ModuleStates StateTable::copy() const {
    std::lock_guard lock(m_lock);
    return m_states;
}

std::optional<ModuleStates> StateTable::settled_copy(std::chrono::nanoseconds grace, Instant now) const {
    std::lock_guard lock(m_lock);
    for (const auto& [key, state] : m_states) {
        if (state.kind == ModuleState::Kind::Starting) return std::nullopt;
        if (state.kind != ModuleState::Kind::Running) continue;
        const auto since = m_since.find(key);
        if (since != m_since.end() && now - since->second < grace) return std::nullopt;
    }
    return m_states;
}

std::optional<ModuleState> StateTable::get(std::string_view key) const {
    std::lock_guard lock(m_lock);
    auto it = m_states.find(key);
    if (it == m_states.end()) return std::nullopt;
    return it->second;
}

bool StateTable::is_running(std::string_view key) const {
    std::lock_guard lock(m_lock);
    auto it = m_states.find(key);
    return it != m_states.end() && it->second.kind == ModuleState::Kind::Running;
}

void set_module_state(StateTable& states, std::string_view key, ModuleState state) {
    states.set(key, std::move(state));
}

std::optional<ProviderStatusEntry> StatusTable::copy(std::string_view name) const {
    std::lock_guard guard(lock);
    auto it = entries.find(name);
    if (it == entries.end()) return std::nullopt;
    return it->second;
}

void StatusTable::remove(std::string_view name) {
    std::lock_guard guard(lock);
    if (auto it = entries.find(name); it != entries.end()) entries.erase(it);
}

void remove_status_if_owner(StatusTable& statuses, const StateTable& states, std::string_view name,
                            std::string_view key, uint64_t epoch) {
    std::lock_guard guard(statuses.lock);
    if (!states.is_owner(key, epoch)) return;
    if (auto it = statuses.entries.find(name); it != statuses.entries.end()) statuses.entries.erase(it);
}

namespace {

// Applies `change` to the provider's entry, only while its state is Running.
// `key` is the relay's reused buffer for "provider:" + id.
template <class F>
void record(StatusTable& statuses, const StateTable& states, std::string& key, const std::string& provider_id,
            F&& change) {
    std::lock_guard guard(statuses.lock);
    key.assign(kProviderKeyPrefix).append(provider_id);
    if (!states.is_running(key)) return;
    auto it = statuses.entries.find(provider_id);
    if (it == statuses.entries.end()) it = statuses.entries.emplace(provider_id, ProviderStatusEntry{}).first;
    change(it->second);
}

}  // namespace

void run_event_relay(Receiver<ProviderEvent> events, Sender<ProviderEvent> fusion,
                     std::shared_ptr<StateTable> states, std::shared_ptr<StatusTable> statuses,
                     CancelToken stop_token) {
    std::string key;
    // Whatever is queued goes on to fusion under one lock, so events a
    // provider sent together (one reading's eye and lip) reach fusion as one
    // batch and make one snapshot. Forwarded one by one, fusion could wake
    // between them and publish the eye alone; the consumer would send that
    // and hold the lip back for its whole send interval.
    std::vector<ProviderEvent> batch;
    std::vector<ProviderEvent> forward;
    const CancelToken::Registration interrupt = stop_token.on_cancel(events.nudge());
    while (!stop_token.is_cancelled()) {
        const RecvStatus received = events.recv_all_into(batch, kNoTimeout);
        if (received == RecvStatus::Timeout) continue;
        if (received == RecvStatus::Disconnected) return;
        bool has_sample = false;
        for (ProviderEvent& event : batch) {
            std::visit(
                [&](auto& e) {
                    using E = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<E, ProviderEvent::Eye> || std::is_same_v<E, ProviderEvent::Lip>) {
                        has_sample = true;
                        forward.push_back(std::move(event));
                    } else if constexpr (std::is_same_v<E, ProviderEvent::Status>) {
                        record(*statuses, *states, key, e.provider_id, [&](ProviderStatusEntry& entry) {
                            (e.capability == TrackingCapability::Eye ? entry.eye : entry.lip) = e.status;
                        });
                        forward.push_back(std::move(event));
                    } else {
                        record(*statuses, *states, key, e.provider_id, [&](ProviderStatusEntry& entry) {
                            entry.metrics = MetricsReport{e.time, std::move(e.metrics)};
                        });
                    }
                },
                event.value);
        }
        batch.clear();
        // A fusion that is gone only loses statuses (the table still counts
        // them); a sample it cannot take ends the relay.
        if (!forward.empty() && !fusion.send_all(forward) && has_sample) return;
    }
}

std::optional<std::string_view> pairing_request_text(const ProviderStatusEntry& entry) {
    auto asks = [](const std::optional<ModuleStatus>& status) {
        return status &&
               (status->kind == ModuleStatus::Kind::Degraded || status->kind == ModuleStatus::Kind::Lost) &&
               status->reason.starts_with(kPairingPrefix);
    };
    if (asks(entry.eye)) return std::string_view(entry.eye->reason);
    if (asks(entry.lip)) return std::string_view(entry.lip->reason);
    return std::nullopt;
}

std::optional<std::string> instance_off_reason(const InstanceConfig& instance) {
    if (!instance.enabled) return std::string("disabled");
    if (!instance.known)
        return fmt::format("no {} '{}' in this build", section_kind_text(instance.section), instance.type);
    if (instance.problems.empty()) return std::nullopt;
    return fmt::format("config error: {}", instance.problems.front());
}

}  // namespace mirava
