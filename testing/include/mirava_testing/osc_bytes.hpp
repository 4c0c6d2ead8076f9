#pragma once

// OSC 1.0 datagrams written by hand, so a test can send any argument type,
// malformed ones included, without going through the project's own writer.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mirava_testing::osc_bytes {

using Bytes = std::vector<uint8_t>;

inline void pad(Bytes& b) {
    while (b.size() % 4) b.push_back(0);
}
inline void put_string(Bytes& b, std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    pad(b);
}
inline void put32(Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}
inline void put64(Bytes& b, uint64_t v) {
    put32(b, static_cast<uint32_t>(v >> 32));
    put32(b, static_cast<uint32_t>(v));
}

// One argument: its type tag and how its bytes are written.
struct Arg {
    char tag;
    std::function<void(Bytes&)> write;
};
inline Arg f(float v) { return {'f', [v](Bytes& b) { put32(b, std::bit_cast<uint32_t>(v)); }}; }
inline Arg i(int32_t v) { return {'i', [v](Bytes& b) { put32(b, static_cast<uint32_t>(v)); }}; }
inline Arg d(double v) { return {'d', [v](Bytes& b) { put64(b, std::bit_cast<uint64_t>(v)); }}; }
inline Arg h64(int64_t v) { return {'h', [v](Bytes& b) { put64(b, static_cast<uint64_t>(v)); }}; }
inline Arg s(std::string v) { return {'s', [v](Bytes& b) { put_string(b, v); }}; }
inline Arg T() { return {'T', [](Bytes&) {}}; }
inline Arg F() { return {'F', [](Bytes&) {}}; }

inline Bytes msg(std::string_view address, const std::vector<Arg>& args = {}) {
    Bytes b;
    put_string(b, address);
    std::string tags = ",";
    for (const auto& a : args) tags += a.tag;
    put_string(b, tags);
    for (const auto& a : args) a.write(b);
    return b;
}

inline Bytes bundle(const std::vector<Bytes>& elements) {
    Bytes b;
    put_string(b, "#bundle");
    put64(b, 1);
    for (const auto& e : elements) {
        put32(b, static_cast<uint32_t>(e.size()));
        b.insert(b.end(), e.begin(), e.end());
    }
    return b;
}

// The datagram without its last `n` bytes.
inline Bytes cut(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(b.size() - std::min(n, b.size())));
}

}  // namespace mirava_testing::osc_bytes
