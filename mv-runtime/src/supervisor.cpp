/*
 * Gives each module its own thread, restarts it with growing delays when it ends by itself, and
 * keeps the fusion and relay threads beside them. Provider events travel through one channel to
 * the relay and through a second to fusion, which publishes the snapshots that consumers read.
 * Each start claims the module's state under a new epoch, and the thread passes that epoch with
 * its writes, which tells a thread left behind from its successor. Shutdown stops the modules
 * before it joins the relay and fusion; abandon lets the threads go without waiting.
 */
#include "mv_runtime/supervisor.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <thread>
#include <utility>

#include "mv_runtime/relay.hpp"
#include "mv_base/duration.hpp"
#include "mv_base/log.hpp"
#include "mv_base/thread.hpp"

namespace mv_runtime {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

namespace {

constexpr std::string_view kTarget = "mirava::supervisor";
constexpr std::chrono::milliseconds kSettlePoll{10};

}  // namespace

// Doubles from 1 s with each failure and stays at 64 s from the sixth on, but does not go above
// the limit: three earlier failures give 8 s, or 5 s with a limit of 5 s.
std::chrono::nanoseconds restart_delay(unsigned failures_before, std::chrono::nanoseconds limit) {
    const unsigned exponent = failures_before < 6 ? failures_before : 6;
    const std::chrono::nanoseconds delay = std::chrono::seconds(int64_t{1} << exponent);
    return limit < delay ? limit : delay;
}

// The value 1 stands for eye and 2 for lip. A bit is set only when the provider both offers the
// capability and owns it, so offering 3 while owning lip alone gives 2.
uint8_t owned_capabilities(const FusionOwners& owners, std::string_view name, uint8_t offered) {
    uint8_t bits = 0;
    if ((offered & 1u) && owners.eye && *owners.eye == name) bits |= 1u;
    if ((offered & 2u) && owners.lip && *owners.lip == name) bits |= 2u;
    return bits;
}

namespace {

// Everything one module thread holds: copies and shared handles only, never
// a pointer into the supervisor.
struct ModuleRun {
    ModuleKey key;
    std::string name;
    uint64_t epoch = 0;
    bool provider = false;
    // Builds a new module on each call and runs it until it ends, so the object of a failed run is
    // not used again.
    std::function<Result<void>()> attempt;
    CancelToken token;
    std::chrono::nanoseconds retry_limit{};
    std::shared_ptr<StateTable> states;
    std::shared_ptr<StatusTable> statuses;
    std::shared_ptr<const SupervisorTiming> timing;

    Instant now() const { return timing->now ? timing->now() : MonotonicClock::now(); }

    // Returns true when the token was cancelled, which ends the retry loop.
    bool wait(std::chrono::nanoseconds delay) const {
        return timing->restart_wait ? timing->restart_wait(token, delay) : wait_or_cancel(token, delay);
    }

    void record(ModuleState state) const { (void)states->set_if_owner(key, epoch, std::move(state)); }

    void drop_status() const {
        if (provider) remove_status_if_owner(*statuses, *states, name, key, epoch);
    }

    // One attempt's failure text; a thrown exception is logged like an
    // escaped one and counts as a failure, so the module is restarted.
    std::string run_attempt() const {
        try {
            Result<void> result = attempt();
            // A clean return without a stop request also counts as a failure, so the module is
            // started again.
            return result.ok() ? std::string("exited") : format_error_chain(result.error());
        } catch (...) {
            const std::exception_ptr e = std::current_exception();
            log::log_escaped_exception(key.text(), e);
            return fmt::format("panicked: {}", log::describe_exception(e));
        }
    }

