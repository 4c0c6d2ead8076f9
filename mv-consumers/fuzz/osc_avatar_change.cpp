// Any datagram that reaches the OSCQuery service's OSC port: the decoder's
// input followed by the avatar ids the service takes from it. Every id is a
// string of the datagram, so the ids together never outweigh it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mv_consumers/oscquery/service.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto decoded = mv_formats::decode_osc_packet(std::span<const uint8_t>(data, size));
    if (!decoded) return 0;
    size_t total = 0;
    for (const auto& id : mv_consumers::oscquery::avatar_change_ids(decoded.value().packet)) total += id.size() + 1;
    if (total > size) std::abort();
    return 0;
}
