/*
 * Decodes stored protobuf bodies and compares the results with literal values, so the decoders are
 * measured against bytes they did not produce themselves. The message cases go through typed(),
 * which puts a file's bytes into a RawMessage as if it had come from a socket and passes it to
 * decode_typed. The sensor is supplied by the test because it travels in the header, not in the
 * body. The last cases call the decoders for headers, control signals and subscription results
 * directly. Times are stored as seconds and nanoseconds and come out as whole microseconds.
 */
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"
#include "omnicept/framing.hpp"
#include "omnicept/typed.hpp"

// Bodies encoded by protoc from the texts beside them (fixtures/*.txt); each
// decodes to the values its text names.

namespace omnicept {
namespace {

// Copies by iterator, so zero bytes inside a body are kept.
Bytes fixture(const std::string& name) {
    const std::string text = mirava_testing::read_file(std::string(MIRAVA_TEST_DATA) + "/fixtures/" + name + ".bin");
    return Bytes(text.begin(), text.end());
}

// T supplies both the type put into the record and the type expected back, so a message decoded as
// another type is caught. Failures are reported with EXPECT and a null return, because ASSERT
// cannot be used in a function that returns a value; callers must assert the pointer before
// reading it.
template <class T>
std::shared_ptr<const T> typed(const std::string& name, SensorInfo sensor = {}) {
    RawMessage m;
    m.message_type = T::kMessageType;
    m.sensor = std::move(sensor);
    m.body = fixture(name);
    // An empty body is valid protobuf with all fields at their defaults, so a fixture read as
    // empty could otherwise decode without complaint.
    EXPECT_FALSE(m.body.empty()) << name;
    auto r = decode_typed(m);
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().message);
    // A successful result can still hold a null pointer, so both are tested.
    if (!r.ok() || !*r) return nullptr;
    EXPECT_EQ((*r)->message_type(), T::kMessageType);
    return (*r)->template share<T>();
}

// Each confidence has a value of its own, so two swapped fields would show. In the timestamp, 1999
// ns count as 1 µs, which makes 2 s into 2,000,001 µs; the negative clock gives -1,000,000 - 500 =
// -1,000,500.
TEST(OmniceptFixtures, EyeTracking) {
    const SensorInfo sensor{"eye-0", "left", "Headset"};
    auto e = typed<EyeTracking>("eye_tracking", sensor);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sensor, sensor);
    EXPECT_EQ(e->left_gaze, (Vec3{-0.25f, 0.5f, 1.0f}));
    EXPECT_EQ(e->left_gaze_confidence, 0.75f);
    EXPECT_EQ(e->right_gaze, (Vec3{0.25f, -0.5f, 0.125f}));
    EXPECT_EQ(e->right_gaze_confidence, 0.5f);
    EXPECT_EQ(e->combined_gaze, (Vec3{0, 0, 2.0f}));
    EXPECT_EQ(e->combined_gaze_confidence, 1.0f);
    EXPECT_EQ(e->left_pupil_dilation, 3.5f);
    EXPECT_EQ(e->left_pupil_dilation_confidence, 0.25f);
    EXPECT_EQ(e->right_pupil_dilation, 4.5f);
    EXPECT_EQ(e->right_pupil_dilation_confidence, 0.375f);
    // 0.1 and 0.2 have no exact binary form, but both sides hold the float nearest to the same
    // decimal, so equality still works.
    EXPECT_EQ(e->left_pupil_position, (Vec2{0.1f, 0.2f}));
    EXPECT_EQ(e->left_pupil_position_confidence, 0.625f);
    EXPECT_EQ(e->right_pupil_position, (Vec2{-0.1f, -0.2f}));
    EXPECT_EQ(e->right_pupil_position_confidence, 0.875f);
    EXPECT_EQ(e->left_eye_openness, 0.9f);
    EXPECT_EQ(e->left_eye_openness_confidence, 0.95f);
    EXPECT_EQ(e->right_eye_openness, 0.8f);
    EXPECT_EQ(e->right_eye_openness_confidence, 0.85f);
    // 2 s 1999 ns and -1 s -500000 ns; the third clock is absent.
    EXPECT_EQ(e->timestamp, (Timestamps{2'000'001, -1'000'500, 0}));
}

