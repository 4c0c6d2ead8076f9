#pragma once

// A shared library loaded from a path at run time, its exported symbols looked
// up by name, unloaded when the object goes.

#include <filesystem>

#include "mv_base/result.hpp"

namespace mv_platform {

class DynamicLibrary {
public:
    // Loads `path` with every symbol bound at once (a library with an
    // unresolved reference fails here, not at its first call) and none of its
    // symbols offered to libraries loaded later. A path without a separator
    // would go through the system's library search: callers that must know
    // which code runs pass absolute paths. The error's message is the
    // loader's own text.
    static mv_base::Result<DynamicLibrary> open(const std::filesystem::path& path);

    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    // The address of the exported symbol `name`, or null when there is none.
    void* symbol(const char* name) const;

    // Unloads now; the object is empty afterwards.
    void close() noexcept;

private:
    explicit DynamicLibrary(void* handle) : m_handle(handle) {}
    void* m_handle = nullptr;
};

}  // namespace mv_platform
