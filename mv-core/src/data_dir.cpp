/*
 * Holds one optional folder path for the whole process behind a reader-writer lock, and hands out
 * copies rather than references into the guarded value.
 */
#include "mv_core/data_dir.hpp"

#include <mutex>
#include <shared_mutex>

namespace mv_core {

namespace {

std::shared_mutex g_lock;
std::optional<std::filesystem::path> g_dir;

}  // namespace

void set_data_dir(std::optional<std::filesystem::path> folder) {
    std::unique_lock lock(g_lock);
    g_dir = std::move(folder);
}

std::optional<std::filesystem::path> data_dir() {
    std::shared_lock lock(g_lock);
    return g_dir;
}

}  // namespace mv_core
