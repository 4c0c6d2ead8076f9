#pragma once

// The Omnicept runtime's Protocol Buffers messages (proto3 wire rules), the
// client's subscription records, and the codec: four messages are encoded,
// the header, control, subscription-result and sensor messages are decoded.
//
// A decode failure is an Error whose message is the whole text:
// "failed to decode Protobuf message: " then "Msg.field: " for every level the
// failure passed through, innermost first, then the cause.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "mv_base/result.hpp"

namespace omnicept {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// ---- header, session, subscription ----

struct ProtoSensorDeviceId {
    std::string id;
    std::string sub_id;
    friend bool operator==(const ProtoSensorDeviceId&, const ProtoSensorDeviceId&) = default;
};

struct ProtoSensorInfo {
    std::optional<ProtoSensorDeviceId> device_id;
    std::string location;
    friend bool operator==(const ProtoSensorInfo&, const ProtoSensorInfo&) = default;
};

struct ProtoPackageDeclaration {
    uint32_t message_type = 0;
    uint32_t message_version = 0;
    uint64_t message_length = 0;
    std::string sender;
    std::string destination;
    std::optional<ProtoSensorInfo> sensor_info;
    std::string message_version_ex;
    friend bool operator==(const ProtoPackageDeclaration&, const ProtoPackageDeclaration&) = default;
};

struct ProtoSessionControlSignal {
    int32_t signal = 0;
    std::string connection_name;
    std::string connection_id;
    std::string endpoint_uuid;
    std::string endpoint_in_uri;
    std::string endpoint_out_uri;
    std::string reason_for_rejection;
    std::vector<uint32_t> handshake_versions;
    std::string endpoint_abi_version;
    friend bool operator==(const ProtoSessionControlSignal&, const ProtoSessionControlSignal&) = default;
};

struct ProtoModuleControlSignal {
    int32_t signal = 0;
    friend bool operator==(const ProtoModuleControlSignal&, const ProtoModuleControlSignal&) = default;
};

struct ProtoSubscription {
    uint32_t message_type = 0;
    std::optional<ProtoSensorInfo> sensor_info;
    std::string sender;
    std::string version_semantic;
    friend bool operator==(const ProtoSubscription&, const ProtoSubscription&) = default;
};

struct ProtoSubscriptionList {
    std::vector<ProtoSubscription> subscriptions;
};

// `result` and `error` are read as the low 32 bits of their varints, so
// int32 and uint32 senders read the same.
struct ProtoSubscriptionResult {
    uint32_t result = 0;
    uint32_t error = 0;
    std::optional<ProtoSubscription> subscription;
};

struct ProtoSubscriptionResultList {
    std::vector<ProtoSubscriptionResult> subscription_results;
};

// ---- sensor data ----

// google.protobuf.Timestamp
struct Timestamp {
    int64_t seconds = 0;
    int32_t nanos = 0;
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct ProtoTimestamp {
    std::optional<Timestamp> system_time;
    std::optional<Timestamp> hardware_time;
    std::optional<Timestamp> omnicept_time;
    friend bool operator==(const ProtoTimestamp&, const ProtoTimestamp&) = default;
};

// ProtoEyeGaze, ProtoPupilPosition and ProtoImu3Axis share one shape; they
// stay distinct types because a decode error names the message.
struct ProtoXyz {
    float x = 0;
    float y = 0;
    float z = 0;
    friend bool operator==(const ProtoXyz&, const ProtoXyz&) = default;
};
struct ProtoEyeGaze : ProtoXyz {};
struct ProtoPupilPosition : ProtoXyz {};
struct ProtoImu3Axis : ProtoXyz {};

struct ProtoEyeTracking {
    std::optional<ProtoEyeGaze> left_gaze;
    float left_gaze_confidence = 0;
    std::optional<ProtoEyeGaze> right_gaze;
    float right_gaze_confidence = 0;
    std::optional<ProtoEyeGaze> combined_gaze;
    float combined_gaze_confidence = 0;
    float left_pupil_dilation = 0;
    float left_pupil_dilation_confidence = 0;
    float right_pupil_dilation = 0;
    float right_pupil_dilation_confidence = 0;
    std::optional<ProtoPupilPosition> left_pupil_position;
    float left_pupil_position_confidence = 0;
    std::optional<ProtoPupilPosition> right_pupil_position;
    float right_pupil_position_confidence = 0;
    float left_eye_openness = 0;
    float left_eye_openness_confidence = 0;
    float right_eye_openness = 0;
    float right_eye_openness_confidence = 0;
    std::optional<ProtoTimestamp> timestamp;
};

struct ProtoEyeTrackingFrame {
    std::vector<ProtoEyeTracking> data;
    std::optional<ProtoTimestamp> timestamp;
};

struct ProtoCameraImage {
    uint32_t format = 0;
    Bytes image_data;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t frame_number = 0;
    float fps = 0;
    std::optional<ProtoTimestamp> timestamp;
};

struct ProtoHeartRate {
    uint32_t rate = 0;
    std::optional<ProtoTimestamp> timestamp;
};

struct ProtoHeartRateFrame {
    std::vector<ProtoHeartRate> data;
    std::optional<ProtoTimestamp> timestamp;
};

struct ProtoHeartRateVariability {
    float sdnn = 0;
    float rmssd = 0;
    std::optional<ProtoTimestamp> timestamp;
};

struct ProtoImu {
    std::optional<ProtoImu3Axis> acc;
    std::optional<ProtoImu3Axis> gyro;
    std::optional<ProtoTimestamp> timestamp;
};

struct ProtoImuFrame {
    std::vector<ProtoImu> data;
    std::optional<ProtoTimestamp> timestamp;
};

struct ProtoPpg {
    std::vector<uint32_t> values;
    std::optional<ProtoTimestamp> timestamp;
};

struct ProtoPpgFrame {
    std::vector<ProtoPpg> data;
    std::vector<uint32_t> led_currents;
    std::optional<ProtoTimestamp> timestamp;
};

struct ProtoColor {
    float r = 0;
    float g = 0;
    float b = 0;
    float y = 0;
    friend bool operator==(const ProtoColor&, const ProtoColor&) = default;
};

struct ProtoEyeSceneColors {
    std::optional<ProtoColor> ambient;
    std::optional<ProtoColor> foveal;
};

struct ProtoSceneColor {
    std::optional<ProtoEyeSceneColors> left;
    std::optional<ProtoEyeSceneColors> right;
    std::optional<ProtoTimestamp> timestamp;
};

struct ProtoSceneColorFrame {
    std::vector<ProtoSceneColor> data;
    std::optional<ProtoTimestamp> timestamp;
};

struct ProtoVSync {
    std::optional<ProtoTimestamp> timestamp;
};

struct ProtoByteMessage {
    std::string id;
    std::string message;
};

struct ProtoCognitiveLoad {
    float cognitive_load = 0;
    float standard_deviation = 0;
    std::string data_state;
    std::optional<ProtoTimestamp> start_data_collect_time;
    std::optional<ProtoTimestamp> end_data_collect_time;
    std::optional<ProtoTimestamp> timestamp;
};

struct ProtoNDimArrayFloat {
    std::vector<uint32_t> shape;
    std::vector<float> values_flat;
};

struct ProtoCognitiveLoadInputFeature {
    std::string data_state;
    std::optional<ProtoTimestamp> start_data_collect_time;
    std::optional<ProtoTimestamp> end_data_collect_time;
    std::optional<ProtoNDimArrayFloat> features;
    uint32_t target_model = 0;
    std::optional<ProtoTimestamp> timestamp;
};

struct ProtoDataVaultResult {
    uint32_t result = 0;
    uint32_t error = 0;
    std::string session_id;
};

// ---- codec ----

// Exact-size encodings; a message whose fields are all defaults gives no bytes.
Bytes encode(const ProtoPackageDeclaration& message);
Bytes encode(const ProtoSessionControlSignal& message);
Bytes encode(const ProtoModuleControlSignal& message);
Bytes encode(const ProtoSubscriptionList& message);

// The whole byte string is one message. Defined for the header, the session
// and module control signals, the subscription result list and every sensor
// message above (the nested messages are decoded only inside their parents).
template <class Message>
mv_base::Result<Message> decode(ByteView bytes);

// ---- client records ----

struct SensorInfo {
    std::string id;
    std::string sub_id;
    std::string location;
    friend bool operator==(const SensorInfo&, const SensorInfo&) = default;
};

struct Subscription {
    SensorInfo sensor;
    std::string sender;
    std::string version_semantic;
    int32_t message_type = 0;
    friend bool operator==(const Subscription&, const Subscription&) = default;
};

enum class ApprovalState : uint8_t { Unknown = 0, Rejected = 1, Pending = 2, Approved = 3 };
std::string_view approval_state_name(ApprovalState state);

struct SubscriptionResult {
    Subscription subscription;
    ApprovalState state = ApprovalState::Unknown;
    uint8_t error = 0;  // 0 to 6; kept as a number
    friend bool operator==(const SubscriptionResult&, const SubscriptionResult&) = default;
};

// The numbers the message-type table defines: 0 to 6 and 9 to 43.
bool is_known_message_type(int64_t number);

ProtoSubscription to_proto_subscription(const Subscription& subscription);
SubscriptionResult from_proto_subscription_result(const ProtoSubscriptionResult& result);

}  // namespace omnicept

template <>
struct fmt::formatter<omnicept::ApprovalState> : fmt::formatter<std::string_view> {
    auto format(omnicept::ApprovalState s, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(omnicept::approval_state_name(s), ctx);
    }
};
