#include "mv_platform/dynamic_library.hpp"

#include <dlfcn.h>

#include <string>
#include <utility>

namespace mv_platform {

mv_base::Result<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        return mv_base::Error::message(reason ? std::string(reason)
                                              : "the loader failed without saying why");
    }
    return DynamicLibrary(handle);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() { close(); }

void* DynamicLibrary::symbol(const char* name) const {
    if (!m_handle) return nullptr;
    void* address = ::dlsym(m_handle, name);
    // A failed lookup leaves its text pending; clear it so that it cannot be
    // mistaken for the reason of a later failure on this thread.
    if (!address) ::dlerror();
    return address;
}

void DynamicLibrary::close() noexcept {
    if (m_handle) ::dlclose(std::exchange(m_handle, nullptr));
}

}  // namespace mv_platform
