/*
 * Shortens a name to at most 15 bytes, ending on a whole UTF-8 character, and gives it to the
 * calling thread.
 */
#include "mv_platform/thread_name.hpp"

#include <pthread.h>

#include <cstddef>

namespace mv_platform {

namespace {
constexpr size_t kOsThreadNameBytes = 15;
}  // namespace

std::string os_thread_name(std::string_view name) {
    if (name.size() <= kOsThreadNameBytes) return std::string(name);
    // name[cut] is the first byte dropped. With 14 ASCII letters and a two-byte character, byte 15
    // is a continuation byte, so cut becomes 14.
    size_t cut = kOsThreadNameBytes;
    // Never leave half a UTF-8 character at the end.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
    const std::string cut = os_thread_name(name);
    (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace mv_platform
