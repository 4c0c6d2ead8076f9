#include <cstdint>
#include <cstdlib>
#include <span>

#include "mv_formats/osc_decode.hpp"

namespace {

// Walks every value so that a packet which claims more than it holds shows.
size_t weigh(const mv_formats::OscArg& arg) {
    if (auto* a = std::get_if<mv_formats::OscArray>(&arg.value)) {
        size_t n = 1;
        for (const auto& item : a->items) n += weigh(item);
        return n;
    }
    if (auto* s = std::get_if<std::string>(&arg.value)) return 1 + s->size();
    if (auto* b = std::get_if<mv_formats::OscBlob>(&arg.value)) return 1 + b->size();
    return 1;
}

size_t weigh(const mv_formats::OscPacket& packet) {
    if (packet.is_message()) {
        const auto& m = packet.message();
        if (m.address.empty() || m.address[0] != '/') std::abort();
        size_t n = m.address.size();
        for (const auto& a : m.args) n += weigh(a);
        return n;
    }
    size_t n = 1;
    for (const auto& p : packet.bundle().content) n += weigh(p);
    return n;
}

}  // namespace

// Any datagram decodes or fails cleanly; what decodes owns no more than the
// datagram could describe, and the rest lies inside the datagram.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    auto r = mv_formats::decode_osc_packet(bytes);
    if (!r.ok()) {
        (void)mv_formats::to_string(r.error());
        return 0;
    }
    const auto& rest = r.value().rest;
    if (rest.size() > size || (size && rest.data() + rest.size() != data + size)) std::abort();
    // Every decoded value takes at least one type tag or byte of the datagram.
    if (weigh(r.value().packet) > 8 * size + 8) std::abort();
    return 0;
}
