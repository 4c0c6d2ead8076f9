#include "mv_base/thread.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "mv_base/log.hpp"

namespace mv_base {

namespace {
constexpr size_t kOsThreadNameBytes = 15;
}  // namespace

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
        m_thread.detach();
    else
        m_thread.join();
}

void Thread::stop_and_join() {
    request_stop();
    join();
}

void Thread::detach() {
    if (m_thread.joinable()) m_thread.detach();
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
        });
        // Named before the start returns, for whoever looks from outside.
        if (!os_name.empty()) (void)pthread_setname_np(thread.native_handle(), os_name.c_str());
        return Thread(std::move(stop), std::move(end), std::move(thread));
    } catch (const std::system_error& e) {
        return Error::from_error_code(e.code());
    }
}

}  // namespace mv_base
