/*
 * Turns raw message bodies into the typed values that clients read, and handles the control and
 * subscription bodies. decode_typed picks a wire struct and a typed struct by message number,
 * decode_as parses the body, and a convert overload builds the result. Conversion resolves absent
 * sub-messages to defaults, clocks to microseconds and unlisted codes to 0, so consumers meet no
 * optionals from the wire format. Parse failures come back as Serialization errors that name the
 * message.
 */
#include "omnicept/typed.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace omnicept {
namespace {

// Gives whole microseconds, with 0 for an absent time. Two seconds and 1,999 nanoseconds become
// 2,000,000 + 1 = 2,000,001.
int64_t micros(const std::optional<Timestamp>& t) {
    if (!t) return 0;
    // Integer division truncates toward zero, as the clocks are defined. A time
    // beyond ±292,000 years does not fit: it saturates instead of overflowing.
    int64_t us = 0;
    // A product that overflows has the sign of the seconds, so the matching end of the range is
    // chosen beforehand.
    const int64_t limit = t->seconds < 0 ? INT64_MIN : INT64_MAX;
    if (__builtin_mul_overflow(t->seconds, int64_t{1'000'000}, &us)) return limit;
    // The sum can overflow only when both terms have the same sign, so the sign of nanos tells
    // which end to saturate to.
    if (__builtin_add_overflow(us, int64_t{t->nanos / 1000}, &us)) return t->nanos < 0 ? INT64_MIN : INT64_MAX;
    return us;
}

// A missing timestamp and a missing single clock both read as 0; the result does not tell them
// apart from a real time of zero.
Timestamps times(const std::optional<ProtoTimestamp>& t) {
    if (!t) return {};
    return {micros(t->system_time), micros(t->hardware_time), micros(t->omnicept_time)};
}

// Works for any optional message with x, y and z, which covers gaze directions as well as the IMU
// axes.
template <class V>
Vec3 vec3(const std::optional<V>& v) {
    return v ? Vec3{v->x, v->y, v->z} : Vec3{};
}

// Drops the z that the wire message also carries.
Vec2 vec2(const std::optional<ProtoPupilPosition>& v) { return v ? Vec2{v->x, v->y} : Vec2{}; }

Color color(const std::optional<ProtoColor>& c) { return c ? Color{c->r, c->g, c->b, c->y} : Color{}; }

EyeSceneColors scene_colors(const std::optional<ProtoEyeSceneColors>& c) {
    if (!c) return {};
    return {color(c->ambient), color(c->foveal)};
}

// All convert overloads take the wire message by non-const reference so that they may move its
// buffers out; the caller must not use those members afterwards. The sensor comes from the
// enclosing RawMessage, as the body does not contain it.
HeartRate convert(ProtoHeartRate& m, const SensorInfo& sensor) {
    return {sensor, times(m.timestamp), m.rate};
}

HeartRateFrame convert(ProtoHeartRateFrame& m, const SensorInfo& sensor) {
    // Positional initialization: the empty braces stand for data, which the loop fills. Reordering
    // the members of the frame struct would break this line.
    HeartRateFrame out{sensor, {}, times(m.timestamp)};
    out.data.reserve(m.data.size());
    // Every sample receives the sensor of the frame but keeps its own timestamp. The overload for
    // the element must be declared above its frame overload.
    for (auto& e : m.data) out.data.push_back(convert(e, sensor));
    return out;
}

EyeTracking convert(ProtoEyeTracking& m, const SensorInfo& sensor) {
    EyeTracking e;
    e.sensor = sensor;
    e.timestamp = times(m.timestamp);
    e.left_gaze = vec3(m.left_gaze);
    e.left_gaze_confidence = m.left_gaze_confidence;
    e.right_gaze = vec3(m.right_gaze);
    e.right_gaze_confidence = m.right_gaze_confidence;
    e.combined_gaze = vec3(m.combined_gaze);
    e.combined_gaze_confidence = m.combined_gaze_confidence;
    e.left_pupil_dilation = m.left_pupil_dilation;
    e.left_pupil_dilation_confidence = m.left_pupil_dilation_confidence;
    e.right_pupil_dilation = m.right_pupil_dilation;
    e.right_pupil_dilation_confidence = m.right_pupil_dilation_confidence;
    // Pupil positions go through vec2 and gazes through vec3; the other values are plain numbers
    // copied as they are.
    e.left_pupil_position = vec2(m.left_pupil_position);
    e.left_pupil_position_confidence = m.left_pupil_position_confidence;
    e.right_pupil_position = vec2(m.right_pupil_position);
    e.right_pupil_position_confidence = m.right_pupil_position_confidence;
    e.left_eye_openness = m.left_eye_openness;
    e.left_eye_openness_confidence = m.left_eye_openness_confidence;
    e.right_eye_openness = m.right_eye_openness;
    e.right_eye_openness_confidence = m.right_eye_openness_confidence;
    return e;
}

EyeTrackingFrame convert(ProtoEyeTrackingFrame& m, const SensorInfo& sensor) {
    EyeTrackingFrame out{sensor, {}, times(m.timestamp)};
    out.data.reserve(m.data.size());
    for (auto& e : m.data) out.data.push_back(convert(e, sensor));
    return out;
}

// This typed form has neither sensor nor timestamp, so the sensor argument exists only to fit the
// call in decode_as.
ByteMessage convert(ProtoByteMessage& m, const SensorInfo&) { return {std::move(m.id), std::move(m.message)}; }

PPG convert(ProtoPpg& m, const SensorInfo& sensor) { return {sensor, times(m.timestamp), std::move(m.values)}; }

PPGFrame convert(ProtoPpgFrame& m, const SensorInfo& sensor) {
    // led_currents sits between data and the timestamp in this frame, unlike in the others.
    PPGFrame out{sensor, {}, std::move(m.led_currents), times(m.timestamp)};
    out.data.reserve(m.data.size());
    for (auto& e : m.data) out.data.push_back(convert(e, sensor));
    return out;
}

CognitiveLoad convert(ProtoCognitiveLoad& m, const SensorInfo& sensor) {
    // The order follows the members of CognitiveLoad. The three timestamps have the same type, so
    // the compiler would not notice if two were swapped.
    return {sensor,
            times(m.timestamp),
            m.cognitive_load,
            m.standard_deviation,
            std::move(m.data_state),
            times(m.start_data_collect_time),
            times(m.end_data_collect_time)};
}

CognitiveLoadInputFeature convert(ProtoCognitiveLoadInputFeature& m, const SensorInfo& sensor) {
    CognitiveLoadInputFeature out;
    out.sensor = sensor;
    out.timestamp = times(m.timestamp);
    out.data_state = std::move(m.data_state);
    out.start_data_collect_time = times(m.start_data_collect_time);
    out.end_data_collect_time = times(m.end_data_collect_time);
    // Moves shape and values together. Without features on the wire, the default-constructed ones
    // remain.
    if (m.features) out.features = {std::move(m.features->shape), std::move(m.features->values_flat)};
    // Only models 1 and 2 are passed on; a 3 becomes 0.
    out.target_model = m.target_model == 1 || m.target_model == 2 ? m.target_model : 0;
    return out;
}

VSync convert(ProtoVSync& m, const SensorInfo& sensor) { return {sensor, times(m.timestamp)}; }

SceneColor convert(ProtoSceneColor& m, const SensorInfo& sensor) {
    return {sensor, times(m.timestamp), scene_colors(m.left), scene_colors(m.right)};
}

SceneColorFrame convert(ProtoSceneColorFrame& m, const SensorInfo& sensor) {
    SceneColorFrame out{sensor, {}, times(m.timestamp)};
    out.data.reserve(m.data.size());
    for (auto& e : m.data) out.data.push_back(convert(e, sensor));
    return out;
}

// Results above 5 and errors above 7 become 0, each independently of the other.
DataVaultResult convert(ProtoDataVaultResult& m, const SensorInfo&) {
    return {std::move(m.session_id), m.result <= 5 ? m.result : 0, m.error <= 7 ? m.error : 0};
}

HeartRateVariability convert(ProtoHeartRateVariability& m, const SensorInfo& sensor) {
    return {sensor, times(m.timestamp), m.sdnn, m.rmssd};
}

CameraImage convert(ProtoCameraImage& m, const SensorInfo& sensor) {
    CameraImage out;
    out.sensor = sensor;
    out.timestamp = times(m.timestamp);
    // Moved because an image can be large and the wire message is discarded right after the
    // conversion.
    out.image_data = std::move(m.image_data);
    out.width = m.width;
    out.height = m.height;
    out.frame_number = m.frame_number;
    out.fps = m.fps;
    // Keeps 1 to 9 and 100. A format of 10 or 99 becomes 0.
    out.format = (m.format >= 1 && m.format <= 9) || m.format == 100 ? m.format : 0;
    return out;
}

IMU convert(ProtoImu& m, const SensorInfo& sensor) {
    return {sensor, times(m.timestamp), vec3(m.acc), vec3(m.gyro)};
}

IMUFrame convert(ProtoImuFrame& m, const SensorInfo& sensor) {
    IMUFrame out{sensor, {}, times(m.timestamp)};
    out.data.reserve(m.data.size());
    for (auto& e : m.data) out.data.push_back(convert(e, sensor));
    return out;
}

// Parses the body as Proto, converts it and wraps it as a shared immutable Typed. name is used
// only in the error text.
template <class Proto, class Typed>
ClientResult<std::optional<TypedValue>> decode_as(const RawMessage& message, const char* name) {
    auto decoded = decode<Proto>(message.body);
    if (!decoded)
        return ClientError{ClientErrorKind::Serialization,
                           fmt::format("could not parse {}: {}", name, decoded.error().message())};
    // decoded is a non-const local because convert moves parts out of it; nothing reads it after
    // this line.
    std::shared_ptr<const Typed> value = std::make_shared<const Typed>(convert(*decoded, message.sensor));
    return std::optional<TypedValue>(TypedValue(std::move(value)));
}

}  // namespace

