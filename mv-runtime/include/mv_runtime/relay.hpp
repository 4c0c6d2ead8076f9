#pragma once

// The provider event relay ("provider-events"): hands samples and statuses
// on to fusion and keeps the last statuses and metrics of every running
// provider in the supervisor's tables.

#include <memory>

#include "mv_runtime/module_tables.hpp"
#include "mv_base/cancel.hpp"
#include "mv_base/channel.hpp"
#include "mv_core/tracking.hpp"

namespace mv_runtime {

// Body of the "provider-events" thread: forwards samples and statuses to
// fusion, records statuses and metrics of running providers, never forwards
// metrics. Ends on cancel (noticed at once: the cancel interrupts its wait),
// when every provider sender is gone, or when fusion no longer takes samples.
// Nothing but an event or the cancel wakes it.
void run_event_relay(mv_base::Receiver<mv_core::ProviderEvent> events,
                     mv_base::Sender<mv_core::ProviderEvent> fusion, std::shared_ptr<StateTable> states,
                     std::shared_ptr<StatusTable> statuses, mv_base::CancelToken stop_token);

}  // namespace mv_runtime
