/*
 * Hands the input to the header decoder as one datagram, checks where an accepted payload lies,
 * then builds the frame again from the decoded fields and compares. Input the decoder refuses ends
 * the run normally; a check that fails aborts, which the fuzzer reports.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "mv_link/protocol.hpp"
#include "mv_link/wire.hpp"

// Decoding never reads past the datagram; a frame whose header has its kind's
// shortest length encodes back to the same bytes, reserved bytes zeroed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mv_link;
    const std::span<const uint8_t> datagram(data, size);
    const auto decoded = decode_frame_header(datagram);
    const auto* h = std::get_if<FrameHeader>(&decoded);
    if (!h) return 0;
    if (h->payload.data() + h->payload.size() != data + size || h->header_len + h->payload.size() != size) std::abort();
    // The encoder is given no header length, so a longer header could not come back byte for byte.
    if (h->header_len != h->kind.min_header_len()) return 0;

    const FrameHeaderFields fields{.sequence = h->sequence,
                                   .timestamp_us = h->timestamp_us,
                                   .session_id = h->session_id,
                                   .flags = h->flags,
                                   .channel = h->channel,
                                   .kind = h->kind};
    std::vector<uint8_t> out;
    const auto encoded = encode_link_frame(fields, h->sub, h->payload, out);
    // 1400 bytes still encode; at 1401 the encoder must answer TooLarge with length 1401 and leave
    // `out` empty.
    if (size > kMaxFrameBytes) {
        const auto* e = std::get_if<FrameEncodeError>(&encoded);
        if (!e || e->kind != FrameEncodeError::Kind::TooLarge || e->length != size || !out.empty()) std::abort();
        return 0;
    }
    if (!std::holds_alternative<size_t>(encoded)) std::abort();
    std::vector<uint8_t> expected(data, data + size);
    // The input may hold anything in the reserved bytes, while the encoder writes zeros there.
    expected[30] = expected[31] = 0;
    if (h->kind == PacketKind::FrameFrag) expected[46] = expected[47] = 0;
    if (h->kind == PacketKind::Stats) expected[44] = expected[45] = expected[46] = expected[47] = 0;
    if (out != expected) std::abort();
    return 0;
}
