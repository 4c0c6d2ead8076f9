#pragma once

// The run set-up the tests of the UDP listener providers (Live Link,
// Baballonia, Steam Link eyes) share: a run listening on loopback with
// receive time-outs short enough that no test waits for one, started on a
// harness through the kind's run function.

#include <chrono>
#include <cstdint>
#include <utility>

#include "mv_base/result.hpp"
#include "mv_core/module.hpp"
#include "mv_platform/socket_endpoint.hpp"
#include "support/provider_harness.hpp"

namespace mirava_testing {

// A run of type `Run` listening on 127.0.0.1:`port`, silent after `silence`.
template <class Run>
Run loopback_listener_run(uint16_t port, std::chrono::nanoseconds silence) {
    Run run;
    run.listen = mv_platform::SocketEndpoint::v4({127, 0, 0, 1}, port);
    run.timing.silence_timeout = silence;
    run.timing.receive_timeout = std::chrono::milliseconds(5);
    return run;
}

// Starts `run_function(run, context)` on the harness's thread.
template <class Run>
void start_run(ProviderHarness& h, Run run,
               mv_base::Result<void> (*run_function)(const Run&, const mv_core::ProviderContext&)) {
    h.start([run = std::move(run), run_function](mv_core::ProviderContext c) { return run_function(run, c); });
}

}  // namespace mirava_testing
