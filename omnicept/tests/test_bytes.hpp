/*
 * Builds protobuf wire data by hand, so that decoders can be tested on bytes their own encoder did
 * not write. Helpers nest: a sub-message is a delimited field whose body is the joined output of
 * other helpers, and its length is computed from that body.
 */
#pragma once

// Byte strings written out in tests, and their hex form in failure output.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "omnicept/messages.hpp"

namespace omnicept::testing {

inline Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes varint(uint64_t v) {
    Bytes out;
    while (v >= 0x80) {
        // The cast keeps the low byte with the continuation bit set. 300 gives AC, then 300 >> 7
        // leaves 2, so the result is AC 02.
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
    return out;
}

// The shift binds tighter than the or: tag 6 with wire type 2 gives 50, hex 32.
inline Bytes key(uint32_t tag, int wire_type) { return varint(static_cast<uint64_t>(tag) << 3 | wire_type); }

inline Bytes delimited(uint32_t tag, const Bytes& body) { return cat({key(tag, 2), varint(body.size()), body}); }

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes float32(uint32_t tag, float v) {
    uint32_t bits = 0;
    // Copying the bits and shifting them out low byte first gives little-endian output on any
    // host: 2.0f becomes 00 00 00 40.
    std::memcpy(&bits, &v, 4);
    return cat({key(tag, 5), bytes({static_cast<int>(bits & 0xFF), static_cast<int>(bits >> 8 & 0xFF),
                                    static_cast<int>(bits >> 16 & 0xFF), static_cast<int>(bits >> 24)})});
}

inline std::string hex(const Bytes& b) {
    std::string out;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) out += ' ';
        out += fmt::format("{:02X}", b[i]);
    }
    return out;
}

}  // namespace omnicept::testing
