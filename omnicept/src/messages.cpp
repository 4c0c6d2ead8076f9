/*
 * Converts message structs to and from Protocol Buffers wire bytes without generated code. On the
 * way in, decode runs wire::merge_until over a Reader, and the merge_field overloads map each tag
 * to a struct member. On the way out, encoded_size measures a message and the matching write fills
 * a buffer of that size, so each such pair must agree field for field. The last part translates
 * subscription records between the client's plain structs and the optional-laden wire structs,
 * replacing numbers outside the known ranges. Nothing is shared between calls; each one works on
 * its own Reader, Writer and message.
 */
#include "omnicept/messages.hpp"

#include <cassert>

#include "wire.hpp"

namespace omnicept {
namespace wire {

// The switch has no default, so a compiler that warns on unhandled enumerators can point at a
// newly added one. A value outside the six cases, such as 6 or 7 from the three type bits of a
// key, drops out of the switch and yields "?".
const char* wire_type_name(WireType type) {
    switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "?";
}

// Each decoded message's fields by tag; an undefined tag is skipped.
#define MV_FIELD(tag, Msg, member) \
    case tag: return at(read(r, w, m.member), r, #Msg "." #member)

// One signature for all field decoders. The parameter names matter: MV_FIELD expands to code that
// uses r, w and m directly, so renaming one here breaks every case line.
#define MV_MESSAGE(Msg) bool merge_field(Reader& r, Msg& m, uint32_t tag, WireType w)

// Every overload is declared before the first body, so a message can contain another one whose
// decoder is defined further down. A new message type needs a line here as well as its definition.
MV_MESSAGE(ProtoSensorDeviceId);
MV_MESSAGE(ProtoSensorInfo);
MV_MESSAGE(ProtoPackageDeclaration);
MV_MESSAGE(ProtoSessionControlSignal);
MV_MESSAGE(ProtoModuleControlSignal);
MV_MESSAGE(ProtoSubscription);
MV_MESSAGE(ProtoSubscriptionResult);
MV_MESSAGE(ProtoSubscriptionResultList);
MV_MESSAGE(Timestamp);
MV_MESSAGE(ProtoTimestamp);
MV_MESSAGE(ProtoEyeGaze);
MV_MESSAGE(ProtoPupilPosition);
MV_MESSAGE(ProtoImu3Axis);
MV_MESSAGE(ProtoEyeTracking);
MV_MESSAGE(ProtoEyeTrackingFrame);
MV_MESSAGE(ProtoCameraImage);
MV_MESSAGE(ProtoHeartRate);
MV_MESSAGE(ProtoHeartRateFrame);
MV_MESSAGE(ProtoHeartRateVariability);
MV_MESSAGE(ProtoImu);
MV_MESSAGE(ProtoImuFrame);
MV_MESSAGE(ProtoPpg);
MV_MESSAGE(ProtoPpgFrame);
MV_MESSAGE(ProtoColor);
MV_MESSAGE(ProtoEyeSceneColors);
MV_MESSAGE(ProtoSceneColor);
MV_MESSAGE(ProtoSceneColorFrame);
MV_MESSAGE(ProtoVSync);
MV_MESSAGE(ProtoByteMessage);
MV_MESSAGE(ProtoCognitiveLoad);
MV_MESSAGE(ProtoNDimArrayFloat);
MV_MESSAGE(ProtoCognitiveLoadInputFeature);
MV_MESSAGE(ProtoDataVaultResult);

// The pattern for all decoders below: the tag picks a member, the overload of read for that
// member's type consumes the value, and the text "ProtoSensorDeviceId.id" goes to at along with
// the outcome. The bool result reports whether decoding may go on.
MV_MESSAGE(ProtoSensorDeviceId) {
    switch (tag) {
        MV_FIELD(1, ProtoSensorDeviceId, id);
        MV_FIELD(2, ProtoSensorDeviceId, sub_id);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoSensorInfo) {
    switch (tag) {
        // device_id is itself a message held in an optional, so its absence on the wire stays
        // distinguishable from an empty one.
        MV_FIELD(1, ProtoSensorInfo, device_id);
        MV_FIELD(2, ProtoSensorInfo, location);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoPackageDeclaration) {
    switch (tag) {
        MV_FIELD(1, ProtoPackageDeclaration, message_type);
        MV_FIELD(2, ProtoPackageDeclaration, message_version);
        MV_FIELD(3, ProtoPackageDeclaration, message_length);
        MV_FIELD(4, ProtoPackageDeclaration, sender);
        MV_FIELD(5, ProtoPackageDeclaration, destination);
        MV_FIELD(6, ProtoPackageDeclaration, sensor_info);
        // Tags 2 and 7 are separate version fields with separate members. Neither is derived from
        // the other here.
        MV_FIELD(7, ProtoPackageDeclaration, message_version_ex);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoSessionControlSignal) {
    switch (tag) {
        MV_FIELD(1, ProtoSessionControlSignal, signal);
        MV_FIELD(2, ProtoSessionControlSignal, connection_name);
        MV_FIELD(3, ProtoSessionControlSignal, connection_id);
        MV_FIELD(4, ProtoSessionControlSignal, endpoint_uuid);
        MV_FIELD(5, ProtoSessionControlSignal, endpoint_in_uri);
        MV_FIELD(6, ProtoSessionControlSignal, endpoint_out_uri);
        // The numbering jumps from 6 to 8 and from 8 to 10. Tags 7 and 9 have no member, so a peer
        // that sends them has them skipped by the default branch.
        MV_FIELD(8, ProtoSessionControlSignal, reason_for_rejection);
        // A list of numbers; the encoder below sends it packed, as one length-delimited field
        // holding all the varints.
        MV_FIELD(10, ProtoSessionControlSignal, handshake_versions);
        MV_FIELD(11, ProtoSessionControlSignal, endpoint_abi_version);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoModuleControlSignal) {
    switch (tag) {
        MV_FIELD(1, ProtoModuleControlSignal, signal);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoSubscription) {
    switch (tag) {
        // The number is stored as it arrives. Mapping unknown types to -1 happens later, in
        // from_proto_subscription_result.
        MV_FIELD(1, ProtoSubscription, message_type);
        MV_FIELD(2, ProtoSubscription, sensor_info);
        MV_FIELD(3, ProtoSubscription, sender);
        MV_FIELD(4, ProtoSubscription, version_semantic);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoSubscriptionResult) {
    switch (tag) {
        // result and error are kept raw here too; their ranges are applied in
        // from_proto_subscription_result.
        MV_FIELD(1, ProtoSubscriptionResult, result);
        MV_FIELD(2, ProtoSubscriptionResult, error);
        MV_FIELD(3, ProtoSubscriptionResult, subscription);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoSubscriptionResultList) {
    switch (tag) {
        // Tag 1 occurs once per result, and the results end up in the vector that
        // decode_subscription_results walks.
        MV_FIELD(1, ProtoSubscriptionResultList, subscription_results);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(Timestamp) {
    switch (tag) {
        MV_FIELD(1, Timestamp, seconds);
        MV_FIELD(2, Timestamp, nanos);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoTimestamp) {
    switch (tag) {
        // Three independent clocks, each an optional Timestamp. A missing one is later turned into
        // 0 microseconds by micros in typed.cpp.
        MV_FIELD(1, ProtoTimestamp, system_time);
        MV_FIELD(2, ProtoTimestamp, hardware_time);
        MV_FIELD(3, ProtoTimestamp, omnicept_time);
    default: return r.skip(tag, w);
    }
}

// Stamps out a decoder for a message whose members are x, y and z under tags 1, 2 and 3. It relies
// on MV_MESSAGE and MV_FIELD still being defined, so it has to stay above their #undef lines.
#define MV_XYZ(Msg)                 \
    MV_MESSAGE(Msg) {               \
        switch (tag) {              \
            MV_FIELD(1, Msg, x);    \
            MV_FIELD(2, Msg, y);    \
            MV_FIELD(3, Msg, z);    \
        default: return r.skip(tag, w); \
        }                           \
    }
// The pupil position is decoded with its z as well, although the typed form built by vec2 keeps
// only x and y.
MV_XYZ(ProtoEyeGaze)
MV_XYZ(ProtoPupilPosition)
MV_XYZ(ProtoImu3Axis)
#undef MV_XYZ

MV_MESSAGE(ProtoEyeTracking) {
    // The tags are sparse: 7 to 12, 21 to 24 and 29 to 99 have no member and are skipped. Each
    // measurement is paired with a confidence under the next tag, so a slip of one would swap a
    // value with its confidence.
    switch (tag) {
        MV_FIELD(1, ProtoEyeTracking, left_gaze);
        MV_FIELD(2, ProtoEyeTracking, left_gaze_confidence);
        MV_FIELD(3, ProtoEyeTracking, right_gaze);
        MV_FIELD(4, ProtoEyeTracking, right_gaze_confidence);
        MV_FIELD(5, ProtoEyeTracking, combined_gaze);
        MV_FIELD(6, ProtoEyeTracking, combined_gaze_confidence);
        MV_FIELD(13, ProtoEyeTracking, left_pupil_dilation);
        MV_FIELD(14, ProtoEyeTracking, left_pupil_dilation_confidence);
        MV_FIELD(15, ProtoEyeTracking, right_pupil_dilation);
        MV_FIELD(16, ProtoEyeTracking, right_pupil_dilation_confidence);
        MV_FIELD(17, ProtoEyeTracking, left_pupil_position);
        MV_FIELD(18, ProtoEyeTracking, left_pupil_position_confidence);
        MV_FIELD(19, ProtoEyeTracking, right_pupil_position);
        MV_FIELD(20, ProtoEyeTracking, right_pupil_position_confidence);
        MV_FIELD(25, ProtoEyeTracking, left_eye_openness);
        MV_FIELD(26, ProtoEyeTracking, left_eye_openness_confidence);
        MV_FIELD(27, ProtoEyeTracking, right_eye_openness);
        MV_FIELD(28, ProtoEyeTracking, right_eye_openness_confidence);
        // Sensor messages keep their timestamp at tag 100. Its key is 100 * 8 + 2 = 802, which
        // takes two varint bytes, 0xA2 0x06.
        MV_FIELD(100, ProtoEyeTracking, timestamp);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoEyeTrackingFrame) {
    switch (tag) {
        // A frame holds a list of complete samples. Each sample carries its own timestamp in
        // addition to the frame's at tag 100.
        MV_FIELD(1, ProtoEyeTrackingFrame, data);
        MV_FIELD(100, ProtoEyeTrackingFrame, timestamp);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoCameraImage) {
    switch (tag) {
        // Stored unchecked; convert in typed.cpp reduces unlisted format numbers to 0.
        MV_FIELD(1, ProtoCameraImage, format);
        MV_FIELD(2, ProtoCameraImage, image_data);
        MV_FIELD(3, ProtoCameraImage, width);
        MV_FIELD(4, ProtoCameraImage, height);
        MV_FIELD(5, ProtoCameraImage, frame_number);
        MV_FIELD(6, ProtoCameraImage, fps);
        MV_FIELD(100, ProtoCameraImage, timestamp);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoHeartRate) {
    switch (tag) {
        MV_FIELD(1, ProtoHeartRate, rate);
        MV_FIELD(100, ProtoHeartRate, timestamp);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoHeartRateFrame) {
    switch (tag) {
        MV_FIELD(1, ProtoHeartRateFrame, data);
        MV_FIELD(100, ProtoHeartRateFrame, timestamp);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoHeartRateVariability) {
    switch (tag) {
        MV_FIELD(1, ProtoHeartRateVariability, sdnn);
        MV_FIELD(2, ProtoHeartRateVariability, rmssd);
        MV_FIELD(100, ProtoHeartRateVariability, timestamp);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoImu) {
    switch (tag) {
        MV_FIELD(1, ProtoImu, acc);
        MV_FIELD(2, ProtoImu, gyro);
        MV_FIELD(100, ProtoImu, timestamp);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoImuFrame) {
    switch (tag) {
        MV_FIELD(1, ProtoImuFrame, data);
        MV_FIELD(100, ProtoImuFrame, timestamp);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoPpg) {
    switch (tag) {
        MV_FIELD(1, ProtoPpg, values);
        MV_FIELD(100, ProtoPpg, timestamp);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoPpgFrame) {
    switch (tag) {
        MV_FIELD(1, ProtoPpgFrame, data);
        // Belongs to the whole frame, not to the single samples in data.
        MV_FIELD(2, ProtoPpgFrame, led_currents);
        MV_FIELD(100, ProtoPpgFrame, timestamp);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoColor) {
    switch (tag) {
        // In the expansion m.r is the colour member while the bare r is still the Reader, because
        // the macro replaces only its own parameters. The two do not clash.
        MV_FIELD(1, ProtoColor, r);
        MV_FIELD(2, ProtoColor, g);
        MV_FIELD(3, ProtoColor, b);
        MV_FIELD(4, ProtoColor, y);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoEyeSceneColors) {
    switch (tag) {
        MV_FIELD(1, ProtoEyeSceneColors, ambient);
        MV_FIELD(2, ProtoEyeSceneColors, foveal);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoSceneColor) {
    switch (tag) {
        MV_FIELD(1, ProtoSceneColor, left);
        MV_FIELD(2, ProtoSceneColor, right);
        MV_FIELD(100, ProtoSceneColor, timestamp);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoSceneColorFrame) {
    switch (tag) {
        MV_FIELD(1, ProtoSceneColorFrame, data);
        MV_FIELD(100, ProtoSceneColorFrame, timestamp);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoVSync) {
    switch (tag) {
        // The timestamp is the only payload; any other tag is skipped.
        MV_FIELD(100, ProtoVSync, timestamp);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoByteMessage) {
    switch (tag) {
        MV_FIELD(1, ProtoByteMessage, id);
        MV_FIELD(2, ProtoByteMessage, message);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoCognitiveLoad) {
    switch (tag) {
        MV_FIELD(1, ProtoCognitiveLoad, cognitive_load);
        MV_FIELD(2, ProtoCognitiveLoad, standard_deviation);
        MV_FIELD(3, ProtoCognitiveLoad, data_state);
        MV_FIELD(4, ProtoCognitiveLoad, start_data_collect_time);
        MV_FIELD(5, ProtoCognitiveLoad, end_data_collect_time);
        MV_FIELD(100, ProtoCognitiveLoad, timestamp);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoNDimArrayFloat) {
    switch (tag) {
        MV_FIELD(1, ProtoNDimArrayFloat, shape);
        // The values arrive as one flat list, and shape is decoded separately from it. Nothing
        // here compares the element count with the shape.
        MV_FIELD(2, ProtoNDimArrayFloat, values_flat);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoCognitiveLoadInputFeature) {
    switch (tag) {
        MV_FIELD(1, ProtoCognitiveLoadInputFeature, data_state);
        MV_FIELD(2, ProtoCognitiveLoadInputFeature, start_data_collect_time);
        MV_FIELD(3, ProtoCognitiveLoadInputFeature, end_data_collect_time);
        // An optional nested array. When it is absent, the typed conversion leaves its features at
        // their defaults.
        MV_FIELD(4, ProtoCognitiveLoadInputFeature, features);
        MV_FIELD(5, ProtoCognitiveLoadInputFeature, target_model);
        MV_FIELD(100, ProtoCognitiveLoadInputFeature, timestamp);
    default: return r.skip(tag, w);
    }
}

MV_MESSAGE(ProtoDataVaultResult) {
    switch (tag) {
        MV_FIELD(1, ProtoDataVaultResult, result);
        MV_FIELD(2, ProtoDataVaultResult, error);
        MV_FIELD(3, ProtoDataVaultResult, session_id);
    default: return r.skip(tag, w);
    }
}

#undef MV_MESSAGE
#undef MV_FIELD

// ---- encoding: sizes first, then the bytes into a buffer of that size ----

size_t encoded_size(const ProtoSensorDeviceId& m);
// These overloads are declared ahead of the templates below because an unqualified call in a
// template sees ordinary overloads declared before it, and argument-dependent lookup searches only
// the namespaces of the arguments. Any other message type that becomes a nested field needs its
// declarations here too.
size_t encoded_size(const ProtoSensorInfo& m);
size_t encoded_size(const ProtoSubscription& m);
void write(Writer& w, const ProtoSensorDeviceId& m);
void write(Writer& w, const ProtoSensorInfo& m);
void write(Writer& w, const ProtoSubscription& m);

// Each encoded_size must name the same tags and members, under the same conditions, as the write
// that follows it. A field added to only one of the two makes the buffer size wrong.
size_t encoded_size(const ProtoSensorDeviceId& m) {
    return size_string_field(1, m.id) + size_string_field(2, m.sub_id);
}
void write(Writer& w, const ProtoSensorDeviceId& m) {
    write_string_field(w, 1, m.id);
    write_string_field(w, 2, m.sub_id);
}

// A present sub-message is written even when it encodes to nothing.
template <class M>
size_t size_message_field(uint32_t tag, const std::optional<M>& m) {
    // Counts key, length prefix and body. A present but empty message under tag 1 therefore costs
    // two bytes, key 0x0A and length 0x00, while an absent one costs none.
    return m ? size_delimited(tag, encoded_size(*m)) : 0;
}
// Writes a message that is known to exist: key, body length, body. The length has to precede the
// body, so it is computed afresh at each nesting level. A device id inside a subscription list is
// measured four times: for the whole buffer, for its subscription, for its sensor info and for
// itself.
template <class M>
void write_message_field(Writer& w, uint32_t tag, const M& m) {
    w.key(tag, WireType::LengthDelimited);
    w.varint(encoded_size(m));
    write(w, m);
}
// For an optional argument both overloads match and this one wins as the more specialized. Passing
// *m then selects the plain overload, so the call does not recurse into itself.
template <class M>
void write_message_field(Writer& w, uint32_t tag, const std::optional<M>& m) {
    if (m) write_message_field(w, tag, *m);
}

size_t encoded_size(const ProtoSensorInfo& m) {
    return size_message_field(1, m.device_id) + size_string_field(2, m.location);
}
void write(Writer& w, const ProtoSensorInfo& m) {
    write_message_field(w, 1, m.device_id);
    write_string_field(w, 2, m.location);
}

// message_length is encoded exactly as the caller set it. It must be final before the size is
// taken, since its varint width depends on the value: 127 needs one byte, 128 needs two.
size_t encoded_size(const ProtoPackageDeclaration& m) {
    return size_varint_field(1, m.message_type) + size_varint_field(2, m.message_version) +
           size_varint_field(3, m.message_length) + size_string_field(4, m.sender) +
           size_string_field(5, m.destination) + size_message_field(6, m.sensor_info) +
           size_string_field(7, m.message_version_ex);
}
void write(Writer& w, const ProtoPackageDeclaration& m) {
    write_varint_field(w, 1, m.message_type);
    write_varint_field(w, 2, m.message_version);
    write_varint_field(w, 3, m.message_length);
    write_string_field(w, 4, m.sender);
    write_string_field(w, 5, m.destination);
    write_message_field(w, 6, m.sensor_info);
    write_string_field(w, 7, m.message_version_ex);
}

// Size of the packed values alone, without key or length prefix. For {1, 300} it is 1 + 2 = 3.
size_t packed_body_size(const std::vector<uint32_t>& values) {
    size_t n = 0;
    for (uint32_t v : values) n += varint_size(v);
    return n;
}

size_t encoded_size(const ProtoSessionControlSignal& m) {
    // The signed signal passes through int32_bits here and in write alike, so both see the same
    // unsigned value and agree on its width.
    size_t n = size_varint_field(1, int32_bits(m.signal)) + size_string_field(2, m.connection_name) +
               size_string_field(3, m.connection_id) + size_string_field(4, m.endpoint_uuid) +
               size_string_field(5, m.endpoint_in_uri) + size_string_field(6, m.endpoint_out_uri) +
               size_string_field(8, m.reason_for_rejection) + size_string_field(11, m.endpoint_abi_version);
    // An empty list produces no field at all. For {1, 300} the field takes 5 bytes: one for the
    // key 0x52, one for the length 3 and three for the body.
    if (!m.handshake_versions.empty()) n += size_delimited(10, packed_body_size(m.handshake_versions));
    return n;
}
void write(Writer& w, const ProtoSessionControlSignal& m) {
    write_varint_field(w, 1, int32_bits(m.signal));
    write_string_field(w, 2, m.connection_name);
    write_string_field(w, 3, m.connection_id);
    write_string_field(w, 4, m.endpoint_uuid);
    write_string_field(w, 5, m.endpoint_in_uri);
    write_string_field(w, 6, m.endpoint_out_uri);
    write_string_field(w, 8, m.reason_for_rejection);
    // Repeats the condition used in encoded_size. Emitting an empty field here would add two bytes
    // that were not counted.
    if (!m.handshake_versions.empty()) {
        w.key(10, WireType::LengthDelimited);
        w.varint(packed_body_size(m.handshake_versions));
        for (uint32_t v : m.handshake_versions) w.varint(v);
    }
    // Written after tag 10 to keep the output in ascending tag order. The size function adds it
    // earlier, which makes no difference to a sum.
    write_string_field(w, 11, m.endpoint_abi_version);
}

size_t encoded_size(const ProtoModuleControlSignal& m) { return size_varint_field(1, int32_bits(m.signal)); }
void write(Writer& w, const ProtoModuleControlSignal& m) { write_varint_field(w, 1, int32_bits(m.signal)); }

size_t encoded_size(const ProtoSubscription& m) {
    return size_varint_field(1, m.message_type) + size_message_field(2, m.sensor_info) +
           size_string_field(3, m.sender) + size_string_field(4, m.version_semantic);
}
void write(Writer& w, const ProtoSubscription& m) {
    write_varint_field(w, 1, m.message_type);
    write_message_field(w, 2, m.sensor_info);
    write_string_field(w, 3, m.sender);
    write_string_field(w, 4, m.version_semantic);
}

// Each subscription becomes its own field under tag 1, so an empty list encodes to zero bytes and
// an all-default subscription still leaves a key and a length.
size_t encoded_size(const ProtoSubscriptionList& m) {
    size_t n = 0;
    for (const auto& s : m.subscriptions) n += size_delimited(1, encoded_size(s));
    return n;
}
void write(Writer& w, const ProtoSubscriptionList& m) {
    for (const auto& s : m.subscriptions) write_message_field(w, 1, s);
}

// Allocates once, then fills. The Writer is given a pointer and no length, so the exactness of
// encoded_size is what keeps the writes within the buffer.
template <class M>
Bytes encode_exact(const M& m) {
    Bytes out(encoded_size(m));
    Writer w(out.data());
    write(w, m);
    // Catches a size and write pair that has drifted apart. It disappears when NDEBUG is defined,
    // so such a mismatch shows up only in builds with assertions on.
    assert(w.position() == out.data() + out.size());
    return out;
}

}  // namespace wire

// These overloads list the messages that can be sent as complete buffers; encode_exact is a
// template in this source file and is reached from elsewhere through them.
Bytes encode(const ProtoPackageDeclaration& message) { return wire::encode_exact(message); }
Bytes encode(const ProtoSessionControlSignal& message) { return wire::encode_exact(message); }
Bytes encode(const ProtoModuleControlSignal& message) { return wire::encode_exact(message); }
Bytes encode(const ProtoSubscriptionList& message) { return wire::encode_exact(message); }

namespace wire {
// Together with write_header this lets a caller place the header in a buffer of its own: ask for
// the size, reserve at least that much, then write. The header must not change between the two
// calls.
size_t header_size(const ProtoPackageDeclaration& header) { return encoded_size(header); }
// Returns the position just past the last byte written, which is where a caller can continue. The
// memory at out must hold header_size(header) bytes.
uint8_t* write_header(const ProtoPackageDeclaration& header, uint8_t* out) {
    Writer w(out);
    write(w, header);
    return w.position();
}
}  // namespace wire

// Fills a default-constructed message, so members whose tags do not occur keep their defaults. On
// failure the half-filled message is dropped and only the reader's error text is returned.
template <class Message>
mv_base::Result<Message> decode(ByteView bytes) {
    wire::Reader r(bytes);
    Message m;
    if (!wire::merge_until(r, m, r.end)) return mv_base::Error::message(r.error_text());
    return m;
}

// The template body is in this source file, so other source files can link only against the types
// instantiated here. A new top-level message needs a line in this list besides its merge_field.
// ProtoSubscriptionList is absent because it is only encoded, and purely nested types such as
// ProtoSensorInfo need no entry.
template mv_base::Result<ProtoPackageDeclaration> decode(ByteView);
template mv_base::Result<ProtoSessionControlSignal> decode(ByteView);
template mv_base::Result<ProtoModuleControlSignal> decode(ByteView);
template mv_base::Result<ProtoSubscriptionResultList> decode(ByteView);
template mv_base::Result<ProtoEyeTracking> decode(ByteView);
template mv_base::Result<ProtoEyeTrackingFrame> decode(ByteView);
template mv_base::Result<ProtoCameraImage> decode(ByteView);
template mv_base::Result<ProtoHeartRate> decode(ByteView);
template mv_base::Result<ProtoHeartRateFrame> decode(ByteView);
template mv_base::Result<ProtoHeartRateVariability> decode(ByteView);
template mv_base::Result<ProtoImu> decode(ByteView);
template mv_base::Result<ProtoImuFrame> decode(ByteView);
template mv_base::Result<ProtoPpg> decode(ByteView);
template mv_base::Result<ProtoPpgFrame> decode(ByteView);
template mv_base::Result<ProtoSceneColor> decode(ByteView);
template mv_base::Result<ProtoSceneColorFrame> decode(ByteView);
template mv_base::Result<ProtoVSync> decode(ByteView);
template mv_base::Result<ProtoByteMessage> decode(ByteView);
template mv_base::Result<ProtoCognitiveLoad> decode(ByteView);
template mv_base::Result<ProtoCognitiveLoadInputFeature> decode(ByteView);
template mv_base::Result<ProtoDataVaultResult> decode(ByteView);

// ---- client records ----

std::string_view approval_state_name(ApprovalState state) {
    switch (state) {
    case ApprovalState::Unknown: return "Unknown";
    case ApprovalState::Rejected: return "Rejected";
    case ApprovalState::Pending: return "Pending";
    case ApprovalState::Approved: return "Approved";
    }
    // Reached when the enum holds a number without an enumerator; it reads the same as the real
    // Unknown.
    return "Unknown";
}

// Accepts 0 to 6 and 9 to 43, leaving 7, 8 and everything negative as unknown. The wide parameter
// lets a signed 32-bit value through unchanged, so -1 arrives as -1 and is refused.
bool is_known_message_type(int64_t number) { return (number >= 0 && number <= 6) || (number >= 9 && number <= 43); }

// Always creates sensor_info and device_id, even when their strings are empty, so both
// sub-messages appear on the wire.
ProtoSubscription to_proto_subscription(const Subscription& subscription) {
    ProtoSubscription out;
    out.message_type = static_cast<uint32_t>(subscription.message_type);
    out.sensor_info.emplace();
    out.sensor_info->location = subscription.sensor.location;
    out.sensor_info->device_id.emplace();
    out.sensor_info->device_id->id = subscription.sensor.id;
    out.sensor_info->device_id->sub_id = subscription.sensor.sub_id;
    out.sender = subscription.sender;
    out.version_semantic = subscription.version_semantic;
    return out;
}

// Flattens the optional levels. Whatever level is missing leaves the corresponding part of the
// result at its defaults, while state and error are filled in even without a subscription.
SubscriptionResult from_proto_subscription_result(const ProtoSubscriptionResult& result) {
    SubscriptionResult out;
    if (result.subscription) {
        const ProtoSubscription& s = *result.subscription;
        Subscription& sub = out.subscription;
        // The varint's low 32 bits read as a signed number: a negative type is unknown too.
        const auto type = static_cast<int32_t>(s.message_type);
        // For example 12 stays 12, whereas 7 and 50 both become -1.
        sub.message_type = is_known_message_type(type) ? type : -1;
        sub.sender = s.sender;
        sub.version_semantic = s.version_semantic;
        if (s.sensor_info) {
            sub.sensor.location = s.sensor_info->location;
            // The location may be known without a device id, so the two are tested separately.
            if (s.sensor_info->device_id) {
                sub.sensor.id = s.sensor_info->device_id->id;
                sub.sensor.sub_id = s.sensor_info->device_id->sub_id;
            }
        }
    }
    // Numbers above 3 have no approval state and become Unknown instead of an enum value without a
    // name.
    out.state = result.result <= 3 ? static_cast<ApprovalState>(result.result) : ApprovalState::Unknown;
    // The range test comes before the narrowing to eight bits. Without it, 257 would be cut down
    // to 1 and pass for a real error code.
    out.error = result.error <= 6 ? static_cast<uint8_t>(result.error) : 0;
    return out;
}

}  // namespace omnicept
