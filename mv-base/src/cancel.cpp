#include "mv_base/cancel.hpp"

#include <utility>

namespace mv_base {

CancelToken::CancelToken() : m_block(std::make_shared<Block>()) {}

CancelToken CancelToken::child() const {
    auto block = std::make_shared<Block>();
    std::lock_guard lock(m_block->children_lock);
    // Read under the children lock: cancel sets the flag before it takes this
    // lock, so a child is either listed before the cancel empties the list or
    // sees the flag here.
    if (m_block->cancelled.load(std::memory_order_seq_cst)) {
        cancel_block(block);
        return CancelToken(std::move(block));
    }
    auto& list = m_block->children;
    std::erase_if(list, [](const std::weak_ptr<Block>& w) { return w.expired(); });
    list.push_back(block);
    return CancelToken(std::move(block));
}

void CancelToken::cancel() const { cancel_block(m_block); }

void CancelToken::cancel_block(const std::shared_ptr<Block>& root) {
    // Depth-first in list order, with an explicit stack so that a long chain of
    // descendants cannot exhaust the thread's stack.
    std::vector<std::shared_ptr<Block>> pending{root};
    while (!pending.empty()) {
        std::shared_ptr<Block> block = std::move(pending.back());
        pending.pop_back();
        block->cancelled.store(true, std::memory_order_seq_cst);
        {
            std::lock_guard lock(block->wait_lock);
            block->wake.notify_all();
        }
        {
            std::lock_guard lock(block->callbacks_lock);
            if (!block->callbacks_ran) {
                block->callbacks_ran = true;
                for (auto& entry : block->callbacks) entry.second();
                block->callbacks.clear();
            }
        }
        std::vector<std::weak_ptr<Block>> children;
        {
            std::lock_guard lock(block->children_lock);
            children.swap(block->children);
        }
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            if (auto child = it->lock()) pending.push_back(std::move(child));
    }
}

bool CancelToken::wait_until_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) const {
    std::unique_lock lock(m_block->wait_lock);
    for (;;) {
        if (m_block->cancelled.load(std::memory_order_seq_cst)) return true;
        if (!deadline) {
            m_block->wake.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() >= *deadline) return false;
        m_block->wake.wait_until(lock, *deadline);
    }
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> wake) const {
    std::lock_guard lock(m_block->callbacks_lock);
    // Under the lock: either the cancel has run the wake-ups already (so this
    // one runs here), or it will find this one in the list.
    if (m_block->callbacks_ran) {
        wake();
        return {};
    }
    const uint64_t id = m_block->next_callback++;
    m_block->callbacks.emplace_back(id, std::move(wake));
    return Registration(std::weak_ptr<void>(std::static_pointer_cast<void>(m_block)), id);
}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        m_block = std::move(other.m_block);
        m_id = other.m_id;
    }
    return *this;
}

void CancelToken::Registration::reset() {
    const std::shared_ptr<void> held = m_block.lock();
    m_block.reset();
    if (!held) return;
    Block& block = *static_cast<Block*>(held.get());
    std::lock_guard lock(block.callbacks_lock);
    std::erase_if(block.callbacks, [&](const auto& entry) { return entry.first == m_id; });
}

size_t CancelToken::child_entries() const {
    std::lock_guard lock(m_block->children_lock);
    return m_block->children.size();
}

}  // namespace mv_base
