#pragma once

// The supervisor runs every module instance on a thread of its own, restarts
// an instance whose run fails or returns, stops instances within a bounded
// wait and keeps every instance's state for the window and the console. It
// also owns the fusion thread, the provider event relay and the cells that
// connect them. It decides nothing about configuration.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mv_runtime/config.hpp"
#include "mv_runtime/module_key.hpp"
#include "mv_runtime/module_tables.hpp"
#include "mv_base/cancel.hpp"
#include "mv_core/fusion.hpp"
#include "mv_core/image.hpp"
#include "mv_core/module.hpp"
#include "mv_base/result.hpp"
#include "mv_core/tracking.hpp"
#include "mv_base/watch.hpp"

namespace mv_runtime {

// The clocks of the supervisor, replaceable so that tests never wait for
// seconds.
struct SupervisorTiming {
    // How long `Supervisor::stop` waits for a cancelled thread, and how often
    // it looks.
    std::chrono::nanoseconds stop_timeout = std::chrono::seconds(2);
    std::chrono::nanoseconds stop_poll = std::chrono::milliseconds(10);
    // The clock that measures how long an attempt ran; empty means the
    // monotonic clock.
    std::function<mv_core::Instant()> now;
    // Waits out a restart delay; true when the token was cancelled first.
    // Empty means `mv_base::wait_or_cancel` on the real clock.
    std::function<bool(const mv_base::CancelToken&, std::chrono::nanoseconds)> restart_wait;
};

// Builds a fresh running object at the start of every attempt, on the
// module's own thread.
using ProviderFactory = std::function<mv_base::Result<std::unique_ptr<mv_core::Provider>>()>;
using ConsumerFactory = std::function<mv_base::Result<std::unique_ptr<mv_core::Consumer>>()>;

inline constexpr std::chrono::seconds kRetryLimit{30};
// A run longer than this forgets the failures before it.
inline constexpr std::chrono::seconds kHealthyRun{60};

// The delay after a failure when `failures_before` failures came right
// before it: 2^min(n, 6) s, at most `limit`.
std::chrono::nanoseconds restart_delay(unsigned failures_before, std::chrono::nanoseconds limit = kRetryLimit);

// The capabilities (bit 0 eye, bit 1 lip) among `offered` whose owner is
// exactly `name`.
uint8_t owned_capabilities(const FusionOwners& owners, std::string_view name, uint8_t offered);

class Supervisor {
public:
    // Starts the fusion and relay threads. Fails with "spawn fusion: …" or
    // "spawn provider event relay: …" when the system refuses a thread.
    static mv_base::Result<Supervisor> create(mv_core::FusionParams params, SupervisorTiming timing = {});

    Supervisor(Supervisor&&) noexcept;
    Supervisor& operator=(Supervisor&&) noexcept;
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;
    // Shuts down what is still running.
    ~Supervisor();

    // (Re)start an instance: a thread of the same key is stopped first (up to
    // the stop timeout), then `Starting` is recorded and a thread named after
    // the key started. Fails with "spawn module thread: …" when the system
    // refuses the thread; the state then stays `Starting`.
    mv_base::Result<void> start_consumer(std::string_view name, ConsumerFactory factory, mv_formats::TomlTable settings);
    mv_base::Result<void> start_provider(std::string_view name, ProviderFactory factory, uint8_t requested,
                                         mv_formats::TomlTable settings);

    // Cancels the key's thread and waits up to the stop timeout for it; a
    // thread that does not end is left to finish on its own (state
    // `Stopping`). A key without a thread changes nothing.
    void stop(ModuleKeyView key);

    // Stops every module, then the relay and fusion. Safe to call again.
    void shutdown();
    // For a process about to end: lets go of every thread as it is, neither
    // cancelling nor waiting for any (they count in
    // `mv_base::threads_left_running` until they end), so none of them logs
    // its way down after the caller's error. Shutdown afterwards does nothing.
    void abandon();

    void set_module_state(ModuleKeyView key, mv_core::ModuleState state);
    void forget_state(ModuleKeyView key);

    // Copies taken under the table's lock.
    ModuleStates module_states() const;
    // The states once every module has shown what its start does (see
    // `StateTable::settled_copy`), or as they are after `limit`, or at once
    // on a stop. For the start-up summary, which must not call a module
    // running whose start is about to fail.
    ModuleStates settled_module_states(std::chrono::nanoseconds grace, std::chrono::nanoseconds limit) const;
    std::optional<ProviderStatusEntry> provider_statuses(std::string_view name) const;

    // The live settings cell of the key's thread; null when it has none.
    const mv_core::SettingsWatch* module_settings(ModuleKeyView key) const;
    bool has_thread(ModuleKeyView key) const;

    const mv_base::CancelToken& stop_token() const;
    const mv_base::Watch<mv_core::TrackingSnapshot>& snapshot() const;
    const mv_core::GrayFrameWatch& camera_preview() const;
    const mv_base::Watch<mv_core::FusionParams>& fusion_params() const;
    std::chrono::nanoseconds retry_limit() const;
    bool camera_preview_wanted() const;
    void set_camera_preview_wanted(bool wanted);

    const std::shared_ptr<StateTable>& states() const;
    const std::shared_ptr<StatusTable>& statuses() const;

private:
    struct Impl;
    explicit Supervisor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// A module's line in the start-up summary: its state as the window shows
// it, except that a failed start reads as what the module does about it,
// "retrying in 1s: <error>".
std::string summary_text(const mv_core::ModuleState& state);

}  // namespace mv_runtime
