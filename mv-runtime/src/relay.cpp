#include "mv_runtime/relay.hpp"

#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace mv_runtime {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

namespace {

// The relay sleeps until an event arrives or the stop token is cancelled
// (which interrupts the wait): an empty queue never wakes it.
constexpr auto kNoTimeout = std::chrono::nanoseconds::max();

// Applies `change` to the provider's entry, only while its state is Running.
template <class F>
void record(StatusTable& statuses, const StateTable& states, const std::string& provider_id, F&& change) {
    std::lock_guard guard(statuses.lock);
    if (!states.is_running(ModuleKeyView{SectionKind::Provider, provider_id})) return;
    auto it = statuses.entries.find(provider_id);
    if (it == statuses.entries.end()) it = statuses.entries.emplace(provider_id, ProviderStatusEntry{}).first;
    change(it->second);
}

}  // namespace

void run_event_relay(Receiver<ProviderEvent> events, Sender<ProviderEvent> fusion,
                     std::shared_ptr<StateTable> states, std::shared_ptr<StatusTable> statuses,
                     CancelToken stop_token) {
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
                        record(*statuses, *states, e.provider_id, [&](ProviderStatusEntry& entry) {
                            (e.capability == TrackingCapability::Eye ? entry.eye : entry.lip) = e.status;
                        });
                        forward.push_back(std::move(event));
                    } else {
                        record(*statuses, *states, e.provider_id, [&](ProviderStatusEntry& entry) {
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

}  // namespace mv_runtime