// Has three outcomes: a typed value, an error for a body that does not parse, or a successful but
// empty optional for a number without a case. Callers must therefore check the optional as well as
// the result. Each case has to pair a wire type that decode is instantiated for with the typed
// struct its convert returns.
ClientResult<std::optional<TypedValue>> decode_typed(const RawMessage& message) {
    switch (message.message_type) {
    case 3: return decode_as<ProtoHeartRate, HeartRate>(message, "HeartRate");
    case 4: return decode_as<ProtoHeartRateFrame, HeartRateFrame>(message, "HeartRateFrame");
    case 9: return decode_as<ProtoEyeTracking, EyeTracking>(message, "EyeTracking");
    case 10: return decode_as<ProtoEyeTrackingFrame, EyeTrackingFrame>(message, "EyeTrackingFrame");
    case 16: return decode_as<ProtoByteMessage, ByteMessage>(message, "ByteMessage");
    case 17: return decode_as<ProtoPpg, PPG>(message, "PPG");
    case 18: return decode_as<ProtoPpgFrame, PPGFrame>(message, "PPGFrame");
    case 21: return decode_as<ProtoCognitiveLoad, CognitiveLoad>(message, "CognitiveLoad");
    case 22:
        return decode_as<ProtoCognitiveLoadInputFeature, CognitiveLoadInputFeature>(message,
                                                                                    "CognitiveLoadInputFeature");
    case 28: return decode_as<ProtoVSync, VSync>(message, "VSync");
    case 29: return decode_as<ProtoSceneColor, SceneColor>(message, "SceneColor");
    case 30: return decode_as<ProtoSceneColorFrame, SceneColorFrame>(message, "SceneColorFrame");
    case 32: return decode_as<ProtoDataVaultResult, DataVaultResult>(message, "DataVaultResult");
    case 36: return decode_as<ProtoHeartRateVariability, HeartRateVariability>(message, "HeartRateVariability");
    case 37: return decode_as<ProtoCameraImage, CameraImage>(message, "CameraImage");
    case 38: return decode_as<ProtoImu, IMU>(message, "IMU");
    case 39: return decode_as<ProtoImuFrame, IMUFrame>(message, "IMUFrame");
    // The body is not looked at here, so an unlisted type cannot fail.
    default: return std::optional<TypedValue>{};
    }
}

