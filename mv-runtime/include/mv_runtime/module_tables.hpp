#pragma once

// The supervisor's shared tables: the state of every module instance, and
// the last statuses and metrics of every running provider. Module threads,
// the relay, the runtime and the window read and write them under their
// locks.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mv_runtime/module_key.hpp"
#include "mv_core/tracking.hpp"

namespace mv_runtime {

using ModuleStates = std::map<ModuleKey, mv_core::ModuleState, std::less<>>;

// The `states` map behind its lock. Besides the states it remembers which
// start of a key (its epoch) still owns the key's entries, so that a thread
// left to finish on its own cannot overwrite what a newer thread or the
// runtime recorded since.
class StateTable {
public:
    // The owner's write (the runtime's Off): takes the key away from any
    // thread that still runs for it.
    void set(ModuleKeyView key, mv_core::ModuleState state);
    // A new start: records the state and hands the key to `epoch`.
    void claim(ModuleKeyView key, uint64_t epoch, mv_core::ModuleState state);
    // A write by the thread of `epoch`; false (nothing written) when the key
    // belongs to someone else by now.
    bool set_if_owner(ModuleKeyView key, uint64_t epoch, mv_core::ModuleState state);
    bool is_owner(ModuleKeyView key, uint64_t epoch) const;
    // Removes the state and the ownership.
    void forget(ModuleKeyView key);

    ModuleStates copy() const;
    // A copy once every module has shown what its start does: none is
    // starting, and none has been running for less than `grace` (a start
    // that fails does so within it); nothing while one has not.
    std::optional<ModuleStates> settled_copy(std::chrono::nanoseconds grace, mv_core::Instant now) const;
    std::optional<mv_core::ModuleState> get(ModuleKeyView key) const;
    bool is_running(ModuleKeyView key) const;

private:
    mutable std::mutex m_lock;
    ModuleStates m_states;
    std::map<ModuleKey, uint64_t, std::less<>> m_owners;
    std::map<ModuleKey, mv_core::Instant, std::less<>> m_since;  // when each state was recorded
};

// `set_module_state` of the owner: inserts or replaces the key's state.
void set_module_state(StateTable& states, ModuleKeyView key, mv_core::ModuleState state);

struct MetricsReport {
    mv_core::Instant at;                  // stamped by the provider
    std::vector<mv_core::Metric> entries;  // in the provider's order
};

// The last reports of one provider during its current attempt.
struct ProviderStatusEntry {
    std::optional<mv_core::ModuleStatus> eye;
    std::optional<mv_core::ModuleStatus> lip;
    std::optional<MetricsReport> metrics;
};

// The `statuses` map behind its lock, keyed by provider instance name. Lock
// order: this table before StateTable, and only the relay and the guarded
// removal below hold both.
struct StatusTable {
    mutable std::mutex lock;
    std::map<std::string, ProviderStatusEntry, std::less<>> entries;

    std::optional<ProviderStatusEntry> copy(std::string_view name) const;
    void remove(std::string_view name);
};

// Removes the provider's entry only while the thread of `epoch` still owns
// its key, so a late thread cannot erase a newer attempt's reports.
void remove_status_if_owner(StatusTable& statuses, const StateTable& states, std::string_view name,
                            ModuleKeyView key, uint64_t epoch);

}  // namespace mv_runtime
