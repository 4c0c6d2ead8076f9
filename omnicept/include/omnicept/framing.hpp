#pragma once

// One Omnicept message (a header and a body) in ZeroMQ frames, both ways:
// a single frame "u32le header length | header | body", or two frames of one
// multi-part message, header first.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "omnicept/client_error.hpp"
#include "omnicept/messages.hpp"

namespace omnicept {

// Message-type numbers the client itself uses.
inline constexpr int32_t kUnknownMessageType = -1;
inline constexpr int32_t kSessionControlSignal = 5;
inline constexpr int32_t kModuleControlSignal = 6;
inline constexpr int32_t kSubscriptionList = 24;
inline constexpr int32_t kSubscriptionResultList = 42;

// The name the client prints for a message type; "unknown" for −1 and for
// the numbers that are not message types.
std::string_view message_type_name(int32_t message_type);

// One message as sent or received.
struct RawMessage {
    int32_t message_type = 0;
    uint32_t message_version = 0;
    std::string message_version_ex;
    std::string sender;
    std::string destination;
    SensorInfo sensor;
    Bytes body;
};

enum class Framing : uint8_t {
    SingleFrame,  // one frame, the header's length first
    SplitFrames,  // a two-frame message, header then body
};

// The header of a message; sensor_info and its device_id are always present.
ProtoPackageDeclaration header_of(const RawMessage& message);
Bytes encode_header(const RawMessage& message);
// A record with an empty body; types outside 0–6 and 9–43 become −1.
ClientResult<RawMessage> decode_header(ByteView bytes);

struct FrameParts {
    ByteView header;
    ByteView body;
};
// The header and body of a single frame.
ClientResult<FrameParts> split_frame(ByteView frame);

// `socket` is a connected ZeroMQ socket owned by the caller, who also keeps
// other threads off it for the call.
ClientResult<void> send_message(void* socket, const RawMessage& message, Framing framing);
// Polls once; nothing when no message arrives within the time-out.
ClientResult<std::optional<RawMessage>> receive_message(void* socket, std::chrono::nanoseconds timeout,
                                                        Framing framing);

}  // namespace omnicept
