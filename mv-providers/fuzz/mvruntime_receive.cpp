// The receive thread's handling of arbitrary datagram sequences: no crash,
// counters that agree with each other, and memory bounded by the
// reassembler's limits. Each record: a control byte (bit 0 fixes the header
// up so the rest gets past decoding, bit 1 sends it from another host, bit 2
// reports it longer than the buffer, bit 3 lets the decode side take the
// waiting frame), a u16 length and the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "mv_providers/mvruntime/stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mv_providers::mvruntime;
    using mv_platform::SocketEndpoint;
    constexpr uint32_t kSession = 0x01020304;
    const SocketEndpoint headset = SocketEndpoint::v4({10, 0, 0, 2}, 6868);
    const SocketEndpoint stranger = SocketEndpoint::v4({10, 0, 0, 3}, 6868);
    StreamShared shared;
    mv_core::ProviderContext context;  // no receiver: samples go nowhere
    context.capabilities = mv_core::CapabilitySet::both();
    EyeSettings eyes;
    DatagramHandler handler(ReceiveConfig{kSession, headset, mv_core::CapabilitySet::both(), eyes}, shared.stats,
                            shared.mailbox, context);
    std::span<const uint8_t> in(data, size);
    std::vector<uint8_t> datagram;
    uint64_t now = 1'000'000;
    uint64_t accepted_bound = 0;
    while (in.size() >= 3) {
        const uint8_t control = in[0];
        const size_t length = std::min<size_t>(in[1] | (in[2] << 8), kReceiveBufferBytes);
        in = in.subspan(3);
        const size_t n = std::min(length, in.size());
        datagram.assign(in.begin(), in.begin() + ptrdiff_t(n));
        in = in.subspan(n);
        if ((control & 1) && datagram.size() >= 32) {
            datagram[0] = 'V', datagram[1] = 'M', datagram[2] = 1;
            std::memcpy(&datagram[8], &kSession, 4);
            uint16_t header_len;
            std::memcpy(&header_len, &datagram[6], 2);
            if (header_len <= datagram.size()) {
                const uint16_t payload = uint16_t(datagram.size() - header_len);
                std::memcpy(&datagram[28], &payload, 2);
            }
        }
        now += (control >> 4) * 7'000;
        const bool oversize = control & 4;
        handler.handle(datagram, oversize ? datagram.size() + 1 : datagram.size(), (control & 2) ? stranger : headset,
                       now);
        if (!(control & 2) && !oversize) ++accepted_bound;
        if (control & 8) {
            if (auto entry = shared.mailbox->take(std::chrono::milliseconds(0))) {
                if (entry->frame.data.size() > kStreamReassemblerLimits.max_frame_bytes) std::abort();
                handler.recycle(std::move(entry->frame.data));
            }
        }
        if (control == 0xFF) handler.quiet(now);
        const LinkStats s = shared.stats->snapshot();
        if (s.datagrams_total != s.datagrams_since_report || s.datagrams_total > accepted_bound) std::abort();
        if (s.eye_params_since_report + s.face_params_since_report > s.datagrams_total) std::abort();
        if (s.reassembly.fragments_received > s.datagrams_total) std::abort();
        if (handler.reassembler().partial_count() > kStreamReassemblerLimits.max_partials) std::abort();
        if (handler.reassembler().pool_size() > mv_link::kReassemblyPoolLimit) std::abort();
    }
    return 0;
}
