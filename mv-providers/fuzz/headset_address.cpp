// Any text as the headset runtime's `address`: the check never crashes, and
// what it takes is "auto", an IP literal or a name of plain ASCII labels.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mv_providers/mvruntime/headset_address.hpp"
#include "mv_providers/network_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!mv_providers::is_valid_headset_address(text)) return 0;
    if (text == "auto" || mv_providers::parse_ip_address(text)) return 0;
    if (text.empty() || text.size() > 253 || text.front() == '.' || text.back() == '.' ||
        text.find("..") != std::string_view::npos)
        std::abort();
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.';
        if (!plain) std::abort();
    }
    return 0;
}
