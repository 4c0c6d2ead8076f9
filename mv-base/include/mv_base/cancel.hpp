#pragma once

// The stop signal of a worker, with child tokens, and the deadline arithmetic
// shared by every bounded wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace mv_base {

// now + timeout on the monotonic clock, or nothing when that instant cannot be
// represented (the wait then ends only by its wake-up condition). A negative
// or not-a-number timeout counts as zero.
template <class Rep, class Period>
std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::duration<Rep, Period> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    if (!(timeout > std::chrono::duration<Rep, Period>::zero())) return now;
    // Compared in floating point so that no conversion can overflow; anything
    // beyond half the clock's remaining range (over a century) is "never".
    const std::chrono::duration<long double> wanted = timeout;
    const std::chrono::duration<long double> headroom = Clock::time_point::max() - now;
    if (wanted >= headroom / 2) return std::nullopt;
    return now + std::chrono::ceil<Clock::duration>(timeout);
}

// A shared handle to one cancel block: every copy sees the same state, and
// dropping a handle never cancels anything.
class CancelToken {
public:
    // A token that is not cancelled and has no children.
    CancelToken();

    // A new token that is cancelled whenever this one is (at once when this
    // one already is). Cancelling the child leaves this token alone.
    CancelToken child() const;

    // Cancels this token and every live child, recursively; wakes every
    // waiter. Safe to call any number of times, from any thread.
    void cancel() const;

    bool is_cancelled() const noexcept { return m_block->cancelled.load(std::memory_order_seq_cst); }

    // Sleeps until the token is cancelled (true) or the timeout passes
    // (false). Cancellation is checked first, so a zero timeout still
    // reports a cancel.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        return wait_until_deadline(deadline_after(timeout));
    }

    // Calls `wake` when the token is cancelled, from the cancelling thread,
    // while the returned registration lives; at once when the token is
    // cancelled already. For a wait that sleeps on something other than the
    // token (a channel, a socket) and must still end at a cancel. `wake` must
    // be quick and must not cancel this token or drop a registration.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept
            : m_block(std::move(other.m_block)), m_id(other.m_id) {}
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() { reset(); }
        // Unregisters; a `wake` running on another thread has returned when
        // this returns.
        void reset();

    private:
        friend class CancelToken;
        Registration(std::weak_ptr<void> block, uint64_t id) : m_block(std::move(block)), m_id(id) {}
        std::weak_ptr<void> m_block;
        uint64_t m_id = 0;
    };
    [[nodiscard]] Registration on_cancel(std::function<void()> wake) const;

    // Whether two handles refer to the same token.
    bool same_as(const CancelToken& other) const { return m_block == other.m_block; }

    // How many child entries the token lists right now (dead ones included
    // until they are pruned); for tests and diagnostics.
    size_t child_entries() const;

private:
    struct Block {
        std::mutex children_lock;
        std::vector<std::weak_ptr<Block>> children;
        std::condition_variable wake;
        std::mutex wait_lock;
        std::atomic<bool> cancelled{false};
        // Wake-ups of registrations; run once, under the lock, by the cancel.
        std::mutex callbacks_lock;
        std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
        uint64_t next_callback = 1;
        bool callbacks_ran = false;
    };

    explicit CancelToken(std::shared_ptr<Block> block) : m_block(std::move(block)) {}
    bool wait_until_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) const;
    static void cancel_block(const std::shared_ptr<Block>& root);

    std::shared_ptr<Block> m_block;
};

// Waits on the token for at most `timeout`; true when it was cancelled.
template <class Rep, class Period>
bool wait_or_cancel(const CancelToken& token, std::chrono::duration<Rep, Period> timeout) {
    return token.wait_for(timeout);
}

// For a module with nothing to do: returns once the token is cancelled,
// waiting in bounded slices.
inline void idle_until_cancelled(const CancelToken& token) {
    while (!token.wait_for(std::chrono::seconds(1))) {
    }
}

}  // namespace mv_base
