/*
 * Turns a datagram into an owned tree of messages and bundles. decode_osc_packet has the view
 * layer check the bytes first, and the owned overloads then copy addresses, strings, blobs and
 * arguments out of the views, recursing through nested bundles. Beside the packet goes the part of
 * the datagram it did not use.
 */
#include "mv_formats/osc_decode.hpp"

#include <optional>

namespace mv_formats {

bool OscArray::operator==(const OscArray& other) const { return items == other.items; }
bool OscBundle::operator==(const OscBundle& other) const {
    return time_tag == other.time_tag && content == other.content;
}

namespace {

// Takes single arguments only. The message overload handles '[' and ']' itself, since either would
// reach the default here and come out as an infinitum.
OscArg owned(const OscArgView& arg) {
    switch (arg.tag()) {
    case 'i': return {arg.as_int32()};
    case 'f': return {arg.as_float()};
    case 's': return {std::string(arg.as_string())};
    case 'b': {
        const auto blob = arg.as_blob();
        return {OscBlob(blob.begin(), blob.end())};
    }
    case 't': return {arg.as_time_tag()};
    case 'h': return {arg.as_int64()};
    case 'd': return {arg.as_double()};
    case 'c': return {arg.as_char()};
    case 'r': return {arg.as_color()};
    case 'm': return {arg.as_midi()};
    case 'T':
    case 'F': return {arg.as_bool()};
    case 'N': return {OscNil{}};
    default: return {OscInfinitum{}};  // 'I': the view lets no other tag through
    }
}

OscMessage owned(const OscMessageView& view) {
    OscMessage msg{std::string(view.address()), {}};
    const std::string_view tags = view.arg_tags();
    if (tags.empty()) return msg;
    std::vector<OscArg> current;
    current.reserve(tags.size());
    // Enclosing lists of the open arrays; the view has checked that they
    // close and nest at most 16 deep, so releasing the result never recurses
    // deeply.
    std::vector<std::vector<OscArg>> open;
    // For the tags ,i[ff] the integer goes into current, '[' parks that list in open, the two
    // floats fill a new list, and ']' wraps them as one array appended to the restored list: two
    // arguments in all.
    for (const OscArgView& arg : view) {
        if (arg.tag() == '[') {
            open.push_back(std::move(current));
            current = {};
        } else if (arg.tag() == ']') {
            OscArray array{std::move(current)};
            current = std::move(open.back());
            open.pop_back();
            current.push_back(OscArg{std::move(array)});
        } else {
            current.push_back(owned(arg));
        }
    }
    msg.args = std::move(current);
    return msg;
}

// A bundle's readable elements, and where the bytes it did not use start.
OscBundle owned(const OscBundleView& view, size_t& rest) {
    OscBundle bundle{view.time_tag(), {}};
    bundle.content.reserve(4);
    auto it = view.begin();
    for (; it != view.end(); ++it) {
        // The leftover offset of a nested bundle is dropped, so rest describes the outermost
        // bundle alone.
        size_t ignored = 0;
        if (it->is_message())
            bundle.content.push_back(OscPacket{owned(it->message())});
        else
            bundle.content.push_back(OscPacket{owned(it->bundle(), ignored)});
    }
    rest = it.offset();
    return bundle;
}

}  // namespace

OscDecodeResult decode_osc_packet(std::span<const uint8_t> datagram) {
    const OscViewResult view = view_osc_packet(datagram);
    if (!view.ok()) return view.fault().to_error();
    const OscPacketView& packet = view.value();
    // A message ending at offset 16 of a 20-byte datagram leaves the last 4 bytes as the
    // remainder.
    if (packet.is_message())
        return OscDecoded{OscPacket{owned(packet.message())}, datagram.subspan(packet.message().end_offset())};
    size_t rest = 0;
    OscBundle bundle = owned(packet.bundle(), rest);
    return OscDecoded{OscPacket{std::move(bundle)}, datagram.subspan(rest)};
}

}  // namespace mv_formats
