#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mv_link/messages.hpp"

// Any bytes give a message or an error; nesting stays bounded by the reader.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto message = mv_link::parse_to_pc(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!message) (void)mv_base::format_error_chain(message.error());
    return 0;
}
