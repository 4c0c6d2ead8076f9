/*
 * Parses arbitrary bytes as an HTTP response and aborts if an accepted one has no header
 * terminator or a body other than the bytes after it.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mv_consumers/oscquery/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto response = mv_consumers::oscquery::parse_http_response(bytes);
    if (!response) return 0;
    // The body is what follows the first header terminator.
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos || response->body != bytes.substr(end + 4)) std::abort();
    return 0;
}
