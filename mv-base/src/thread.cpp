#include "mv_base/thread.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "mv_base/log.hpp"

namespace mv_base {

namespace {
constexpr size_t kOsThreadNameBytes = 15;
constexpr uint8_t kHeld = 0;
constexpr uint8_t kLeft = 1;
constexpr uint8_t kEnded = 2;
// Trivially destroyed, so a thread that ends during the exit handlers
// still finds it.
std::atomic<size_t> g_left_running{0};
}  // namespace

size_t threads_left_running() { return g_left_running.load(std::memory_order_acquire); }

bool wait_for_threads_left_running(std::chrono::nanoseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (threads_left_running() != 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        // Only ever at the end of the process: a short poll is enough.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string os_thread_name(std::string_view name) {
    if (name.size() <= kOsThreadNameBytes) return std::string(name);
    size_t cut = kOsThreadNameBytes;
    // Never leave half a UTF-8 character at the end.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
    const std::string cut = os_thread_name(name);
    (void)pthread_setname_np(pthread_self(), cut.c_str());
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        stop_and_join();
        m_stop = std::move(other.m_stop);
        m_end = std::move(other.m_end);
        m_thread = std::move(other.m_thread);
    }
    return *this;
}

void Thread::request_stop() const {
    if (m_thread.joinable()) m_stop.cancel();
}

void Thread::join() {
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id())
        let_go();
    else
        m_thread.join();
}

void Thread::let_go() {
    m_thread.detach();
    // Counted first, so that a wait never sees 0 while the thread still runs;
    // taken back when the body already ended.
    g_left_running.fetch_add(1, std::memory_order_acq_rel);
    uint8_t held = kHeld;
    if (!m_end->fate.compare_exchange_strong(held, kLeft, std::memory_order_acq_rel))
        g_left_running.fetch_sub(1, std::memory_order_acq_rel);
}

void Thread::stop_and_join() {
    request_stop();
    join();
}

void Thread::detach() {
    if (m_thread.joinable()) let_go();
}

bool Thread::finished() const { return m_end && m_end->finished.load(std::memory_order_acquire); }

bool Thread::panicked() const { return m_end && m_end->panicked.load(std::memory_order_acquire); }

Result<Thread> start_thread(std::string name, CancelToken stop, std::unique_ptr<ThreadBody> body) {
    auto end = std::make_shared<Thread::End>();
    try {
        const std::string os_name = os_thread_name(name);
        std::thread thread([name = std::move(name), stop, end, body = std::move(body)]() mutable {
            // Named here too, so that the body's first log line carries the
            // name whichever side gets there first.
            if (!name.empty()) set_current_thread_name(name);
            try {
                body->run(stop);
            } catch (...) {
                end->panicked.store(true, std::memory_order_release);
                log::log_escaped_exception(name.empty() ? std::string_view("<unnamed>") : std::string_view(name),
                                           std::current_exception());
            }
            // What the body holds (sockets, engines, senders) goes here, on
            // its own thread, before anyone is told that it finished.
            body.reset();
            end->finished.store(true, std::memory_order_release);
            if (end->fate.exchange(kEnded, std::memory_order_acq_rel) == kLeft)
                g_left_running.fetch_sub(1, std::memory_order_acq_rel);
        });
        // Named before the start returns, for whoever looks from outside.
        if (!os_name.empty()) (void)pthread_setname_np(thread.native_handle(), os_name.c_str());
        return Thread(std::move(stop), std::move(end), std::move(thread));
    } catch (const std::system_error& e) {
        return Error::from_error_code(e.code());
    }
}

}  // namespace mv_base
