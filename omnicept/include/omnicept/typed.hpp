/*
 * Received data messages are held here as plain structs behind a shared, read-only handle. The
 * client passes a raw message to decode_typed, and the TypedValue that comes back goes to the
 * listener registered under the number message_type() gives. That number is the held struct's
 * kMessageType, so the constants tie the wire numbers to listener lookup. A new data type
 * therefore needs a struct with its own kMessageType, an entry in Variant and support in
 * decode_typed. Module control signals and subscription answers do not pass through TypedValue;
 * they have their own decode functions.
 */
#pragma once

// Typed values: a received data body decoded by its message type into an
// immutable value, shared between listeners without copying.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "omnicept/client_error.hpp"
#include "omnicept/framing.hpp"
#include "omnicept/messages.hpp"

namespace omnicept {

// Microseconds of the three clocks; 0 for a clock the message did not carry.
struct Timestamps {
    // The wire form has seconds and nanoseconds, so 2 s and 5000 ns correspond to 2000005 here. A
    // clock that really reads 0 cannot be told from an absent one.
    int64_t system_time = 0;
    int64_t hardware_time = 0;
    int64_t omnicept_time = 0;
    friend bool operator==(const Timestamps&, const Timestamps&) = default;
};

struct Vec3 {
    float x = 0;
    float y = 0;
    float z = 0;
    friend bool operator==(const Vec3&, const Vec3&) = default;
};

// Used for pupil positions. The wire message ProtoPupilPosition also has a z, which has no place
// here.
struct Vec2 {
    float x = 0;
    float y = 0;
    friend bool operator==(const Vec2&, const Vec2&) = default;
};

struct Color {
    float r = 0;
    float g = 0;
    float b = 0;
    float y = 0;
    friend bool operator==(const Color&, const Color&) = default;
};

// Also the element type of HeartRateFrame, so a reading inside a frame has sensor and timestamp
// fields of its own beside those of the frame.
struct HeartRate {
    static constexpr int32_t kMessageType = 3;
    SensorInfo sensor;
    Timestamps timestamp;
    uint32_t rate = 0;
};

struct HeartRateFrame {
    static constexpr int32_t kMessageType = 4;
    SensorInfo sensor;
    std::vector<HeartRate> data;
    Timestamps timestamp;
};

struct EyeTracking {
    static constexpr int32_t kMessageType = 9;
    SensorInfo sensor;
    Timestamps timestamp;
    // The vectors are plain values where the wire message has optionals, so the struct cannot say
    // that a gaze was absent; a zero vector has to be read together with its confidence.
    Vec3 left_gaze;
    float left_gaze_confidence = 0;
    Vec3 right_gaze;
    float right_gaze_confidence = 0;
    Vec3 combined_gaze;
    float combined_gaze_confidence = 0;
    float left_pupil_dilation = 0;
    float left_pupil_dilation_confidence = 0;
    float right_pupil_dilation = 0;
    float right_pupil_dilation_confidence = 0;
    Vec2 left_pupil_position;
    float left_pupil_position_confidence = 0;
    Vec2 right_pupil_position;
    float right_pupil_position_confidence = 0;
    float left_eye_openness = 0;
    float left_eye_openness_confidence = 0;
    float right_eye_openness = 0;
    float right_eye_openness_confidence = 0;
};

struct EyeTrackingFrame {
    static constexpr int32_t kMessageType = 10;
    SensorInfo sensor;
    std::vector<EyeTracking> data;
    Timestamps timestamp;
};

// Has neither sensor nor timestamp, as its wire message has no timestamp field. Code that is
// generic over the held types cannot count on those two members; DataVaultResult lacks them too.
struct ByteMessage {
    static constexpr int32_t kMessageType = 16;
    std::string id;
    std::string message;
};

struct PPG {
    static constexpr int32_t kMessageType = 17;
    SensorInfo sensor;
    Timestamps timestamp;
    std::vector<uint32_t> values;
};

struct PPGFrame {
    static constexpr int32_t kMessageType = 18;
    SensorInfo sensor;
    std::vector<PPG> data;
    std::vector<uint32_t> led_currents;
    Timestamps timestamp;
};

struct CognitiveLoad {
    static constexpr int32_t kMessageType = 21;
    SensorInfo sensor;
    Timestamps timestamp;
    float cognitive_load = 0;
    float standard_deviation = 0;
    std::string data_state;
    Timestamps start_data_collect_time;
    Timestamps end_data_collect_time;
};

// The two vectors are independent members: the type does not tie the length of values_flat to
// shape. It has no kMessageType because it is a part of CognitiveLoadInputFeature and never a
// TypedValue alternative.
struct NDimArrayFloat {
    std::vector<uint32_t> shape;
    std::vector<float> values_flat;
};

struct CognitiveLoadInputFeature {
    static constexpr int32_t kMessageType = 22;
    SensorInfo sensor;
    Timestamps timestamp;
    std::string data_state;
    Timestamps start_data_collect_time;
    Timestamps end_data_collect_time;
    NDimArrayFloat features;
    uint32_t target_model = 0;  // 1 or 2; 0 for any other code
};

struct VSync {
    static constexpr int32_t kMessageType = 28;
    SensorInfo sensor;
    Timestamps timestamp;
};

struct EyeSceneColors {
    Color ambient;
    Color foveal;
};

struct SceneColor {
    static constexpr int32_t kMessageType = 29;
    SensorInfo sensor;
    Timestamps timestamp;
    EyeSceneColors left;
    EyeSceneColors right;
};

struct SceneColorFrame {
    static constexpr int32_t kMessageType = 30;
    SensorInfo sensor;
    std::vector<SceneColor> data;
    Timestamps timestamp;
};

struct DataVaultResult {
    static constexpr int32_t kMessageType = 32;
    std::string session_id;
    uint32_t result = 0;  // 0 to 5; 0 for any other code
    uint32_t error = 0;   // 0 to 7; 0 for any other code
};

struct HeartRateVariability {
    static constexpr int32_t kMessageType = 36;
    SensorInfo sensor;
    Timestamps timestamp;
    float sdnn = 0;
    float rmssd = 0;
};

struct CameraImage {
    static constexpr int32_t kMessageType = 37;
    SensorInfo sensor;
    Timestamps timestamp;
    // The bytes are owned by this struct, and listeners that share the TypedValue read the same
    // buffer instead of copying the image.
    Bytes image_data;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t frame_number = 0;
    float fps = 0;
    uint32_t format = 0;  // 1 to 9 or 100; 0 for any other code
};

struct IMU {
    static constexpr int32_t kMessageType = 38;
    SensorInfo sensor;
    Timestamps timestamp;
    Vec3 acc;
    Vec3 gyro;
};

struct IMUFrame {
    static constexpr int32_t kMessageType = 39;
    SensorInfo sensor;
    std::vector<IMU> data;
    Timestamps timestamp;
};

// One decoded data message. Copying it copies a reference, never the value.
class TypedValue {
public:
    using Variant = std::variant<std::shared_ptr<const HeartRate>, std::shared_ptr<const HeartRateFrame>,
                                 std::shared_ptr<const EyeTracking>, std::shared_ptr<const EyeTrackingFrame>,
                                 std::shared_ptr<const ByteMessage>, std::shared_ptr<const PPG>,
                                 std::shared_ptr<const PPGFrame>, std::shared_ptr<const CognitiveLoad>,
                                 std::shared_ptr<const CognitiveLoadInputFeature>, std::shared_ptr<const VSync>,
                                 std::shared_ptr<const SceneColor>, std::shared_ptr<const SceneColorFrame>,
                                 std::shared_ptr<const DataVaultResult>, std::shared_ptr<const HeartRateVariability>,
                                 std::shared_ptr<const CameraImage>, std::shared_ptr<const IMU>,
                                 std::shared_ptr<const IMUFrame>>;