// Returns the signal if it is 10, 20, 30 or 40 and 0 for anything else, so 25 is a success with
// value 0, not an error.
ClientResult<int32_t> decode_module_control(ByteView body) {
    auto decoded = decode<ProtoModuleControlSignal>(body);
    if (!decoded)
        return ClientError{ClientErrorKind::Serialization,
                           fmt::format("could not parse ModuleControlSignal: {}", decoded.error().message())};
    const int32_t signal = decoded->signal;
    return signal == 10 || signal == 20 || signal == 30 || signal == 40 ? signal : 0;
}

// Keeps the order and any duplicates of the input; an empty vector encodes to an empty buffer.
Bytes encode_subscription_list(const std::vector<Subscription>& subscriptions) {
    ProtoSubscriptionList list;
    list.subscriptions.reserve(subscriptions.size());
    for (const auto& s : subscriptions) list.subscriptions.push_back(to_proto_subscription(s));
    return encode(list);
}

// Yields one entry per wire result, in the same order. A rejected subscription is an entry with
// its own state and error; ClientError is returned only when the body itself cannot be parsed.
ClientResult<std::vector<SubscriptionResult>> decode_subscription_results(ByteView body) {
    auto decoded = decode<ProtoSubscriptionResultList>(body);
    if (!decoded)
        return ClientError{ClientErrorKind::Serialization,
                           fmt::format("could not parse SubscriptionResultList: {}", decoded.error().message())};
    std::vector<SubscriptionResult> out;
    out.reserve(decoded->subscription_results.size());
    for (const auto& r : decoded->subscription_results) out.push_back(from_proto_subscription_result(r));
    return out;
}

}  // namespace omnicept
