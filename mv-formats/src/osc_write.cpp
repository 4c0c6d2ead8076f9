#include "mv_formats/osc_write.hpp"

#include <bit>
#include <cassert>
#include <cstring>
#include <utility>

namespace mv_formats {

namespace {

// The address of no caller's text: slots that must never match point here.
const char kNoAddress = 0;

constexpr uint8_t kBundleHeader[kOscBundleHeaderSize] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0,
                                                         0,   0,   0,   0,   0,   0,   0,   1};

constexpr size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

inline void put_be32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

std::vector<uint8_t>& start_packet(OscPacketBuffers& packets) {
    if (packets.in_use == packets.buffers.size()) {
        auto& fresh = packets.buffers.emplace_back();
        fresh.reserve(kOscBufferCapacity);
    }
    auto& buf = packets.buffers[packets.in_use++];
    buf.assign(std::begin(kBundleHeader), std::end(kBundleHeader));
    return buf;
}

}  // namespace

size_t osc_message_size(size_t address_length, std::span<const OscOutArg> args) {
    size_t size = pad4(address_length + 1) + pad4(args.size() + 2);
    for (const auto& a : args) {
        switch (a.kind()) {
        case OscOutArg::Kind::Float: size += 4; break;
        case OscOutArg::Kind::Bool: break;
        case OscOutArg::Kind::Blob: size += 4 + pad4(a.as_blob().size()); break;
        }
    }
    return size;
}

void encode_bundle_message(OscPacketBuffers& packets, std::string_view address,
                           std::span<const OscOutArg> args) {
    const size_t size = osc_message_size(address.size(), args);
    std::vector<uint8_t>* packet = nullptr;
    if (packets.in_use == 0) {
        packet = &start_packet(packets);
    } else {
        packet = &packets.buffers[packets.in_use - 1];
        if (packet->size() > kOscBundleHeaderSize && packet->size() + 4 + size > kOscMaxPacket)
            packet = &start_packet(packets);
    }

    // Zero-filled growth gives every padding byte for free.
    const size_t at = packet->size();
    packet->resize(at + 4 + size);
    uint8_t* out = packet->data() + at;
    // An element larger than 4 GiB cannot be framed by OSC at all; such a
    // message cannot arise from a layout, so its size is simply truncated.
    put_be32(out, static_cast<uint32_t>(size));
    out += 4;
    if (!address.empty()) std::memcpy(out, address.data(), address.size());
    out += pad4(address.size() + 1);
    out[0] = ',';
    for (size_t i = 0; i < args.size(); ++i) {
        switch (args[i].kind()) {
        case OscOutArg::Kind::Float: out[1 + i] = 'f'; break;
        case OscOutArg::Kind::Bool: out[1 + i] = args[i].as_bool() ? 'T' : 'F'; break;
        case OscOutArg::Kind::Blob: out[1 + i] = 'b'; break;
        }
    }
    out += pad4(args.size() + 2);
    for (const auto& a : args) {
        switch (a.kind()) {
        case OscOutArg::Kind::Float:
            put_be32(out, std::bit_cast<uint32_t>(a.as_float()));
            out += 4;
            break;
        case OscOutArg::Kind::Bool: break;
        case OscOutArg::Kind::Blob: {
            auto blob = a.as_blob();
            put_be32(out, static_cast<uint32_t>(blob.size()));
            if (!blob.empty()) std::memcpy(out + 4, blob.data(), blob.size());
            out += 4 + pad4(blob.size());
            break;
        }
        }
    }
}

void OscChangeSlots::rebind(std::shared_ptr<const void> texts_owner) {
    // Slots first, then the old owner: nothing may point into freed texts.
    m_slots.clear();
    m_owner = std::move(texts_owner);
}

void OscChangeSlots::clear() {
    m_slots.clear();
    m_owner.reset();
}

OscBundleWriter::OscBundleWriter(OscPacketBuffers& packets, OscChangeSlots& slots, OscFrameKind kind)
    : m_packets(packets), m_slots(slots), m_forced(kind == OscFrameKind::Forced) {
    m_packets.in_use = 0;
}

void OscBundleWriter::rebind_texts(std::shared_ptr<const void> texts_owner) {
    m_slots.rebind(std::move(texts_owner));
    // Mid-frame, the positions already pushed keep their place but can never
    // count as unchanged in the next frame.
    m_slots.m_slots.assign(m_cursor, OscChangeSlot{&kNoAddress, 0, 0});
}

std::span<const std::vector<uint8_t>> OscBundleWriter::finish() {
    m_slots.m_slots.resize(m_cursor);
    return m_packets.packets();
}

}  // namespace mv_formats
