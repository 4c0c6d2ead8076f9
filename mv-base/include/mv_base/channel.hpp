#pragma once

// An unbounded multi-producer, single-consumer channel. The receiver learns
// when the last sender is gone; senders learn when the receiver is gone (a
// send then fails and the value is dropped).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "mv_base/cancel.hpp"

namespace mv_base {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelState {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<T> queue;
    size_t senders = 0;
    bool receiver_alive = true;
    bool nudged = false;  // the receiver's next blocking wait ends at once
};
}  // namespace detail

enum class RecvStatus { Value, Timeout, Disconnected };

// The answer of a receive: a value, or why there is none.
template <class T>
struct Received {
    RecvStatus status;
    std::optional<T> value;

    bool has_value() const { return status == RecvStatus::Value; }
    bool timed_out() const { return status == RecvStatus::Timeout; }
    bool disconnected() const { return status == RecvStatus::Disconnected; }
};

template <class T>
class Sender {
public:
    // A sender of no channel: every send fails.
    Sender() = default;
    Sender(const Sender& other) : m_state(other.m_state) { attach(); }
    Sender(Sender&& other) noexcept : m_state(std::move(other.m_state)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() { detach(); }

    // Queues the value; false (and the value dropped) when the receiver is
    // gone or this sender belongs to no channel.
    bool send(T value) const {
        if (!m_state) return false;
        {
            std::lock_guard lock(m_state->lock);
            if (!m_state->receiver_alive) return false;
            m_state->queue.push_back(std::move(value));
        }
        m_state->wake.notify_one();
        return true;
    }

    // Queues the values in order under one lock, so that a receiver woken by
    // the first finds the others already there.
    template <class... U>
    bool send_together(U&&... values) const {
        if (!m_state) return false;
        {
            std::lock_guard lock(m_state->lock);
            if (!m_state->receiver_alive) return false;
            (m_state->queue.push_back(T(std::forward<U>(values))), ...);
        }
        m_state->wake.notify_one();
        return true;
    }

    // Queues every value of `values` in order under one lock and empties it
    // (keeping its capacity); false (and the values dropped) as for `send`.
    bool send_all(std::vector<T>& values) const {
        if (values.empty()) return receiver_alive();
        bool sent = false;
        if (m_state) {
            std::lock_guard lock(m_state->lock);
            if (m_state->receiver_alive) {
                for (T& value : values) m_state->queue.push_back(std::move(value));
                sent = true;
            }
        }
        values.clear();
        if (sent) m_state->wake.notify_one();
        return sent;
    }

    bool receiver_alive() const {
        if (!m_state) return false;
        std::lock_guard lock(m_state->lock);
        return m_state->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) { attach(); }

    void attach() {
        if (!m_state) return;
        std::lock_guard lock(m_state->lock);
        ++m_state->senders;
    }
    void detach() {
        if (!m_state) return;
        bool last;
        {
            std::lock_guard lock(m_state->lock);
            last = --m_state->senders == 0;
        }
        if (last) m_state->wake.notify_all();
        m_state.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : m_state(std::move(other.m_state)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The oldest queued value, or Timeout when none arrives in time, or
    // Disconnected when the queue is empty and every sender is gone. Queued
    // values are still delivered after the last sender has gone.
    template <class Rep, class Period>
    Received<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        if (!m_state) return {RecvStatus::Disconnected, std::nullopt};
        const auto deadline = deadline_after(timeout);
        std::unique_lock lock(m_state->lock);
        const RecvStatus status = wait_locked(lock, deadline);
        if (status != RecvStatus::Value) return {status, std::nullopt};
        Received<T> r{RecvStatus::Value, std::move(m_state->queue.front())};
        m_state->queue.pop_front();
        return r;
    }

    // As `recv_timeout`, but takes every value queued at that moment, in
    // order, appending them to `out`: values a sender queued together stay
    // together. Value means at least one was appended.
    template <class Rep, class Period>
    RecvStatus recv_all_into(std::vector<T>& out, std::chrono::duration<Rep, Period> timeout) {
        if (!m_state) return RecvStatus::Disconnected;
        const auto deadline = deadline_after(timeout);
        std::unique_lock lock(m_state->lock);
        const RecvStatus status = wait_locked(lock, deadline);
        if (status != RecvStatus::Value) return status;
        for (T& value : m_state->queue) out.push_back(std::move(value));
        m_state->queue.clear();
        return status;
    }

    // As `recv_timeout` with no wait: Timeout means "nothing queued yet".
    Received<T> try_recv() { return recv_timeout(std::chrono::nanoseconds::zero()); }

    // A callable that ends the receiver's current wait, or its next one that
    // would block, once, as Timeout. Lets a receiver that sleeps without a
    // time limit be woken for something other than a value: a cancel
    // (`CancelToken::on_cancel`), a new value of a `Watch` (`Watch::on_send`).
    std::function<void()> nudge() const {
        return [state = m_state] {
            if (!state) return;
            {
                std::lock_guard lock(state->lock);
                state->nudged = true;
            }
            state->wake.notify_all();
        };
    }

    size_t sender_count() const {
        if (!m_state) return 0;
        std::lock_guard lock(m_state->lock);
        return m_state->senders;
    }

    size_t queued() const {
        if (!m_state) return 0;
        std::lock_guard lock(m_state->lock);
        return m_state->queue.size();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}

    // Value once something is queued, with the lock held.
    RecvStatus wait_locked(std::unique_lock<std::mutex>& lock,
                           std::optional<std::chrono::steady_clock::time_point> deadline) {
        for (;;) {
            if (!m_state->queue.empty()) return RecvStatus::Value;
            if (m_state->senders == 0) return RecvStatus::Disconnected;
            if (deadline && std::chrono::steady_clock::now() >= *deadline) return RecvStatus::Timeout;
            // Taken only by a wait that would block, so a poll never eats it.
            if (std::exchange(m_state->nudged, false)) return RecvStatus::Timeout;
            if (!deadline) m_state->wake.wait(lock);
            else m_state->wake.wait_until(lock, *deadline);
        }
    }

    void close() {
        if (!m_state) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_state->lock);
            m_state->receiver_alive = false;
            dropped.swap(m_state->queue);
        }
        m_state.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

// A new channel: one sender (copy it for more producers) and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

// Name space for the channel's parts: Channel<T>::Sender, ::Receiver, ::open().
template <class T>
struct Channel {
    using Sender = mv_base::Sender<T>;
    using Receiver = mv_base::Receiver<T>;
    static std::pair<Sender, Receiver> open() { return make_channel<T>(); }
};

}  // namespace mv_base