    // T is deduced from a pointer to const, so a shared_ptr<HeartRate> does not match and has to
    // be converted to shared_ptr<const HeartRate> first. The pointer is not checked: a null one is
    // stored as it is.
    template <class T>
    explicit TypedValue(std::shared_ptr<const T> value) : m_value(std::move(value)) {}

    // The value when it is a T, else null.
    template <class T>
    const T* get() const {
        // Lookup by type needs T to occur exactly once in Variant; a type that is not listed there
        // is a compile error, not a null result. The returned pointer is borrowed and lasts only
        // while some shared reference to the value exists.
        const auto* p = std::get_if<std::shared_ptr<const T>>(&m_value);
        return p ? p->get() : nullptr;
    }
    // A shared reference to the value when it is a T, else null.
    template <class T>
    std::shared_ptr<const T> share() const {
        // Use this instead of get() to keep the value after the TypedValue itself is gone, for
        // instance when a listener passes it on to another thread.
        const auto* p = std::get_if<std::shared_ptr<const T>>(&m_value);
        return p ? *p : nullptr;
    }
    template <class T>
    bool is() const {
        // Tests the alternative, not the pointer: after a move, or when built from null, this can
        // be true while get() returns null.
        return std::holds_alternative<std::shared_ptr<const T>>(m_value);
    }

    // The pointer is used only inside decltype, which evaluates nothing, so this works even when
    // the held pointer is null. A held PPG, for example, gives 17.
    int32_t message_type() const {
        return std::visit([](const auto& p) { return std::remove_cvref_t<decltype(*p)>::kMessageType; }, m_value);
    }
    const Variant& value() const { return m_value; }

private:
    Variant m_value;
};

// The body decoded by the record's message type; nothing for a type the
// client does not decode (control messages included).
ClientResult<std::optional<TypedValue>> decode_typed(const RawMessage& message);

// The module signal: 10, 20, 30 or 40; 0 for any other code.
ClientResult<int32_t> decode_module_control(ByteView body);

// The body of message type 24.
Bytes encode_subscription_list(const std::vector<Subscription>& subscriptions);

// Decodes the runtime's answer to the list made by encode_subscription_list. The client's
// dispatch_step drops the message when this returns an error, so the results listener is then not
// called.
ClientResult<std::vector<SubscriptionResult>> decode_subscription_results(ByteView body);

}  // namespace omnicept
