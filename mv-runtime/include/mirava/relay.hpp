#pragma once

// The provider event relay ("provider-events") and the tables it shares with
// the supervisor and the window: module states and the last statuses and
// metrics of every running provider.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mirava/config.hpp"
#include "mirava/module_key.hpp"
#include "mv_base/cancel.hpp"
#include "mv_base/channel.hpp"
#include "mv_base/result.hpp"
#include "mv_core/tracking.hpp"

namespace mirava {

using ModuleStates = std::map<ModuleKey, mv_core::ModuleState, std::less<>>;

// The `states` map behind its lock. Besides the states it remembers which
// start of a key (its epoch) still owns the key's entries, so that a thread
// left to finish on its own cannot overwrite what a newer thread or the
// runtime recorded since.
class StateTable {
public:
    // The owner's write (the runtime's Off): takes the key away from any
    // thread that still runs for it.
    void set(std::string_view key, mv_core::ModuleState state);
    // A new start: records the state and hands the key to `epoch`.
    void claim(std::string_view key, uint64_t epoch, mv_core::ModuleState state);
    // A write by the thread of `epoch`; false (nothing written) when the key
    // belongs to someone else by now.
    bool set_if_owner(std::string_view key, uint64_t epoch, mv_core::ModuleState state);
    bool is_owner(std::string_view key, uint64_t epoch) const;
    // Removes the state and the ownership.
    void forget(std::string_view key);

    ModuleStates copy() const;
    // A copy once every module has shown what its start does: none is
    // starting, and none has been running for less than `grace` (a start
    // that fails does so within it); nothing while one has not.
    std::optional<ModuleStates> settled_copy(std::chrono::nanoseconds grace, mv_core::Instant now) const;
    std::optional<mv_core::ModuleState> get(std::string_view key) const;
    bool is_running(std::string_view key) const;

private:
    mutable std::mutex m_lock;
    ModuleStates m_states;
    std::map<ModuleKey, uint64_t, std::less<>> m_owners;
    std::map<ModuleKey, mv_core::Instant, std::less<>> m_since;  // when each state was recorded
};

// `set_module_state` of the owner: inserts or replaces the key's state.
void set_module_state(StateTable& states, std::string_view key, mv_core::ModuleState state);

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
                            std::string_view key, uint64_t epoch);

// Body of the "provider-events" thread: forwards samples and statuses to
// fusion, records statuses and metrics of running providers, never forwards
// metrics. Ends on cancel (noticed at once: the cancel interrupts its wait),
// when every provider sender is gone, or when fusion no longer takes samples.
// Nothing but an event or the cancel wakes it.
void run_event_relay(mv_base::Receiver<mv_core::ProviderEvent> events,
                     mv_base::Sender<mv_core::ProviderEvent> fusion, std::shared_ptr<StateTable> states,
                     std::shared_ptr<StatusTable> statuses, mv_base::CancelToken stop_token);

// The reason (prefix included) that makes the window ask for a pairing code:
// the eye status's, else the lip status's, when Degraded or Lost with a
// reason beginning "pairing:".
std::optional<std::string_view> pairing_request_text(const ProviderStatusEntry& entry);

// Why an instance cannot run, or none when it can.
std::optional<std::string> instance_off_reason(const InstanceConfig& instance);

// The Off reason of a runnable provider that owns no capability.
inline constexpr std::string_view kNotUsedReason = "not used (fusion gives it nothing to do)";

}  // namespace mirava
