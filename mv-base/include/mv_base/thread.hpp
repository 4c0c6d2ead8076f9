#pragma once

// The one way the program starts a thread: under a name, owned by a handle
// that stops and joins it, with no exception escaping either the start or
// the thread's body.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "mv_base/cancel.hpp"
#include "mv_base/result.hpp"

namespace mv_base {

// Linux allows a thread name of 15 bytes: `name` cut to that, at a UTF-8
// character boundary. Logs and states always use the whole name.
std::string os_thread_name(std::string_view name);
// Names the calling thread (best effort; a refusal changes nothing else).
void set_current_thread_name(std::string_view name);

// A body with its type erased, so that the start itself is not a template.
struct ThreadBody {
    virtual ~ThreadBody() = default;
    virtual void run(const CancelToken& stop) = 0;
};

template <class F>
struct ThreadBodyOf final : ThreadBody {
    explicit ThreadBodyOf(F&& f) : body(std::move(f)) {}
    void run(const CancelToken& stop) override {
        if constexpr (std::is_invocable_v<F&, const CancelToken&>)
            body(stop);
        else
            body();
    }
    F body;
};

// A running thread. Dropping the handle cancels the thread's stop token and
// waits for the body to return; `detach` leaves it to finish on its own, and
// the thread counts as left running (`threads_left_running`) until it does.
class Thread {
public:
    Thread() = default;
    Thread(Thread&&) noexcept = default;
    // Stops and joins the thread this handle held before taking `other`'s.
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() { stop_and_join(); }

    bool joinable() const { return m_thread.joinable(); }
    std::thread::native_handle_type native_handle() { return m_thread.native_handle(); }
    // The token the body was given.
    const CancelToken& stop_token() const { return m_stop; }
    // Cancels the body's token; the body decides when it returns.
    void request_stop() const;
    // Waits for the body to return. Called on the thread itself (its last
    // owner dropped from inside the body) it detaches instead, since waiting
    // there would never end.
    void join();
    void stop_and_join();
    void detach();
    // The body has returned and what it held is released.
    bool finished() const;
    // The body ended by an exception; it was logged under the thread's name.
    bool panicked() const;

private:
    struct End {
        std::atomic<bool> finished{false};
        std::atomic<bool> panicked{false};
        // kHeld, then kLeft when the handle lets go first, kEnded at the end.
        std::atomic<uint8_t> fate{0};
    };
    void let_go();
    friend Result<Thread> start_thread(std::string, CancelToken, std::unique_ptr<ThreadBody>);
    Thread(CancelToken stop, std::shared_ptr<End> end, std::thread thread)
        : m_stop(std::move(stop)), m_end(std::move(end)), m_thread(std::move(thread)) {}

    CancelToken m_stop;
    std::shared_ptr<End> m_end;
    std::thread m_thread;
};

// How many threads were let go of (`Thread::detach`) and have not finished.
// The process must not run its exit handlers while one does: they free
// what that thread may still use.
size_t threads_left_running();
// Waits up to `limit` for `threads_left_running` to reach 0; true when it did.
bool wait_for_threads_left_running(std::chrono::nanoseconds limit);

// Starts `body` on a thread of its own. The OS name is `name` cut by
// `os_thread_name` (an empty name leaves the thread unnamed). The body is
// called with the thread's stop token, or with nothing when it takes none;
// the token is `stop` when given, else a new one. The body and whatever it
// captured are released on the thread. A thread that cannot be started is an
// OS error (the body is then released here); callers add their context.
Result<Thread> start_thread(std::string name, CancelToken stop, std::unique_ptr<ThreadBody> body);

template <class Body>
Result<Thread> spawn_thread(std::string name, Body body, CancelToken stop = CancelToken()) {
    return start_thread(std::move(name), std::move(stop),
                        std::make_unique<ThreadBodyOf<Body>>(std::move(body)));
}

}  // namespace mv_base
