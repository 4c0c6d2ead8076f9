#include <cstddef>
#include <cstdint>
#include <span>

#include "mv_link/wire.hpp"

// Any bytes give an announce or the reader's error.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto announce = mv_link::parse_announce(std::span<const uint8_t>(data, size));
    if (!announce) (void)mv_base::format_error_chain(announce.error());
    return 0;
}
