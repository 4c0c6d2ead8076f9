#pragma once

// Constants of the MV Link protocol that both ends agree on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mv_link {

inline constexpr std::string_view kProtocolName = "mv-link";
inline constexpr uint32_t kProtocolVersion = 1;
// TCP control connection and UDP frames share the headset's port.
inline constexpr uint16_t kDefaultPort = 6868;

// Where discovery looks first: the headset's fixed IPv4 address on its dongle
// link, and the host name it announces on the local network. The settings'
// help text quotes both, so they are written once, here.
inline constexpr std::array<uint8_t, 4> kDongleLinkAddress = {192, 168, 7, 1};
inline constexpr std::string_view kDongleLinkAddressText = "192.168.7.1";
inline constexpr std::string_view kHeadsetHostName = "steamframe.local";

// UDP frames: a 32-byte common header, then a sub-header fixed by the kind.
inline constexpr std::array<uint8_t, 2> kFrameMagic = {'V', 'M'};
inline constexpr uint8_t kFrameVersion = 1;
inline constexpr size_t kFrameHeaderSize = 32;
// The largest frame either side builds.
inline constexpr size_t kMaxFrameBytes = 1400;
inline constexpr size_t kFrameFragHeaderSize = 48;
// Payload of every camera-frame fragment but the last.
inline constexpr size_t kFragmentBytes = kMaxFrameBytes - kFrameFragHeaderSize;
static_assert(kFragmentBytes == 1352);
// Flag bit of a fragment carried into its reassembled frame.
inline constexpr uint8_t kFragFlagBit2 = 4;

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