// Looks at two levels. The raw struct keeps an absent vector apart from a zero one, while the
// typed form turns both into zeros, so code using the typed form cannot tell them apart.
TEST(OmniceptFixtures, EyeTrackingWithOnlyATimestampHasAbsentVectors) {
    auto raw = decode<ProtoEyeTracking>(fixture("eye_tracking_timestamp_only"));
    ASSERT_TRUE(raw.ok());
    EXPECT_FALSE(raw->left_gaze || raw->right_gaze || raw->combined_gaze || raw->left_pupil_position ||
                 raw->right_pupil_position);
    EXPECT_EQ(raw->left_eye_openness, 0.0f);
    auto e = typed<EyeTracking>("eye_tracking_timestamp_only");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->left_gaze, Vec3{});
    EXPECT_EQ(e->right_pupil_position, Vec2{});
    // 1,700,000,000 s and 123,456 µs in the one clock that is set; the other two read 0.
    EXPECT_EQ(e->timestamp, (Timestamps{0, 0, 1'700'000'000'123'456}));
}

// The sensor passed in with the message is expected on each element, but times are not inherited:
// element 0 has none and stays at zero although the frame itself has 7 s.
TEST(OmniceptFixtures, EyeTrackingFrameKeepsItsElementsInOrderWithTheirOwnTimes) {
    const SensorInfo sensor{"a", "b", "c"};
    auto f = typed<EyeTrackingFrame>("eye_tracking_frame", sensor);
    ASSERT_TRUE(f);
    // An assert, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(f->data.size(), 3u);
    EXPECT_EQ(f->data[0].left_eye_openness, 0.1f);
    EXPECT_EQ(f->data[1].left_eye_openness, 0.2f);
    EXPECT_EQ(f->data[2].left_eye_openness, 0.3f);
    EXPECT_EQ(f->data[1].timestamp.system_time, 5'000'000);
    EXPECT_EQ(f->data[0].timestamp, Timestamps{});
    for (const auto& e : f->data) EXPECT_EQ(e.sensor, sensor);
    EXPECT_EQ(f->timestamp.system_time, 7'000'000);  // 999 ns truncate to 0 µs
}

TEST(OmniceptFixtures, CameraImage) {
    auto c = typed<CameraImage>("camera_image");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->format, 100u);
    // 0xFF is not valid UTF-8, so this shows the data is handled as bytes and not as text.
    EXPECT_EQ(c->image_data, (Bytes{1, 2, 3, 0xFF}));
    EXPECT_EQ(c->width, 640u);
    EXPECT_EQ(c->height, 480u);
    // This is 2^40 + 5, so a frame number cut to 32 bits would read 5.
    EXPECT_EQ(c->frame_number, 1099511627781ull);
    EXPECT_EQ(c->fps, 90.5f);
    EXPECT_EQ(c->timestamp.hardware_time, 3'000'000);

    // An image without data is not an error; its other fields still arrive.
    auto empty = typed<CameraImage>("camera_image_no_data");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->image_data.empty());
    EXPECT_EQ(empty->format, 6u);
    EXPECT_EQ(empty->width, 400u);
}

TEST(OmniceptFixtures, HeartRateAndItsFrame) {
    auto h = typed<HeartRate>("heart_rate");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->rate, 72u);
    EXPECT_EQ(h->timestamp.system_time, 1'000'001);

    auto f = typed<HeartRateFrame>("heart_rate_frame");
    ASSERT_TRUE(f);
    ASSERT_EQ(f->data.size(), 2u);
    EXPECT_EQ(f->data[0].rate, 70u);
    EXPECT_EQ(f->data[1].rate, 71u);
    // The element keeps its own 9 s, apart from the frame's 10 s.
    EXPECT_EQ(f->data[1].timestamp.system_time, 9'000'000);
    EXPECT_EQ(f->timestamp.system_time, 10'000'000);

    auto v = typed<HeartRateVariability>("heart_rate_variability");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->sdnn, 41.5f);
    EXPECT_EQ(v->rmssd, 33.25f);
    // Checked on omnicept_time, where the heart rate cases above look at system_time, so mixed-up
    // clocks would show.
    EXPECT_EQ(v->timestamp.omnicept_time, 2);
}

