/*
 * Runs a provider on a thread of its own and gathers what it sends. The run gets the sending end
 * of a channel and the stop token; its events wait in the channel until an accessor calls drain(),
 * which sorts them into one list per kind. The result comes back separately through m_result,
 * which stop() or wait_finished() takes out once. m_lock guards the lists, m_result_lock the
 * result.
 */
#include "support/provider_harness.hpp"

#include <type_traits>
#include <variant>

namespace mirava_testing {

using namespace mv_core;
using Clock = std::chrono::steady_clock;

ProviderHarness::ProviderHarness(CapabilitySet requested, std::string instance_id)
    : m_requested(requested), m_id(std::move(instance_id)) {
    auto [sender, receiver] = mv_base::make_channel<ProviderEvent>();
    m_sender = std::move(sender);
    m_receiver = std::move(receiver);
}

ProviderHarness::~ProviderHarness() {
    // Cancelling comes first: a run that returns only when told to stop would otherwise block the
    // join for good.
    m_token.cancel();
    if (m_thread.joinable()) m_thread.join();
}

ProviderContext ProviderHarness::context() const {
    ProviderContext context;
    context.events = m_sender;
    context.instance_id = m_id;
    context.stop_token = m_token;
    context.capabilities = m_requested;
    return context;
}

void ProviderHarness::start(std::function<mv_base::Result<void>(ProviderContext)> run) {
    // context() is evaluated on the calling thread. An earlier run must be joined by now, since
    // assigning over a joinable std::thread terminates the process.
    m_thread = std::thread([this, run = std::move(run), context = context()]() mutable {
        auto result = run(std::move(context));
        std::lock_guard lock(m_result_lock);
        m_result.emplace(std::move(result));
    });
}

ProviderHarness::Finished ProviderHarness::stop() {
    const auto cancelled = Clock::now();
    m_token.cancel();
    if (m_thread.joinable()) m_thread.join();
    const auto after = Clock::now() - cancelled;
    std::lock_guard lock(m_result_lock);
    // A default Result is given when wait_finished() has already taken the real one or nothing was
    // started.
    mv_base::Result<void> result = m_result ? std::move(*m_result) : mv_base::Result<void>();
    m_result.reset();
    return {std::move(result), after};
}

std::optional<mv_base::Result<void>> ProviderHarness::wait_finished(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(m_result_lock);
            if (m_result) {
                auto result = std::move(*m_result);
                m_result.reset();
                // Joining under m_result_lock cannot deadlock: the run's thread released it after
                // storing the result and does not take it again.
                if (m_thread.joinable()) m_thread.join();
                return result;
            }
        }
        if (Clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ProviderHarness::drain() {
    std::lock_guard lock(m_lock);
    for (;;) {
        auto received = m_receiver.try_recv();
        if (!received.has_value()) return;
        std::visit(
            [&](auto& e) {
                using T = std::decay_t<decltype(e)>;
                // A status is stamped with the time of this drain, not of its sending. Event kinds
                // without a branch are taken off the channel and dropped.
                if constexpr (std::is_same_v<T, ProviderEvent::Status>)
                    m_statuses.push_back({e.capability, e.status, Clock::now()});
                else if constexpr (std::is_same_v<T, ProviderEvent::Eye>)
                    m_eyes.push_back({e.sample, e.time});
                else if constexpr (std::is_same_v<T, ProviderEvent::Lip>)
                    m_lips.push_back({e.sample, e.time});
            },
            received.value->value);
    }
}

std::vector<ProviderHarness::Status> ProviderHarness::statuses() {
    // drain() locks m_lock itself and std::mutex is not recursive, so it has to finish before the
    // lock below.
    drain();
    std::lock_guard lock(m_lock);
    return m_statuses;
}

std::vector<ProviderHarness::Status> ProviderHarness::statuses(TrackingCapability capability) {
    std::vector<Status> out;
    for (auto& s : statuses())
        if (s.capability == capability) out.push_back(s);
    return out;
}

std::vector<ModuleStatus::Kind> ProviderHarness::status_kinds(TrackingCapability capability) {
    std::vector<ModuleStatus::Kind> out;
    for (const auto& s : statuses(capability)) out.push_back(s.status.kind);
    return out;
}

std::vector<ProviderHarness::Eye> ProviderHarness::eye_samples() {
    drain();
    std::lock_guard lock(m_lock);
    return m_eyes;
}

std::vector<ProviderHarness::Lip> ProviderHarness::lip_samples() {
    drain();
    std::lock_guard lock(m_lock);
    return m_lips;
}

bool ProviderHarness::wait_until(const std::function<bool(ProviderHarness&)>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done(*this)) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace mirava_testing
