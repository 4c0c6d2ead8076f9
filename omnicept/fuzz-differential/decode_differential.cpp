// Our decoders against the parser that protoc generates from the test schema.
// The two differ on purpose where the codec is stricter (a tenth varint byte
// above 1) and in their error reports, so only inputs that both accept are
// compared, value for value. Built only with MIRAVA_FUZZ, as it needs protoc.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "omnicept.pb.h"
#include "omnicept/messages.hpp"

namespace {

using namespace omnicept;

void same_float(float a, float b) {
    if (std::memcmp(&a, &b, sizeof a) != 0) std::abort();
}

// For integers and strings, where == is exact. The abort is the failure report: libFuzzer treats
// it as a crash and keeps the input that caused it.
template <class A, class B>
void same(const A& a, const B& b) {
    if (!(a == b)) std::abort();
}

// Presence is compared before values, so a message that is there but holds only zeros does not
// pass for an absent one. When both sides lack it there is nothing more to compare.
void same_xyz(const std::optional<ProtoXyz>& ours, bool present, float x, float y, float z) {
    if (ours.has_value() != present) std::abort();
    if (!ours) return;
    same_float(ours->x, x);
    same_float(ours->y, y);
    same_float(ours->z, z);
}

template <class Xyz, class Theirs>
void same_vector(const std::optional<Xyz>& ours, bool present, const Theirs& theirs) {
    std::optional<ProtoXyz> plain;
    // The concrete vector types share ProtoXyz as a base, so copying just that part lets a single
    // comparison serve gaze and pupil position alike.
    if (ours) plain = static_cast<const ProtoXyz&>(*ours);
    // Reading theirs when it is absent is fine: a generated getter then returns the default
    // instance, whose coordinates are 0, and same_xyz ignores them.
    same_xyz(plain, present, theirs.x(), theirs.y(), theirs.z());
}

void same_clock(const std::optional<Timestamp>& ours, bool present, const google::protobuf::Timestamp& theirs) {
    if (ours.has_value() != present) std::abort();
    if (ours) {
        same(ours->seconds, theirs.seconds());
        same(ours->nanos, theirs.nanos());
    }
}

// The qualifiers are needed: our types and the generated global ones share names, and the using
// directive above makes the bare name ambiguous.
void same_time(const std::optional<omnicept::ProtoTimestamp>& ours, bool present, const ::ProtoTimestamp& theirs) {
    if (ours.has_value() != present) std::abort();
    if (!ours) return;
    same_clock(ours->system_time, theirs.has_system_time(), theirs.system_time());
    same_clock(ours->hardware_time, theirs.has_hardware_time(), theirs.hardware_time());
    same_clock(ours->omnicept_time, theirs.has_omnicept_time(), theirs.omnicept_time());
}

template <class Ours, class Theirs>
void same_bytes(const Ours& ours, const Theirs& theirs) {
    if (ours.size() != theirs.size()) std::abort();
    // Two empty fields are equal without a call to memcmp, which must not get a null pointer even
    // for length 0; an empty container may return one from data().
    if (!ours.empty() && std::memcmp(ours.data(), theirs.data(), ours.size()) != 0) std::abort();
}

// True only when both decoders took the input, and only then may the caller read *ours or theirs.
// An input that one side refuses is dropped without an abort.
template <class Ours, class Theirs>
bool both_accept(const uint8_t* data, size_t size, mv_base::Result<Ours>& ours, Theirs& theirs) {
    ours = decode<Ours>(ByteView(data, size));
    // Parsed before the two results are combined, so the generated parser also runs on inputs that
    // our decoder refuses.
    const bool theirs_ok = theirs.ParseFromArray(data, static_cast<int>(size));
    return ours.ok() && theirs_ok;
}

// Messages we also encode: the same values give the same bytes.
template <class Ours, class Theirs>
void by_encoding(const uint8_t* data, size_t size) {
    // Holds an empty message just so there is an object to pass by reference; both_accept replaces
    // it.
    mv_base::Result<Ours> ours = Ours{};
    Theirs theirs;
    if (!both_accept(data, size, ours, theirs)) return;
    // The two re-encodings are compared with each other, not with the input, which may be written
    // less compactly: a varint sent as 81 00 decodes to 1 and is written back as 01.
    const Bytes mine = encode(*ours);
    // We drop undefined fields; libprotobuf keeps them for re-encoding.
    theirs.DiscardUnknownFields();
    std::string expected;
    google::protobuf::io::StringOutputStream stream(&expected);
    {
        // The inner scope matters: the coded stream's destructor hands unused buffer space back to
        // the string stream. Compared before that, expected could still have surplus bytes at its
        // end.
        google::protobuf::io::CodedOutputStream out(&stream);
        // Protobuf otherwise leaves the order of map entries open, and a byte comparison needs a
        // fixed one.
        out.SetSerializationDeterministic(true);
        theirs.SerializeToCodedStream(&out);
    }
    same_bytes(mine, expected);
}

void eye_tracking(const uint8_t* data, size_t size) {
    mv_base::Result<omnicept::ProtoEyeTracking> ours = omnicept::ProtoEyeTracking{};
    ::ProtoEyeTracking t;
    if (!both_accept(data, size, ours, t)) return;
    const auto& o = *ours;
    same_vector(o.left_gaze, t.has_left_gaze(), t.left_gaze());
    same_vector(o.right_gaze, t.has_right_gaze(), t.right_gaze());
    same_vector(o.combined_gaze, t.has_combined_gaze(), t.combined_gaze());
    same_vector(o.left_pupil_position, t.has_left_pupil_position(), t.left_pupil_position());
    same_vector(o.right_pupil_position, t.has_right_pupil_position(), t.right_pupil_position());
    // Plain floats are compared by value alone; a field missing from the input reads as its
    // default on the generated side, so ours must hold the same default.
    same_float(o.left_gaze_confidence, t.left_gaze_confidence());
    same_float(o.right_gaze_confidence, t.right_gaze_confidence());
    same_float(o.combined_gaze_confidence, t.combined_gaze_confidence());
    same_float(o.left_pupil_dilation, t.left_pupil_dilation());
    same_float(o.left_pupil_dilation_confidence, t.left_pupil_dilation_confidence());
    same_float(o.right_pupil_dilation, t.right_pupil_dilation());
    same_float(o.right_pupil_dilation_confidence, t.right_pupil_dilation_confidence());
    same_float(o.left_pupil_position_confidence, t.left_pupil_position_confidence());
    same_float(o.right_pupil_position_confidence, t.right_pupil_position_confidence());
    same_float(o.left_eye_openness, t.left_eye_openness());
    same_float(o.left_eye_openness_confidence, t.left_eye_openness_confidence());
    same_float(o.right_eye_openness, t.right_eye_openness());
    same_float(o.right_eye_openness_confidence, t.right_eye_openness_confidence());
    same_time(o.timestamp, t.has_timestamp(), t.timestamp());
}

void camera_image(const uint8_t* data, size_t size) {
    mv_base::Result<omnicept::ProtoCameraImage> ours = omnicept::ProtoCameraImage{};
    ::ProtoCameraImage t;
    if (!both_accept(data, size, ours, t)) return;
    same(ours->format, t.format());
    same_bytes(ours->image_data, t.image_data());
    same(ours->width, t.width());
    same(ours->height, t.height());
    same(ours->frame_number, t.frame_number());
    same_float(ours->fps, t.fps());
    same_time(ours->timestamp, t.has_timestamp(), t.timestamp());
}

void subscription_results(const uint8_t* data, size_t size) {
    mv_base::Result<omnicept::ProtoSubscriptionResultList> ours = omnicept::ProtoSubscriptionResultList{};
    ::ProtoSubscriptionResultList t;
    if (!both_accept(data, size, ours, t)) return;
    // Equal counts are settled first, which also keeps the index into our vector in range below.
    if (ours->subscription_results.size() != static_cast<size_t>(t.subscription_results_size())) std::abort();
    for (int i = 0; i < t.subscription_results_size(); ++i) {
        const auto& o = ours->subscription_results[static_cast<size_t>(i)];
        const auto& r = t.subscription_results(i);
        // The cast gives both sides one unsigned type; a negative enum number wraps, -1 becoming
        // 4294967295.
        same(o.result, static_cast<uint32_t>(r.result()));
        same(o.error, static_cast<uint32_t>(r.error()));
        if (o.subscription.has_value() != r.has_subscription()) std::abort();
        // Both sides lack the subscription here, so only this entry is finished and the loop goes
        // on.
        if (!o.subscription) continue;
        const auto& s = r.subscription();
        same(o.subscription->message_type, s.message_type());
        same(o.subscription->sender, s.sender());
        same(o.subscription->version_semantic, s.version_semantic());
        if (o.subscription->sensor_info.has_value() != s.has_sensor_info()) std::abort();
        // Nothing after the sensor info is compared for an entry, so skipping ahead loses nothing.
        // A check on another subscription field belongs above this line.
        if (!o.subscription->sensor_info) continue;
        same(o.subscription->sensor_info->location, s.sensor_info().location());
        const auto& id = o.subscription->sensor_info->device_id;
        if (id.has_value() != s.sensor_info().has_device_id()) std::abort();
        if (id) {
            same(id->id, s.sensor_info().device_id().id());
            same(id->sub_id, s.sensor_info().device_id().sub_id());
        }
    }
}

void ppg_frame(const uint8_t* data, size_t size) {
    mv_base::Result<omnicept::ProtoPpgFrame> ours = omnicept::ProtoPpgFrame{};
    ::ProtoPpgFrame t;
    if (!both_accept(data, size, ours, t)) return;
    if (ours->data.size() != static_cast<size_t>(t.data_size())) std::abort();
    for (int i = 0; i < t.data_size(); ++i) {
        const auto& values = ours->data[static_cast<size_t>(i)].values;
        // Each inner list needs its own count check, since frames with the same number of entries
        // can still differ in the values per entry.
        if (values.size() != static_cast<size_t>(t.data(i).values_size())) std::abort();
        for (int j = 0; j < t.data(i).values_size(); ++j) same(values[static_cast<size_t>(j)], t.data(i).values(j));
    }
    if (ours->led_currents.size() != static_cast<size_t>(t.led_currents_size())) std::abort();
    for (int j = 0; j < t.led_currents_size(); ++j) same(ours->led_currents[static_cast<size_t>(j)], t.led_currents(j));
    same_time(ours->timestamp, t.has_timestamp(), t.timestamp());
}

}  // namespace

