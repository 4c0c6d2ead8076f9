#pragma once

// Watch<T>: a latest-value cell with a version that counts the values sent.
// Every handle may send and read; readers that are slow skip values, nothing
// is queued. The cell has no closed state and lives as long as any handle.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "mv_base/callbacks.hpp"
#include "mv_base/cancel.hpp"

namespace mv_base {

template <class T>
struct Versioned {
    T value;
    uint64_t version;
};

template <class T>
class Watch {
public:
    // Version 0, holding `initial`.
    explicit Watch(T initial) : m_cell(std::make_shared<Cell>(std::move(initial))) {}
    Watch() requires std::is_default_constructible_v<T> : Watch(T{}) {}

    // Replaces the value, counts the version up by one and wakes every
    // waiting reader. Never waits for readers.
    void send(T value) const {
        // The old value is destroyed after the lock is released.
        std::optional<T> old;
        {
            std::lock_guard lock(m_cell->lock);
            old.emplace(std::exchange(m_cell->value, std::move(value)));
            ++m_cell->version;
        }
        // Woken after the unlock, a reader finds the lock free instead of
        // waking only to wait for it (readers check the version under the
        // lock, so none misses this value).
        m_cell->wake.notify_all();
        m_cell->on_send.run();
    }

    // As `send`, handing back the value it replaced, so that a sender on a
    // hot path can reuse its storage for the next value (readers only ever
    // copy the value, so none still refers to it).
    [[nodiscard]] T exchange(T value) const {
        std::optional<T> old;
        {
            std::lock_guard lock(m_cell->lock);
            old.emplace(std::exchange(m_cell->value, std::move(value)));
            ++m_cell->version;
        }
        m_cell->wake.notify_all();  // after the unlock, as in `send`
        m_cell->on_send.run();
        return std::move(*old);
    }

    // A copy of the value with its version.
    Versioned<T> current() const {
        std::lock_guard lock(m_cell->lock);
        return {m_cell->value, m_cell->version};
    }

    // As `current`, copying into storage the caller keeps, so that a reader
    // on a hot path reuses its buffers. Returns the version.
    uint64_t current_into(T& out) const {
        std::lock_guard lock(m_cell->lock);
        out = m_cell->value;
        return m_cell->version;
    }

    uint64_t version() const {
        std::lock_guard lock(m_cell->lock);
        return m_cell->version;
    }

    // The value and its version as soon as the version is greater than
    // `last_seen`, checked before the deadline (so a newer value comes back
    // even with a zero timeout); nothing when the timeout passes first.
    template <class Rep, class Period>
    std::optional<Versioned<T>> wait_newer(uint64_t last_seen, std::chrono::duration<Rep, Period> timeout) const {
        const auto deadline = deadline_after(timeout);
        std::unique_lock lock(m_cell->lock);
        if (!wait_locked(lock, last_seen, deadline)) return std::nullopt;
        return Versioned<T>{m_cell->value, m_cell->version};
    }

    // As `wait_newer`, copying into the caller's storage; the new version, or
    // nothing (and `out` untouched) on timeout.
    template <class Rep, class Period>
    std::optional<uint64_t> wait_newer_into(T& out, uint64_t last_seen,
                                            std::chrono::duration<Rep, Period> timeout) const {
        const auto deadline = deadline_after(timeout);
        std::unique_lock lock(m_cell->lock);
        if (!wait_locked(lock, last_seen, deadline)) return std::nullopt;
        out = m_cell->value;
        return m_cell->version;
    }

    // As `wait_newer`, handing the value and its version to `read` while the
    // lock is held, so a reader copies only what it needs; what `read`
    // returns, or nothing on timeout. `read` must not touch this watch.
    template <class Rep, class Period, class Read>
    auto wait_newer_read(uint64_t last_seen, std::chrono::duration<Rep, Period> timeout, Read&& read) const
        -> std::optional<std::invoke_result_t<Read&, const T&, uint64_t>> {
        const auto deadline = deadline_after(timeout);
        std::unique_lock lock(m_cell->lock);
        if (!wait_locked(lock, last_seen, deadline)) return std::nullopt;
        return read(std::as_const(m_cell->value), m_cell->version);
    }

    // Calls `wake` after every later send, from the sending thread, while
    // the registration lives: for a thread that sleeps on something else (a
    // channel) and must still see a new value at once.
    [[nodiscard]] Callbacks::Registration on_send(std::function<void()> wake) const {
        return m_cell->on_send.add(std::move(wake));
    }

    // Whether two handles refer to the same cell.
    bool same_as(const Watch& other) const { return m_cell == other.m_cell; }

private:
    struct Cell {
        explicit Cell(T v) : value(std::move(v)) {}
        std::mutex lock;
        T value;
        uint64_t version = 0;
        std::condition_variable wake;
        Callbacks on_send;
    };

    bool wait_locked(std::unique_lock<std::mutex>& lock, uint64_t last_seen,
                     const std::optional<std::chrono::steady_clock::time_point>& deadline) const {
        for (;;) {
            if (m_cell->version > last_seen) return true;
            if (!deadline) {
                m_cell->wake.wait(lock);
                continue;
            }
            if (std::chrono::steady_clock::now() >= *deadline) return false;
            m_cell->wake.wait_until(lock, *deadline);
        }
    }

    std::shared_ptr<Cell> m_cell;
};

}  // namespace mv_base
