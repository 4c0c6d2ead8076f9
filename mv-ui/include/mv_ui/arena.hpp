#pragma once

// The per-frame storage of element trees. Everything built during a frame
// lives here and is released at once when the next frame starts; the memory
// itself is kept, so a tree of the same shape as last frame's costs no heap
// allocation for its elements, texts or shadow lists.

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace mv_ui {

class FrameArena {
public:
    FrameArena() = default;
    FrameArena(const FrameArena&) = delete;
    FrameArena& operator=(const FrameArena&) = delete;
    ~FrameArena() { reset(); }

    template <class T, class... Args>
    T& make(Args&&... args) {
        void* p = allocate(sizeof(T), alignof(T));
        T* obj = ::new (p) T(std::forward<Args>(args)...);
        if constexpr (!std::is_trivially_destructible_v<T>) {
            m_dtors.push_back({[](void* q) { static_cast<T*>(q)->~T(); }, obj});
        }
        return *obj;
    }

    std::string_view copy(std::string_view text);
    std::string_view concat(std::string_view a, std::string_view b);

    template <class T>
    std::span<T> copy_span(std::span<const T> items) {
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
        if (items.empty()) return {};
        T* p = static_cast<T*>(allocate(sizeof(T) * items.size(), alignof(T)));
        std::uninitialized_copy(items.begin(), items.end(), p);
        return {p, items.size()};
    }

    // Destroys everything made since the last reset, keeping the memory.
    void reset();

    std::size_t bytes_reserved() const;

private:
    struct Block {
        std::unique_ptr<std::byte[]> data;
        std::size_t size = 0;
        std::size_t used = 0;
    };
    struct Dtor {
        void (*fn)(void*);
        void* obj;
    };

    void* allocate(std::size_t size, std::size_t align);

    std::vector<Block> m_blocks;
    std::size_t m_current = 0;
    std::vector<Dtor> m_dtors;
};

// The arena that the builder functions (div, text, ...) use on this thread.
FrameArena& current_arena();
bool has_current_arena();

// Makes `arena` the current one for the scope's lifetime.
class ArenaScope {
public:
    explicit ArenaScope(FrameArena& arena);
    ~ArenaScope();
    ArenaScope(const ArenaScope&) = delete;
    ArenaScope& operator=(const ArenaScope&) = delete;

private:
    FrameArena* m_previous;
};

}  // namespace mv_ui
