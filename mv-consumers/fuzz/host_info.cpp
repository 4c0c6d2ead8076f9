/*
 * Reads arbitrary bytes as host info and aborts on a port of 0 or a name that is empty or edged
 * with spaces; absent fields pass.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mv_consumers/oscquery/documents.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto info = mv_consumers::oscquery::read_host_info(body);
    if (info.osc_port && *info.osc_port == 0) std::abort();
    if (info.name && (info.name->empty() || info.name->front() == ' ' || info.name->back() == ' ')) std::abort();
    return 0;
}
