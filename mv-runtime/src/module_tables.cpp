/*
 * Holds module states and provider status entries behind mutexes, so that threads can share them.
 * A claim records an epoch as the owner of a key, and set_if_owner writes only while that epoch
 * still owns it, which keeps a replaced run from overwriting its successor. remove_status_if_owner
 * joins the two tables, taking the status lock first and the state lock inside it; taking them the
 * other way round elsewhere could deadlock.
 */
#include "mv_runtime/module_tables.hpp"

#include <utility>

namespace mv_runtime {

using namespace mv_core;

void StateTable::set(ModuleKeyView key, ModuleState state) {
    std::lock_guard lock(m_lock);
    m_states.insert_or_assign(ModuleKey(key), std::move(state));
    m_since.insert_or_assign(ModuleKey(key), MonotonicClock::now());
    // A plain set ends any claim: after claim with epoch 4 and then set, set_if_owner with 4
    // returns false.
    if (auto it = m_owners.find(key); it != m_owners.end()) m_owners.erase(it);
}

void StateTable::claim(ModuleKeyView key, uint64_t epoch, ModuleState state) {
    std::lock_guard lock(m_lock);
    m_states.insert_or_assign(ModuleKey(key), std::move(state));
    m_since.insert_or_assign(ModuleKey(key), MonotonicClock::now());
    m_owners.insert_or_assign(ModuleKey(key), epoch);
}

// Check and write share one lock, so no other claim can slip in between them.
bool StateTable::set_if_owner(ModuleKeyView key, uint64_t epoch, ModuleState state) {
    std::lock_guard lock(m_lock);
    auto owner = m_owners.find(key);
    if (owner == m_owners.end() || owner->second != epoch) return false;
    m_states.insert_or_assign(ModuleKey(key), std::move(state));
    m_since.insert_or_assign(ModuleKey(key), MonotonicClock::now());
    return true;
}

bool StateTable::is_owner(ModuleKeyView key, uint64_t epoch) const {
    std::lock_guard lock(m_lock);
    auto owner = m_owners.find(key);
    return owner != m_owners.end() && owner->second == epoch;
}

void StateTable::forget(ModuleKeyView key) {
    std::lock_guard lock(m_lock);
    if (auto it = m_states.find(key); it != m_states.end()) m_states.erase(it);
    if (auto it = m_owners.find(key); it != m_owners.end()) m_owners.erase(it);
    if (auto it = m_since.find(key); it != m_since.end()) m_since.erase(it);
}

ModuleStates StateTable::copy() const {
    std::lock_guard lock(m_lock);
    return m_states;
}

// Gives nullopt while a module is Starting, or has been Running for less than the grace: with 2 s
// of grace, one set 1.5 s ago holds the whole copy back. Other kinds do not delay it, and an empty
// table counts as settled. Each write restarts the time, even one that repeats the same state.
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

std::optional<ModuleState> StateTable::get(ModuleKeyView key) const {
    std::lock_guard lock(m_lock);
    auto it = m_states.find(key);
    if (it == m_states.end()) return std::nullopt;
    return it->second;
}

bool StateTable::is_running(ModuleKeyView key) const {
    std::lock_guard lock(m_lock);
    auto it = m_states.find(key);
    return it != m_states.end() && it->second.kind == ModuleState::Kind::Running;
}

void set_module_state(StateTable& states, ModuleKeyView key, ModuleState state) {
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
                            ModuleKeyView key, uint64_t epoch) {
    // Held across the check and the erase: if a newer run claims the key just after the check, an
    // entry it writes under this lock comes after the erase and survives.
    std::lock_guard guard(statuses.lock);
    if (!states.is_owner(key, epoch)) return;
    if (auto it = statuses.entries.find(name); it != statuses.entries.end()) statuses.entries.erase(it);
}

}  // namespace mv_runtime
