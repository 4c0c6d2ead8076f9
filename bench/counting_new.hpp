#pragma once

// Counts the heap allocations of a benchmark program. Replacing the global
// operator new is a whole-program act: include this in the one source file of
// a benchmark program, and read `g_allocations` around the work measured.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <string_view>

inline std::atomic<uint64_t> g_allocations{0};

// The allocations of each thread, by its kernel thread id, so a benchmark can
// tell which thread allocates. A fixed table: counting must not allocate.
struct ThreadAllocations {
    std::atomic<long> tid{0};
    std::atomic<uint64_t> count{0};
};
inline ThreadAllocations g_thread_allocations[256];
inline std::atomic<size_t> g_thread_allocation_slots{0};
inline thread_local ThreadAllocations* t_allocations = nullptr;

inline void count_thread_allocation() {
    if (!t_allocations) {
        const size_t slot = g_thread_allocation_slots.fetch_add(1, std::memory_order_relaxed);
        if (slot >= std::size(g_thread_allocations)) return;
        t_allocations = &g_thread_allocations[slot];
        t_allocations->tid.store(static_cast<long>(::gettid()), std::memory_order_relaxed);
    }
    t_allocations->count.fetch_add(1, std::memory_order_relaxed);
}

// Allocations so far of the live threads whose name (as /proc shows it, cut
// to 15 bytes) is `name`.
inline uint64_t thread_allocations(std::string_view name) {
    uint64_t total = 0;
    const size_t slots = std::min(g_thread_allocation_slots.load(), std::size(g_thread_allocations));
    for (size_t i = 0; i < slots; ++i) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/comm", g_thread_allocations[i].tid.load());
        std::FILE* f = std::fopen(path, "re");
        if (!f) continue;
        char comm[32] = {};
        const bool read = std::fgets(comm, sizeof comm, f) != nullptr;
        std::fclose(f);
        if (!read) continue;
        std::string_view got(comm);
        if (!got.empty() && got.back() == '\n') got.remove_suffix(1);
        if (got == name) total += g_thread_allocations[i].count.load();
    }
    return total;
}

// Kept out of line: inlined into callers, g++ 12 takes malloc/free inside
// them for a new/delete mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    count_thread_allocation();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms too (std::stable_sort's buffer takes one): left to the
// library, they would hand the free above memory it did not allocate.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    count_thread_allocation();
    return std::malloc(size ? size : 1);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
