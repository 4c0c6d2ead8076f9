#pragma once

// A list of wake-up callbacks that registrations add and remove, run by
// whoever owns the list. A removal waits for a run in progress, so a
// callback never outlives its registration.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace mv_base {

class Callbacks {
    struct List {
        std::mutex lock;
        std::vector<std::pair<uint64_t, std::function<void()>>> entries;
        uint64_t next = 1;
    };

public:
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept : m_list(std::move(other.m_list)), m_id(other.m_id) {}
        Registration& operator=(Registration&& other) noexcept {
            if (this != &other) {
                reset();
                m_list = std::move(other.m_list);
                m_id = other.m_id;
            }
            return *this;
        }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() { reset(); }

        void reset() {
            const std::shared_ptr<List> list = m_list.lock();
            m_list.reset();
            if (!list) return;
            std::lock_guard lock(list->lock);
            std::erase_if(list->entries, [&](const auto& entry) { return entry.first == m_id; });
        }

    private:
        friend class Callbacks;
        Registration(std::weak_ptr<List> list, uint64_t id) : m_list(std::move(list)), m_id(id) {}
        std::weak_ptr<List> m_list;
        uint64_t m_id = 0;
    };

    [[nodiscard]] Registration add(std::function<void()> callback) const {
        std::lock_guard lock(m_list->lock);
        const uint64_t id = m_list->next++;
        m_list->entries.emplace_back(id, std::move(callback));
        return Registration(m_list, id);
    }

    // Calls every callback, under the list's lock: a callback must be quick
    // and must not add or remove one.
    void run() const {
        std::lock_guard lock(m_list->lock);
        for (auto& entry : m_list->entries) entry.second();
    }

private:
    std::shared_ptr<List> m_list = std::make_shared<List>();
};

}  // namespace mv_base
