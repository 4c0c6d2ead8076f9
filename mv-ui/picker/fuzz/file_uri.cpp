// The portal's file:// URIs over arbitrary bytes: an accepted URI gives an
// absolute path without NUL bytes that re-encodes to a URI decoding to the
// same path; a refused one never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mv_ui/picker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view uri(reinterpret_cast<const char*>(data), size);
    auto path = mv_ui::file_uri_to_path(uri);
    if (!path) {
        if (path.error().message().empty()) std::abort();
        return 0;
    }
    const std::string p = path->string();
    if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) std::abort();
    std::string again = "file://";
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : p) {
        again += '%';
        again += hex[c >> 4];
        again += hex[c & 15];
    }
    // "%2F" decodes to "/" as well, so every byte may be escaped.
    again[7] = '/';
    again.erase(8, 2);
    auto round = mv_ui::file_uri_to_path(again);
    if (!round || round->string() != p) std::abort();
    return 0;
}
