// The thread that waits on VRChat's HTTP for the OSCQuery service.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "mv_consumers/oscquery/service.hpp"

namespace mv_consumers::oscquery {

struct VrchatWorker::Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::pair<VrchatWork, OscQueryGetter>> work;
    std::optional<LoopStep> finished;
    std::atomic<bool> stopping{false};  // set under the lock, read also without it
    int ready_fd = -1;  // owned by the worker object, which outlives the thread
};

VrchatWorker::VrchatWorker(std::shared_ptr<Shared> shared, WakeFd ready, mv_base::Thread thread)
    : m_shared(std::move(shared)), m_ready(std::move(ready)), m_thread(std::move(thread)) {}

mv_base::Result<std::unique_ptr<VrchatWorker>> VrchatWorker::start() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return mv_base::Error::from_errno(errno).context("OSCQuery worker wake-up");
    WakeFd ready(fd);
    auto shared = std::make_shared<Shared>();
    shared->ready_fd = fd;
    auto thread = MV_TRY_CONTEXT(mv_base::spawn_thread(
                                     "vrchat-http",
                                     [shared] {
                                         std::unique_lock lock(shared->lock);
                                         for (;;) {
                                             shared->changed.wait(
                                                 lock, [&] { return shared->stopping || shared->work.has_value(); });
                                             if (shared->stopping) return;
                                             auto [work, get] = std::move(*shared->work);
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
                                             LoopStep step = work(until_stopped);
                                             lock.lock();
                                             shared->finished = std::move(step);
                                             const uint64_t one = 1;
                                             // Fails only when the counter is full: the loop is awake then.
                                             (void)!::write(shared->ready_fd, &one, sizeof one);
                                         }
                                     }),
                                 "spawn OSCQuery HTTP worker");
    return std::unique_ptr<VrchatWorker>(new VrchatWorker(std::move(shared), std::move(ready), std::move(thread)));
}

VrchatWorker::~VrchatWorker() {
    {
        std::lock_guard lock(m_shared->lock);
        m_shared->stopping = true;
    }
    m_shared->changed.notify_all();
    // Waits for a GET under way: it ends at its own deadline.
    m_thread.join();
}

void VrchatWorker::submit(VrchatWork work, OscQueryGetter get) {
    {
        std::lock_guard lock(m_shared->lock);
        m_shared->work.emplace(std::move(work), std::move(get));
    }
    m_shared->changed.notify_one();
}

std::optional<LoopStep> VrchatWorker::take_finished() {
    std::lock_guard lock(m_shared->lock);
    if (!m_shared->finished) return std::nullopt;
    uint64_t count = 0;
    (void)!::read(m_ready.get(), &count, sizeof count);
    return std::exchange(m_shared->finished, std::nullopt);
}

}  // namespace mv_consumers::oscquery