    void operator()() const {
        unsigned failures = 0;
        while (!token.is_cancelled()) {
            record(ModuleState::running());
            const Instant started = now();
            std::string failure = run_attempt();
            // Checked before the failure is used, so that a module ending because it was told to
            // is not logged or shown as failed.
            if (token.is_cancelled()) break;
            // A long enough run forgives earlier failures: delays of 1 s and 2 s are then followed
            // by 1 s again, not 4 s.
            if (now() - started > kHealthyRun) failures = 0;
            const std::chrono::nanoseconds delay = restart_delay(failures, retry_limit);
            log::warn(kTarget, "{}: {}; restarting in {}", key, failure, format_duration(delay));
            record(ModuleState::failed(std::move(failure), delay));
            // Dropped after the state has become Failed: the relay takes status updates only while
            // a module is Running, so an event still queued cannot bring the entry back.
            drop_status();
            const bool cancelled = wait(delay);
            // Raised after the delay is computed, so the first failure waits 1 s.
            ++failures;
            if (cancelled) break;
        }
        record(ModuleState::stopped());
        drop_status();
    }
};

struct ModuleThread {
    CancelToken stop_token;
    SettingsWatch settings;
    Thread handle;
    uint64_t epoch = 0;
};

}  // namespace

struct Supervisor::Impl {
    CancelToken stop_token;
    Watch<TrackingSnapshot> snapshot{TrackingSnapshot::initial(MonotonicClock::now())};
    std::shared_ptr<StateTable> states = std::make_shared<StateTable>();
    GrayFrameWatch camera_preview{std::nullopt};
    Watch<FusionParams> fusion_params;
    std::shared_ptr<StatusTable> statuses = std::make_shared<StatusTable>();
    // Providers get copies. This one keeps the channel connected while no provider runs; without
    // it the relay would see Disconnected and end.
    Sender<ProviderEvent> events;
    Thread fusion_thread;
    Thread relay_thread;
    std::map<ModuleKey, ModuleThread, std::less<>> threads;
    std::chrono::nanoseconds retry_limit = kRetryLimit;
    // Read when a provider starts; changing it does not reach providers already running.
    bool camera_preview_wanted = false;
    std::shared_ptr<const SupervisorTiming> timing;
    uint64_t next_epoch = 1;
    bool shut_down = false;
    bool abandoned = false;

    Impl(FusionParams params, SupervisorTiming t)
        : fusion_params(std::move(params)), timing(std::make_shared<const SupervisorTiming>(std::move(t))) {}

    ~Impl() {
        // Abandoned threads run on untold until the process ends.
        if (abandoned) return;
        // Only reached when a spawn failed half-way: nothing may stay joinable.
        stop_token.cancel();
        relay_thread.join();
        fusion_thread.join();
    }