TEST(OmniceptFixtures, ImuAndItsFrame) {
    auto i = typed<IMU>("imu");
    ASSERT_TRUE(i);
    EXPECT_EQ(i->acc, (Vec3{0.5f, -9.75f, 0.25f}));
    // An absent gyro and an all-zero one look the same in the typed form.
    EXPECT_EQ(i->gyro, Vec3{});
    EXPECT_EQ(i->timestamp.system_time, 4'000'000);

    auto f = typed<IMUFrame>("imu_frame");
    ASSERT_TRUE(f);
    ASSERT_EQ(f->data.size(), 2u);
    EXPECT_EQ(f->data[0].gyro, (Vec3{1, 2, 3}));
    EXPECT_EQ(f->data[1].acc, (Vec3{0, 0, -1}));
    EXPECT_EQ(f->timestamp, Timestamps{});
}

TEST(OmniceptFixtures, PpgAndItsFrame) {
    auto p = typed<PPG>("ppg");
    ASSERT_TRUE(p);
    // 4294967295 is 2^32 - 1, the largest value the type holds, and 300000 takes three varint
    // bytes, so both long encodings and the upper limit are covered.
    EXPECT_EQ(p->values, (std::vector<uint32_t>{1, 2, 300000, 4294967295u}));
    EXPECT_EQ(p->timestamp.hardware_time, 2'000'000);

    auto f = typed<PPGFrame>("ppg_frame");
    ASSERT_TRUE(f);
    ASSERT_EQ(f->data.size(), 2u);
    EXPECT_EQ(f->data[0].values, (std::vector<uint32_t>{5, 6}));
    // Elements may differ in length; nothing is padded to match the first. The LED currents belong
    // to the frame, not to an element.
    EXPECT_EQ(f->data[1].values, (std::vector<uint32_t>{7}));
    EXPECT_EQ(f->led_currents, (std::vector<uint32_t>{10, 20, 30}));
    EXPECT_EQ(f->timestamp.system_time, 8'000'000);
}

// Here left.foveal sets the last component alone and, in the frame, right.foveal the first alone,
// so a reversed component order would show.
TEST(OmniceptFixtures, SceneColorAndItsFrame) {
    auto s = typed<SceneColor>("scene_color");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->left.ambient, (Color{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(s->left.foveal, (Color{0, 0, 0, 0.5f}));
    EXPECT_EQ(s->right.ambient, Color{});
    EXPECT_EQ(s->timestamp.system_time, 6'000'000);

    auto f = typed<SceneColorFrame>("scene_color_frame");
    ASSERT_TRUE(f);
    ASSERT_EQ(f->data.size(), 2u);
    EXPECT_EQ(f->data[0].right.foveal, (Color{1, 0, 0, 0}));
    EXPECT_EQ(f->data[1].left.ambient, Color{});
    EXPECT_EQ(f->timestamp.system_time, 11'000'000);
}

TEST(OmniceptFixtures, VSyncByteMessageAndDataVault) {
    auto v = typed<VSync>("vsync");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->timestamp.system_time, 12'000'000);

    auto b = typed<ByteMessage>("byte_message");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->id, "note");
    // The comparison is by UTF-8 bytes: these 5 letters take 7 bytes.
    EXPECT_EQ(b->message, "grüße");

    auto d = typed<DataVaultResult>("data_vault_result");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->result, 5u);
    // An unknown code folds to 0, so afterwards it cannot be told from a 0 on the wire.
    EXPECT_EQ(d->error, 0u);  // 8 is not an error code
    EXPECT_EQ(d->session_id, "vault-1");
}