// libprotobuf logs every string that is not UTF-8; the refusal is what counts.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The null handler silences the library's log messages for the whole process, not just those
    // about UTF-8.
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a first byte there is no message type to choose, and size - 1 would wrap around.
    if (size == 0) return 0;
    const uint8_t* body = data + 1;
    const size_t n = size - 1;
    // The first byte picks the message and the rest is its encoding: 9 % 7 = 2 selects the module
    // control signal. Changing the 7 sends saved inputs to other messages; with 8, the same 9
    // would select case 1.
    switch (data[0] % 7) {
    case 0: by_encoding<omnicept::ProtoPackageDeclaration, ::ProtoPackageDeclaration>(body, n); break;
    case 1: by_encoding<omnicept::ProtoSessionControlSignal, ::ProtoSessionControlSignal>(body, n); break;
    case 2: by_encoding<omnicept::ProtoModuleControlSignal, ::ProtoModuleControlSignal>(body, n); break;
    // From here on the decoded fields are compared one by one, without encoding, so a field added
    // to one of these messages needs its own line in the matching function.
    case 3: subscription_results(body, n); break;
    case 4: eye_tracking(body, n); break;
    case 5: camera_image(body, n); break;
    case 6: ppg_frame(body, n); break;
    }
    return 0;
}
