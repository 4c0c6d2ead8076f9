// The thread that waits on VRChat's HTTP for the OSCQuery service.

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "mv_consumers/oscquery/service.hpp"

namespace mv_consumers::oscquery {

// Owned jointly by the VrchatWorker and the thread's lambda through a shared_ptr. The mutex guards
// both one-place slots: work goes in through submit, and finished comes out through take_finished.
struct VrchatWorker::Shared {
    explicit Shared(mv_platform::WakeEvent ready) : ready(std::move(ready)) {}
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::pair<VrchatWork, OscQueryGetter>> work;
    std::optional<LoopStep> finished;
    std::atomic<bool> stopping{false};  // set under the lock, read also without it
    const mv_platform::WakeEvent ready;  // signalled when a step is finished
};

VrchatWorker::VrchatWorker(std::shared_ptr<Shared> shared, mv_base::Thread thread)
    : m_shared(std::move(shared)), m_thread(std::move(thread)) {}

mv_base::Result<std::unique_ptr<VrchatWorker>> VrchatWorker::start() {
    auto shared = std::make_shared<Shared>(
        MV_TRY_CONTEXT(mv_platform::WakeEvent::open(), "OSCQuery worker wake-up"));
    auto thread = MV_TRY_CONTEXT(mv_base::spawn_thread(
                                     "vrchat-http",
                                     [shared] {
                                         std::unique_lock lock(shared->lock);
                                         for (;;) {
                                             // The predicate is tested under the lock before
                                             // sleeping, so work submitted while a step was
                                             // running is found without a fresh notification.
                                             // Stopping is tested first: work still waiting at a
                                             // stop is dropped.
                                             shared->changed.wait(
                                                 lock, [&] { return shared->stopping || shared->work.has_value(); });
                                             if (shared->stopping) return;
                                             auto [work, get] = std::move(*shared->work);
                                             // Emptying the slot before unlocking lets submit
                                             // place the next work while this one runs.
                                             shared->work.reset();
                                             lock.unlock();
                                             // Once the service stops, the GETs left fail at once: a
                                             // stop waits for the one under way only.
                                             const OscQueryGetter until_stopped =
                                                 [shared, get = std::move(get)](const SocketAddress& address,
                                                                                std::string_view path) {
                                                     if (shared->stopping.load())
                                                         return mv_base::Result<std::optional<std::string>>(
                                                             mv_base::Error::from_errno(ECANCELED));
                                                     return get(address, path);
                                                 };
                                             // Runs without the lock, so a slow GET holds up
                                             // neither submit nor take_finished, and the
                                             // destructor can set its flag.
                                             LoopStep step = work(until_stopped);
                                             lock.lock();
                                             // A result not yet taken is replaced here. Storing
                                             // and signalling share one locked stretch, so
                                             // take_finished cannot drain a signal without also
                                             // seeing its step.
                                             shared->finished = std::move(step);
                                             shared->ready.signal();
                                         }
                                     }),
                                 "spawn OSCQuery HTTP worker");
    return std::unique_ptr<VrchatWorker>(new VrchatWorker(std::move(shared), std::move(thread)));
}

VrchatWorker::~VrchatWorker() {
    {
        // Without the lock, the flag could be set between the worker's predicate test and its
        // sleep; the notification would then be lost and join would never return.
        std::lock_guard lock(m_shared->lock);
        m_shared->stopping = true;
    }
    m_shared->changed.notify_all();
    // Waits for a GET under way: it ends at its own deadline.
    m_thread.join();
}

int VrchatWorker::ready_fd() const { return m_shared->ready.fd(); }

void VrchatWorker::submit(VrchatWork work, OscQueryGetter get) {
    {
        std::lock_guard lock(m_shared->lock);
        // Work that the thread has not yet picked up is replaced, not queued: of two quick
        // submits, only the second may run.
        m_shared->work.emplace(std::move(work), std::move(get));
    }
    m_shared->changed.notify_one();
}

std::optional<LoopStep> VrchatWorker::take_finished() {
    std::lock_guard lock(m_shared->lock);
    if (!m_shared->finished) return std::nullopt;
    // Drained under the same lock that empties the slot, so the wake-up and the finished step are
    // cleared together.
    m_shared->ready.drain();
    return std::exchange(m_shared->finished, std::nullopt);
}

}  // namespace mv_consumers::oscquery
