#pragma once

// Decodes one received OSC 1.0 datagram (a message or a bundle, with the
// optional argument types of OSC 1.0) into a packet that owns its data: the
// view decoder's reading, copied out. A pure function: no state, no logging,
// safe from any thread.
//
// The view decoder's bounds hold here too (see osc_view.hpp): with bundles
// and arrays nested at most 16 deep, neither decoding nor releasing a packet
// can exhaust the stack, and nothing is reserved before its length has been
// checked against the bytes left.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "mv_formats/osc_view.hpp"

namespace mv_formats {

struct OscNil {
    bool operator==(const OscNil&) const = default;
};

struct OscInfinitum {
    bool operator==(const OscInfinitum&) const = default;
};

struct OscArg;

struct OscArray {
    std::vector<OscArg> items;
    bool operator==(const OscArray&) const;
};

using OscBlob = std::vector<uint8_t>;

// Variants in the order of `OscArgKind`.
struct OscArg {
    std::variant<int32_t, float, std::string, OscBlob, OscTimeTag, int64_t, double, OscChar, OscColor,
                 OscMidi, bool, OscArray, OscNil, OscInfinitum>
        value;

    bool operator==(const OscArg&) const = default;
};

enum class OscArgKind : uint8_t {
    Int32, Float32, String, Blob, TimeTag, Int64, Float64, Char, Color, Midi, Bool, Array, Nil, Infinitum
};
static_assert(std::variant_size_v<decltype(OscArg::value)> == static_cast<size_t>(OscArgKind::Infinitum) + 1);

inline OscArgKind kind_of(const OscArg& arg) { return static_cast<OscArgKind>(arg.value.index()); }

struct OscMessage {
    std::string address;  // always starts with '/'
    std::vector<OscArg> args;
    bool operator==(const OscMessage&) const = default;
};

struct OscBundle;
struct OscPacket;

struct OscBundle {
    OscTimeTag time_tag;
    std::vector<OscPacket> content;
    bool operator==(const OscBundle&) const;
};

struct OscPacket {
    std::variant<OscMessage, OscBundle> value;

    bool is_message() const { return value.index() == 0; }
    bool is_bundle() const { return value.index() == 1; }
    const OscMessage& message() const { return std::get<OscMessage>(value); }
    const OscBundle& bundle() const { return std::get<OscBundle>(value); }
    bool operator==(const OscPacket&) const = default;
};

struct OscDecoded {
    OscPacket packet;
    std::span<const uint8_t> rest;  // the part of the datagram the packet did not use
};

class [[nodiscard]] OscDecodeResult {
public:
    OscDecodeResult(OscDecoded value) : m_v(std::in_place_index<0>, std::move(value)) {}
    OscDecodeResult(OscDecodeError error) : m_v(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }
    const OscDecoded& value() const& { return std::get<0>(m_v); }
    OscDecoded&& value() && { return std::get<0>(std::move(m_v)); }
    const OscDecodeError& error() const { return std::get<1>(m_v); }

private:
    std::variant<OscDecoded, OscDecodeError> m_v;
};

OscDecodeResult decode_osc_packet(std::span<const uint8_t> datagram);

}  // namespace mv_formats

template <>
struct fmt::formatter<mv_formats::OscDecodeError> : fmt::formatter<std::string_view> {
    auto format(const mv_formats::OscDecodeError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(mv_formats::to_string(e), ctx);
    }
};
