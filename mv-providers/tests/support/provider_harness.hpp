#pragma once

// A provider run under test: a ProviderContext asking for the capabilities
// the test chooses, whose events are collected as they come; the run on a
// thread of its own, stopped and joined by the test (or when dropped).
// Receivers take short time-outs from their ListenerTiming, so no test
// waits seconds for a silence.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mv_base/cancel.hpp"
#include "mv_base/channel.hpp"
#include "mv_base/result.hpp"
#include "mv_core/module.hpp"
#include "mv_core/tracking.hpp"

namespace mirava_testing {

class ProviderHarness {
public:
    struct Status {
        mv_core::TrackingCapability capability;
        mv_core::ModuleStatus status;
        std::chrono::steady_clock::time_point seen;  // when the harness collected it
    };
    struct Eye {
        mv_core::EyeSample sample;
        mv_core::Instant time;
    };
    struct Lip {
        mv_core::LipSample sample;
        mv_core::Instant time;
    };

    explicit ProviderHarness(mv_core::CapabilitySet requested, std::string instance_id = "under-test");
    ~ProviderHarness();
    ProviderHarness(const ProviderHarness&) = delete;
    ProviderHarness& operator=(const ProviderHarness&) = delete;

    // A context for one run: the harness's event sender, stop token and
    // requested capabilities.
    mv_core::ProviderContext context() const;

    // Runs `run` with a new context on a thread of its own.
    void start(std::function<mv_base::Result<void>(mv_core::ProviderContext)> run);
    // Cancels the stop token, joins the run and gives its result and how long
    // it took from the cancel to the return.
    struct Finished {
        mv_base::Result<void> result;
        std::chrono::steady_clock::duration after_cancel;
    };
    Finished stop();
    // Waits (bounded) for the run to return by itself.
    std::optional<mv_base::Result<void>> wait_finished(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    const mv_base::CancelToken& stop_token() const { return m_token; }
    // The run's thread, for signalling it.
    std::thread::native_handle_type native_handle() { return m_thread.native_handle(); }

    // Every event collected so far, in arrival order.
    std::vector<Status> statuses();
    std::vector<Status> statuses(mv_core::TrackingCapability capability);
    std::vector<Eye> eye_samples();
    std::vector<Lip> lip_samples();
    // The status kinds of one capability in order ("starting", "active", …).
    std::vector<mv_core::ModuleStatus::Kind> status_kinds(mv_core::TrackingCapability capability);

    // Polls (bounded, 10 s) until `done` holds over the collected events.
    bool wait_until(const std::function<bool(ProviderHarness&)>& done);

private:
    void drain();

    mv_core::CapabilitySet m_requested;
    std::string m_id;
    mv_base::CancelToken m_token;
    mv_base::Sender<mv_core::ProviderEvent> m_sender;
    mv_base::Receiver<mv_core::ProviderEvent> m_receiver;
    std::mutex m_lock;
    std::vector<Status> m_statuses;
    std::vector<Eye> m_eyes;
    std::vector<Lip> m_lips;

    std::thread m_thread;
    std::mutex m_result_lock;
    std::optional<mv_base::Result<void>> m_result;
};

}  // namespace mirava_testing
