#pragma once

// The headset's own records inside control messages: its hello, the streams
// it offers and the streams it set up. Read leniently (unknown members
// skipped, missing ones defaulted, an array of values in declaration order
// accepted) and typed strictly; errors carry no position, because the
// message holding a record has been read whole before the record is built.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_formats/json.hpp"

namespace mv_link {

using Bytes16 = std::array<uint8_t, 16>;
using Bytes32 = std::array<uint8_t, 32>;

struct Capability {
    std::string name;
    std::string kind;
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    std::optional<float> fps;
    std::optional<uint16_t> schema;
    std::optional<std::string> engine;
    std::vector<std::string> codecs;
    bool operator==(const Capability&) const = default;
};

struct HeadsetHello {
    std::string proto;
    uint32_t v = 0;
    std::string name;
    std::string version;
    std::string sid;
    Bytes16 nonce_hs{};
    std::optional<std::string> paired_to;
    bool busy = false;
    std::vector<Capability> capabilities;
    bool operator==(const HeadsetHello&) const = default;
};

struct ConfiguredStream {
    std::string name;
    uint8_t channel = 0;
    std::string kind;
    std::string codec;
    uint8_t quality = 0;
    std::string region;
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    std::optional<float> fps;
    std::optional<uint16_t> schema;
    // Present, even empty, when the headset refused the stream.
    std::optional<std::string> error;

    bool refused() const { return error.has_value(); }
    bool operator==(const ConfiguredStream&) const = default;
};

// Two lower-case hexadecimal digits per byte, high four bits first.
std::string hex_lower(std::span<const uint8_t> bytes);
// Exactly 2N digits of either case; otherwise "expected N hex-encoded bytes".
mv_base::Result<std::vector<uint8_t>> hex_bytes(std::string_view text, size_t count);

mv_base::Result<HeadsetHello> headset_hello_from_json(const mv_formats::JsonValue& value);
mv_base::Result<Capability> capability_from_json(const mv_formats::JsonValue& value);
mv_base::Result<ConfiguredStream> configured_stream_from_json(const mv_formats::JsonValue& value);

mv_base::Result<std::vector<Capability>> collect_capability_list(const mv_formats::JsonValue& value);
mv_base::Result<std::vector<ConfiguredStream>> collect_configured_stream_list(const mv_formats::JsonValue& value);
mv_base::Result<std::vector<std::string>> collect_string_list(const mv_formats::JsonValue& value);

// Member conversions shared with the message reader; every error is
// position-free, with the expected texts "a string", "u32", "u16", "u8",
// "f32", "a boolean" and "a sequence".
namespace read {
mv_base::Result<std::string> text(const mv_formats::JsonValue& value);
mv_base::Result<std::optional<std::string>> optional_text(const mv_formats::JsonValue& value);
mv_base::Result<uint64_t> unsigned_up_to(const mv_formats::JsonValue& value, uint64_t max, std::string_view expected);
mv_base::Result<float> f32(const mv_formats::JsonValue& value);
mv_base::Result<bool> boolean(const mv_formats::JsonValue& value);
template <size_t N>
mv_base::Result<std::array<uint8_t, N>> fixed_bytes(const mv_formats::JsonValue& value);
}  // namespace read

}  // namespace mv_link