    Result<void> start(ModuleKey key, uint64_t epoch, ModuleRun run, CancelToken token, SettingsWatch settings);
    void stop(ModuleKeyView key);
    void shutdown();
    void abandon();
};

Result<Supervisor> Supervisor::create(FusionParams params, SupervisorTiming timing) {
    auto impl = std::make_unique<Impl>(std::move(params), std::move(timing));
    auto [fusion_tx, fusion_rx] = make_channel<ProviderEvent>();
    impl->fusion_thread = MV_TRY(spawn_fusion(impl->fusion_params, std::move(fusion_rx), impl->snapshot,
                                              impl->stop_token.child()));
    auto [events_tx, events_rx] = make_channel<ProviderEvent>();
    impl->events = std::move(events_tx);
    // If this spawn fails, the fusion thread is already running; dropping impl cancels and joins
    // it.
    impl->relay_thread = MV_TRY_CONTEXT(
        spawn_thread(
            "provider-events",
            [events = std::move(events_rx), fusion = std::move(fusion_tx), states = impl->states,
             statuses = impl->statuses](const CancelToken& stop) mutable {
                run_event_relay(std::move(events), std::move(fusion), std::move(states), std::move(statuses),
                                stop);
            },
            impl->stop_token.child()),
        "spawn provider event relay");
    return Supervisor(std::move(impl));
}

Supervisor::Supervisor(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Supervisor::Supervisor(Supervisor&&) noexcept = default;

// Shuts down its own threads before taking over the other's. The self check keeps an assignment to
// itself from shutting down the supervisor it is meant to keep.
Supervisor& Supervisor::operator=(Supervisor&& other) noexcept {
    if (this != &other) {
        shutdown();
        m_impl = std::move(other.m_impl);
    }
    return *this;
}

Supervisor::~Supervisor() { shutdown(); }

Result<void> Supervisor::Impl::start(ModuleKey key, uint64_t epoch, ModuleRun run, CancelToken token,
                                     SettingsWatch settings) {
    // Claimed before the thread exists, since one of its first acts is to record Running under
    // this epoch.
    states->claim(key, epoch, ModuleState::starting());
    Thread handle = MV_TRY_CONTEXT(spawn_thread(key.text(), std::move(run), token), "spawn module thread");
    // emplace would leave an existing entry in place, so both callers stop the key first.
    threads.emplace(std::move(key), ModuleThread{std::move(token), std::move(settings), std::move(handle), epoch});
    return ok();
}

Result<void> Supervisor::start_consumer(std::string_view name, ConsumerFactory factory, TomlTable settings) {
    Impl& s = *m_impl;
    ModuleKey key = ModuleKey::consumer(name);
    s.stop(key);
    CancelToken token = s.stop_token.child();
    SettingsWatch cell(std::move(settings));
    ConsumerContext context{std::string(name), s.snapshot, token, cell};
    const uint64_t epoch = s.next_epoch++;
    ModuleRun run{key,   std::string(name), epoch,           false, {}, token, s.retry_limit,
                  s.states, s.statuses,      s.timing};
    // The lambda keeps the factory and the context because it is called once per attempt. It also
    // copies key, which is moved away when the run starts.
    run.attempt = [factory = std::move(factory), context = std::move(context), key]() -> Result<void> {
        std::unique_ptr<Consumer> consumer = MV_TRY(factory());
        if (!consumer) return Error::format("{}: the module kind built nothing", key);
        return run_consumer(std::move(consumer), context);
    };
    return s.start(std::move(key), epoch, std::move(run), std::move(token), std::move(cell));
}

Result<void> Supervisor::start_provider(std::string_view name, ProviderFactory factory, uint8_t requested,
                                        TomlTable settings) {
    Impl& s = *m_impl;
    ModuleKey key = ModuleKey::provider(name);
    s.stop(key);
    CancelToken token = s.stop_token.child();
    SettingsWatch cell(std::move(settings));
    // Masking with 3 keeps just the eye and lip bits. When the preview is not wanted, the provider
    // gets no preview cell at all.
    ProviderContext context{.settings = cell,
                            .camera_preview = s.camera_preview_wanted ? std::optional(s.camera_preview) : std::nullopt,
                            .stop_token = token,
                            .events = s.events,
                            .instance_id = std::string(name),
                            .capabilities = CapabilitySet{static_cast<uint8_t>(requested & 3u)}};
    const uint64_t epoch = s.next_epoch++;
    ModuleRun run{key,   std::string(name), epoch,           true, {}, token, s.retry_limit,
                  s.states, s.statuses,      s.timing};
    run.attempt = [factory = std::move(factory), context = std::move(context), key]() -> Result<void> {
        std::unique_ptr<Provider> provider = MV_TRY(factory());
        if (!provider) return Error::format("{}: the module kind built nothing", key);
        return run_provider(std::move(provider), context);
    };
    return s.start(std::move(key), epoch, std::move(run), std::move(token), std::move(cell));
}

// Asks the module to end and waits up to stop_timeout, blocking the caller meanwhile. The entry
// leaves the map first, so the key is free for a new start even when the old thread hangs on.
void Supervisor::Impl::stop(ModuleKeyView key) {
    auto it = threads.find(key);
    if (it == threads.end()) return;
    ModuleThread thread = std::move(it->second);
    threads.erase(it);
    thread.stop_token.cancel();

    const auto deadline = std::chrono::steady_clock::now() + timing->stop_timeout;
    // Polls instead of joining, because a join would wait without limit for a module that hangs.
    while (!thread.handle.finished()) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(timing->stop_poll);
    }
    if (thread.handle.finished()) {
        thread.handle.join();
        if (thread.handle.panicked()) log::error(kTarget, "{} panicked", key);
        return;
    }
    log::warn(kTarget, "{}: didn't stop within {}; leaving it to finish on its own", key,
              format_duration(timing->stop_timeout));
    (void)states->set_if_owner(key, thread.epoch, ModuleState::stopping());
    // Comes after the state has left Running, or an event still queued at the relay could create
    // the entry again.
    if (key.kind == SectionKind::Provider) statuses->remove(key.name);
    thread.handle.detach();
}

void Supervisor::Impl::shutdown() {
    if (shut_down) return;
    shut_down = true;
    // Reaches the child tokens at once, so the modules wind down together while the loop below
    // waits for them one at a time.
    stop_token.cancel();
    // Copied first because stop erases from the map being walked, and the view it is given must
    // outlive the erased entry.
    std::vector<ModuleKey> keys;
    keys.reserve(threads.size());
    for (const auto& [key, thread] : threads) keys.push_back(key);
    for (const auto& key : keys) stop(key);
    const std::pair<Thread*, const char*> fixed[] = {
        {&relay_thread, "provider event relay"},
        {&fusion_thread, "fusion"},
    };
    for (const auto& [thread, label] : fixed) {
        if (!thread->joinable()) continue;
        thread->join();
        if (thread->panicked()) log::error(kTarget, "{} panicked", label);
    }
    events = Sender<ProviderEvent>();
}

// Every thread holds only copies and shared handles (`ModuleRun`, the relay's
// and fusion's cells), so letting go of them is safe however long they run.
void Supervisor::Impl::abandon() {
    if (shut_down) return;
    // Turns the later shutdown from the destructor into a no-op. No token is cancelled here, so
    // the threads go on running.
    shut_down = true;
    abandoned = true;
    for (auto& [key, thread] : threads) thread.handle.detach();
    threads.clear();
    relay_thread.detach();
    fusion_thread.detach();
    events = Sender<ProviderEvent>();
}

void Supervisor::stop(ModuleKeyView key) {
    if (m_impl) m_impl->stop(key);
}

void Supervisor::abandon() {
    if (m_impl) m_impl->abandon();
}

// A moved-from supervisor has no Impl, so its destructor gets here with null.
void Supervisor::shutdown() {
    if (m_impl) m_impl->shutdown();
}

void Supervisor::set_module_state(ModuleKeyView key, ModuleState state) {
    // The namespace is spelled out because the plain name would find this member function instead.
    mv_runtime::set_module_state(*m_impl->states, key, std::move(state));
}

void Supervisor::forget_state(ModuleKeyView key) { m_impl->states->forget(key); }

ModuleStates Supervisor::module_states() const { return m_impl->states->copy(); }

// Polls every 10 ms until the table counts as settled. When the limit runs out or the supervisor
// is stopped, the states are returned as they are then, settled or not. The last wait is cut to
// the time left: with 4 ms remaining it waits 4 ms.
ModuleStates Supervisor::settled_module_states(std::chrono::nanoseconds grace, std::chrono::nanoseconds limit) const {
    const Instant end = MonotonicClock::now() + limit;
    for (;;) {
        const Instant now = MonotonicClock::now();
        if (auto settled = m_impl->states->settled_copy(grace, now)) return std::move(*settled);
        // Once, at start-up: a short poll is cheaper than a signal from every
        // module thread.
        if (now >= end || wait_or_cancel(m_impl->stop_token, std::min<std::chrono::nanoseconds>(end - now, kSettlePoll)))
            return m_impl->states->copy();
    }
}

std::string summary_text(const ModuleState& state) {
    if (state.kind == ModuleState::Kind::Failed)
        return fmt::format("retrying in {}: {}", format_duration(state.retry), state.text);
    return to_string(state);
}

std::optional<ProviderStatusEntry> Supervisor::provider_statuses(std::string_view name) const {
    return m_impl->statuses->copy(name);
}

// Null when the module has no thread. The pointer leads into the thread map and is invalid once
// that module is stopped or started anew.
const SettingsWatch* Supervisor::module_settings(ModuleKeyView key) const {
    auto it = m_impl->threads.find(key);
    return it == m_impl->threads.end() ? nullptr : &it->second.settings;
}

bool Supervisor::has_thread(ModuleKeyView key) const { return m_impl->threads.find(key) != m_impl->threads.end(); }

const CancelToken& Supervisor::stop_token() const { return m_impl->stop_token; }
const Watch<TrackingSnapshot>& Supervisor::snapshot() const { return m_impl->snapshot; }
const GrayFrameWatch& Supervisor::camera_preview() const { return m_impl->camera_preview; }
const Watch<FusionParams>& Supervisor::fusion_params() const { return m_impl->fusion_params; }
std::chrono::nanoseconds Supervisor::retry_limit() const { return m_impl->retry_limit; }
bool Supervisor::camera_preview_wanted() const { return m_impl->camera_preview_wanted; }
void Supervisor::set_camera_preview_wanted(bool wanted) { m_impl->camera_preview_wanted = wanted; }
const std::shared_ptr<StateTable>& Supervisor::states() const { return m_impl->states; }
const std::shared_ptr<StatusTable>& Supervisor::statuses() const { return m_impl->statuses; }

}  // namespace mv_runtime
