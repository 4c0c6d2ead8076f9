// What the probe loop does with one datagram from anyone on the network:
// decode, read the announce, warn about a busy headset. No crash, and only a
// free headset with a usable control port is ever handed on. The first byte
// steers: bit 0 wraps the rest as the payload of an Announce frame (so the
// announce reader sees it), bit 1 reports the datagram longer than the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "mv_link/wire.hpp"
#include "mv_providers/mvruntime/discovery.hpp"
#include "mv_providers/mvruntime/stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mv_providers::mvruntime;
    if (size == 0) return 0;
    const uint8_t control = data[0];
    std::span<const uint8_t> rest(data + 1, size - 1);
    std::vector<uint8_t> datagram;
    if (control & 1) {
        const mv_link::FrameHeaderFields fields{.sequence = 0, .timestamp_us = 0, .session_id = 0, .flags = 0,
                                                .channel = 0, .kind = mv_link::PacketKind::Announce};
        if (!std::holds_alternative<size_t>(mv_link::encode_link_frame(fields, mv_link::sub::None{}, rest, datagram)))
            return 0;
    } else {
        datagram.assign(rest.begin(), rest.end());
    }
    if (datagram.size() > kReceiveBufferBytes) datagram.resize(kReceiveBufferBytes);
    const size_t reported = (control & 2) ? datagram.size() + 1 : datagram.size();

    mv_core::ProviderContext context;  // no receiver: statuses go nowhere
    StatusMemory memory;
    memory.mask = mv_core::CapabilitySet::both();
    ProbeCycle cycle;
    const auto from = mv_platform::SocketEndpoint::v4({10, 0, 0, 9}, 6868);
    for (int round = 0; round < 2; ++round) {
        const auto found = cycle.handle(datagram, reported, from, memory, context);
        if (!found) continue;
        if ((control & 2) || found->announce.busy || found->port == 0 || !(found->address == from)) std::abort();
    }
    return 0;
}
