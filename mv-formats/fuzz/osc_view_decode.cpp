#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "mv_formats/osc_decode.hpp"
#include "mv_formats/osc_view.hpp"

namespace {

using namespace mv_formats;

void check(bool ok) {
    if (!ok) std::abort();
}

// One argument as the view reads it against its owned copy.
void compare_arg(const OscArgView& v, const OscArg& o) {
    switch (v.tag()) {
    case 'i': check(std::get<int32_t>(o.value) == v.as_int32()); break;
    case 'f':
        check(std::bit_cast<uint32_t>(std::get<float>(o.value)) == std::bit_cast<uint32_t>(v.as_float()));
        break;
    case 's': check(std::get<std::string>(o.value) == v.as_string()); break;
    case 'b': {
        const auto& blob = std::get<OscBlob>(o.value);
        const auto view = v.as_blob();
        check(blob.size() == view.size() && std::equal(blob.begin(), blob.end(), view.begin()));
        break;
    }
    case 't': check(std::get<OscTimeTag>(o.value) == v.as_time_tag()); break;
    case 'h': check(std::get<int64_t>(o.value) == v.as_int64()); break;
    case 'd':
        check(std::bit_cast<uint64_t>(std::get<double>(o.value)) == std::bit_cast<uint64_t>(v.as_double()));
        break;
    case 'c': check(std::get<OscChar>(o.value) == v.as_char()); break;
    case 'r': check(std::get<OscColor>(o.value) == v.as_color()); break;
    case 'm': check(std::get<OscMidi>(o.value) == v.as_midi()); break;
    case 'T':
    case 'F': check(std::get<bool>(o.value) == v.as_bool()); break;
    case 'N': check(std::holds_alternative<OscNil>(o.value)); break;
    case 'I': check(std::holds_alternative<OscInfinitum>(o.value)); break;
    default: std::abort();  // '[' and ']' are walked by the caller
    }
}

void compare_message(const OscMessageView& view, const OscMessage& owned) {
    check(view.address() == owned.address);
    // The open arrays, outermost first: each list and the next item in it.
    struct Open {
        const std::vector<OscArg>* items;
        size_t next;
    };
    std::vector<Open> open{{&owned.args, 0}};
    for (const OscArgView& arg : view) {
        Open& top = open.back();
        if (arg.tag() == ']') {
            check(open.size() > 1 && top.next == top.items->size());
            open.pop_back();
            continue;
        }
        check(top.next < top.items->size());
        const OscArg& o = (*top.items)[top.next++];
        if (arg.tag() == '[') {
            open.push_back({&std::get<OscArray>(o.value).items, 0});
            continue;
        }
        compare_arg(arg, o);
    }
    check(open.size() == 1 && open[0].next == owned.args.size());
}

// The inline check of common elements against the full one: the same view
// of every element the walk took, and a refusal where it stopped early.
void compare_with_full_check(const uint8_t* base, size_t end, size_t at, size_t depth, const OscPacketView* took) {
    if (end - at < 4) return;
    const uint32_t length = OscArgView::be32(base + at);
    if (end - at - 4 < length || depth + 1 > kOscMaxBundleDepth) return;
    OscPacketView full;
    const bool ok = detail::view_element(base, at + 4, at + 4 + length, depth + 1, full);
    check(ok == (took != nullptr));
    if (!ok) return;
    check(full.is_message() == took->is_message());
    if (full.is_message()) {
        const auto& a = full.message();
        const auto& b = took->message();
        check(a.address().data() == b.address().data() && a.address().size() == b.address().size());
        check(a.type_tags().data() == b.type_tags().data() && a.type_tags().size() == b.type_tags().size());
        check(a.end_offset() == b.end_offset());
        check((a.begin() == a.end()) == (b.begin() == b.end()));
    } else {
        check(full.bundle().time_tag() == took->bundle().time_tag());
    }
}

// Compares a packet that lies in [.., end) of the datagram and returns, for a
// bundle, where its walk stopped.
size_t compare_packet(const uint8_t* base, size_t end, const OscPacketView& view, const OscPacket& owned,
                      size_t depth) {
    check(view.is_message() == owned.is_message());
    if (view.is_message()) {
        compare_message(view.message(), owned.message());
        return view.message().end_offset();
    }
    const auto& bundle = owned.bundle();
    check(view.bundle().time_tag() == bundle.time_tag);
    size_t i = 0;
    auto it = view.bundle().begin();
    for (; it != view.bundle().end(); ++it) {
        check(i < bundle.content.size());
        const OscPacketView element = *it;
        compare_with_full_check(base, end, it.offset(), depth, &element);
        const size_t element_end = it.offset() + 4 + OscArgView::be32(base + it.offset());
        compare_packet(base, element_end, element, bundle.content[i++], depth + 1);
    }
    check(i == bundle.content.size());
    compare_with_full_check(base, end, it.offset(), depth, nullptr);
    return it.offset();
}

}  // namespace

// The view decoder and the owning decoder agree on every datagram: the same
// failure with the same text, or the same packet and the same rest; and the
// inline check of common bundle elements agrees with the full one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const OscViewResult view = view_osc_packet(bytes);
    const OscDecodeResult owned = decode_osc_packet(bytes);
    check(view.ok() == owned.ok());
    if (!owned.ok()) {
        const OscDecodeError error = view.fault().to_error();
        check(error == owned.error());
        check(to_string(error) == to_string(owned.error()));
        return 0;
    }
    const size_t end = compare_packet(data, size, view.value(), owned.value().packet, 0);
    check(end <= size && owned.value().rest.size() == size - end);
    return 0;
}