TEST(OmniceptFixtures, CognitiveLoadAndItsInputFeature) {
    auto c = typed<CognitiveLoad>("cognitive_load");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->cognitive_load, 0.625f);
    EXPECT_EQ(c->standard_deviation, 0.125f);
    EXPECT_EQ(c->data_state, "Valid");
    EXPECT_EQ(c->start_data_collect_time.system_time, 100'000'000);
    EXPECT_EQ(c->end_data_collect_time.system_time, 105'000'001);
    EXPECT_EQ(c->timestamp.system_time, 106'000'000);

    auto f = typed<CognitiveLoadInputFeature>("cognitive_load_input_feature");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data_state, "Valid");
    EXPECT_EQ(f->start_data_collect_time.hardware_time, 1'000'000);
    // An absent time gives zeros for all three clocks, even though the start time is set.
    EXPECT_EQ(f->end_data_collect_time, Timestamps{});
    // The shape 2 by 3 goes with 2 * 3 = 6 flat values; the two lists are stored separately.
    EXPECT_EQ(f->features.shape, (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(f->features.values_flat, (std::vector<float>{1, 2, 3, 4, 5, 6.5f}));
    EXPECT_EQ(f->target_model, 2u);
    EXPECT_EQ(f->timestamp.system_time, 3'000'000);
}

// decode_header leaves the body empty. Whoever splits the frame fills it in afterwards, as
// FakeRuntime does.
TEST(OmniceptFixtures, HeaderBecomesTheMessageRecord) {
    auto m = decode_header(fixture("package_declaration"));
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(m->message_type, 9);
    EXPECT_EQ(m->message_version, 2u);
    EXPECT_EQ(m->sender, "OmniceptRuntime");
    EXPECT_EQ(m->destination, "mirava");
    EXPECT_EQ(m->message_version_ex, "1.0.0");
    EXPECT_EQ(m->sensor, (SensorInfo{"eye-0", "left", "Headset"}));
    EXPECT_TRUE(m->body.empty());
}

TEST(OmniceptFixtures, SessionAndModuleControlSignals) {
    auto s = decode<ProtoSessionControlSignal>(fixture("session_control_signal"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    // A negative code must come back signed, not as 4294967295.
    EXPECT_EQ(s->signal, -1);
    EXPECT_EQ(s->connection_name, "mirava");
    EXPECT_EQ(s->connection_id, "5d0f6a3e-0a5c-4c77-9a5f-3f4c1b2d7e10");
    EXPECT_EQ(s->endpoint_uuid, "uuid");
    EXPECT_EQ(s->endpoint_in_uri, "tcp://127.0.0.1:5000");
    EXPECT_EQ(s->endpoint_out_uri, "tcp://127.0.0.1:5001");
    EXPECT_EQ(s->reason_for_rejection, "licence");
    // 300 takes two varint bytes, AC 02, so reading the list byte by byte would give wrong values.
    EXPECT_EQ(s->handshake_versions, (std::vector<uint32_t>{1, 300}));
    EXPECT_EQ(s->endpoint_abi_version, "1.1.0");

    auto m = decode_module_control(fixture("module_control_signal"));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(*m, 20);
}

// One regular entry is followed by three with unknown codes or a missing part. None of them makes
// the list fail or is dropped, so positions still match what was sent.
TEST(OmniceptFixtures, SubscriptionResults) {
    auto r = decode_subscription_results(fixture("subscription_result_list"));
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->size(), 4u);
    const auto& first = (*r)[0];
    EXPECT_EQ(first.state, ApprovalState::Approved);
    EXPECT_EQ(first.error, 0);
    EXPECT_EQ(first.subscription.message_type, 9);
    EXPECT_EQ(first.subscription.sensor, (SensorInfo{"eye", "0", "Headset"}));
    EXPECT_EQ(first.subscription.sender, "runtime");
    EXPECT_EQ(first.subscription.version_semantic, "1.0.0");
    // result 7, error 9, type 8
    EXPECT_EQ((*r)[1].state, ApprovalState::Unknown);
    // Each code falls back by itself: the state to Unknown, the error to 0 and the type to -1, the
    // value decode_header also gives for types outside the table.
    EXPECT_EQ((*r)[1].error, 0);
    EXPECT_EQ((*r)[1].subscription.message_type, -1);
    // negative codes from an int32 sender, type 44
    EXPECT_EQ((*r)[2].state, ApprovalState::Unknown);
    EXPECT_EQ((*r)[2].error, 0);
    EXPECT_EQ((*r)[2].subscription.message_type, -1);
    // An unknown type does not discard the rest of the subscription.
    EXPECT_EQ((*r)[2].subscription.sensor, (SensorInfo{"", "", "x"}));
    // no subscription at all
    EXPECT_EQ((*r)[3].state, ApprovalState::Pending);
    EXPECT_EQ((*r)[3].error, 6);
    // The state and error of this entry still count, though its subscription holds only defaults.
    EXPECT_EQ((*r)[3].subscription, Subscription{});
}

}  // namespace
}  // namespace omnicept
