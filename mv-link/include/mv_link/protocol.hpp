#pragma once

// Constants of the MV Link protocol that both ends agree on.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mv_link {

inline constexpr std::string_view kProtocolName = "mv-link";
inline constexpr uint32_t kProtocolVersion = 1;
// TCP control connection and UDP frames share the headset's port.
inline constexpr uint16_t kDefaultPort = 6868;

// A control record: u32 little-endian payload length, one kind byte, payload.
inline constexpr size_t kControlHeaderSize = 5;
inline constexpr uint8_t kControlKindJson = 0;
inline constexpr uint8_t kControlKindBinary = 1;
inline constexpr uint64_t kControlJsonLimit = 65536;
inline constexpr uint64_t kControlOtherLimit = 16u * 1024 * 1024;
inline constexpr size_t kControlReceiveChunk = 8192;

// The largest payload a record of `kind` may carry; equal is allowed.
constexpr uint64_t control_limit(uint8_t kind) {
    return kind == kControlKindJson ? kControlJsonLimit : kControlOtherLimit;
}

}  // namespace mv_link
