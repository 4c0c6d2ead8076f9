/*
 * Hands out memory for a frame's elements by moving an offset through a list of blocks, and takes
 * it all back at once in reset. A thread-local pointer names the arena that builders draw from;
 * ArenaScope sets it and puts the previous one back, so scopes nest. Text copied here is good only
 * until the next reset.
 */
#include "mv_ui/arena.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mv_ui {

namespace {
constexpr std::size_t kBlockSize = 64 * 1024;
thread_local FrameArena* t_current = nullptr;
}  // namespace

void* FrameArena::allocate(std::size_t size, std::size_t align) {
    // Blocks that were passed over are not tried again until reset, so a large request can leave
    // the rest of a block unused.
    while (m_current < m_blocks.size()) {
        Block& b = m_blocks[m_current];
        // Rounds up to a multiple of align, which must be a power of two: used 13 with align 8
        // gives (13 + 7) & ~7 = 16.
        std::size_t start = (b.used + align - 1) & ~(align - 1);
        if (start + size <= b.size) {
            b.used = start + size;
            return b.data.get() + start;
        }
        ++m_current;
    }
    // operator new[] gives memory aligned for any fundamental type.
    std::size_t block_size = size + align > kBlockSize ? size + align : kBlockSize;
    Block b;
    b.data = std::make_unique<std::byte[]>(block_size);
    b.size = block_size;
    m_blocks.push_back(std::move(b));
    m_current = m_blocks.size() - 1;
    Block& nb = m_blocks.back();
    std::size_t start = (reinterpret_cast<std::uintptr_t>(nb.data.get()) % align) == 0 ? 0 : align;
    nb.used = start + size;
    return nb.data.get() + start;
}

std::string_view FrameArena::copy(std::string_view text) {
    if (text.empty()) return {};
    char* p = static_cast<char*>(allocate(text.size(), 1));
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
}

std::string_view FrameArena::concat(std::string_view a, std::string_view b) {
    if (a.size() + b.size() == 0) return {};
    char* p = static_cast<char*>(allocate(a.size() + b.size(), 1));
    if (!a.empty()) std::memcpy(p, a.data(), a.size());
    if (!b.empty()) std::memcpy(p + a.size(), b.data(), b.size());
    return {p, a.size() + b.size()};
}

void FrameArena::reset() {
    // Newest first, since an object may refer to ones made before it. The blocks stay allocated,
    // so later frames reuse them.
    for (auto it = m_dtors.rbegin(); it != m_dtors.rend(); ++it) it->fn(it->obj);
    m_dtors.clear();
    for (Block& b : m_blocks) b.used = 0;
    m_current = 0;
}

std::size_t FrameArena::bytes_reserved() const {
    std::size_t n = 0;
    for (const Block& b : m_blocks) n += b.size;
    return n;
}

FrameArena& current_arena() {
    if (!t_current) {
        // A builder called outside a frame is a programming error that would
        // otherwise dangle; stop at once with a readable note.
        std::fputs("mv_ui: element built outside a frame (no current arena)\n", stderr);
        std::abort();
    }
    return *t_current;
}

bool has_current_arena() { return t_current != nullptr; }

ArenaScope::ArenaScope(FrameArena& arena) : m_previous(t_current) { t_current = &arena; }
ArenaScope::~ArenaScope() { t_current = m_previous; }

}  // namespace mv_ui
